// SPDX-License-Identifier: MIT
// The message cipher: a 16-round TEA block cipher on big-endian words, and a
// message mode around it (random prefix carrying the pad count, a 7-byte zero
// trailer, double chaining). Pure computation: no state, no I/O, no heap.
#ifndef DOVI_PROTO_MSG_CIPHER_H
#define DOVI_PROTO_MSG_CIPHER_H

#include <cstdint>

constexpr int CIPHER_KEY_LEN = 16;
constexpr int CIPHER_BLOCK_LEN = 8;

// Where msg_encrypt takes its random bytes from: one value per byte, of
// which only the low 8 bits are used. A null next() means the library's own
// generator, as msg_encrypt uses.
struct msg_rand_source {
  uint32_t (*next)(void *ctx);
  void *ctx;
};

void tea16_encrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]);
void tea16_decrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]);

// Encrypts n plaintext bytes (n >= 0) into out, which must hold n + 17 bytes;
// *out_len receives the cipher-text length (a multiple of 8, at least 16).
void msg_encrypt(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                 int32_t *out_len);
void msg_encrypt_with(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                      int32_t *out_len, msg_rand_source rnd);

// Decrypts len cipher-text bytes. *out_len holds the capacity of out on entry
// and the plaintext length on success. Returns 1 on success, 0 on failure;
// only a failed trailer check leaves the plaintext and its length written.
int msg_decrypt(const uint8_t *cipher, int32_t len, const uint8_t key[16], uint8_t *out,
                int32_t *out_len);

#endif
