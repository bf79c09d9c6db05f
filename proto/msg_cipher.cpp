// SPDX-License-Identifier: MIT
#include "proto/msg_cipher.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "proto/byte_order.h"

namespace {

constexpr uint32_t TEA_DELTA = 0x9E3779B9u;
constexpr int TEA_ROUNDS = 16;
constexpr uint32_t TEA_DECRYPT_SUM = TEA_DELTA * TEA_ROUNDS;  // 0xE3779B90
constexpr int TRAILER_LEN = 7;

void xor8(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

uint32_t runtime_rand(void *) { return static_cast<uint32_t>(std::rand()); }

// The key as four big-endian words, loaded once per message.
struct key_words {
  uint32_t k[4];
  explicit key_words(const uint8_t key[16]) {
    for (size_t i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i);
  }
};

void encrypt_words(const uint8_t in[8], const key_words &key, uint8_t out[8]) {
  uint32_t y = load_be32(in);
  uint32_t z = load_be32(in + 4);
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = 0;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    sum += TEA_DELTA;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  store_be32(out, y);
  store_be32(out + 4, z);
}

void decrypt_words(const uint8_t in[8], const key_words &key, uint8_t out[8]) {
  uint32_t y = load_be32(in);
  uint32_t z = load_be32(in + 4);
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = TEA_DECRYPT_SUM;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= TEA_DELTA;
  }
  store_be32(out, y);
  store_be32(out + 4, z);
}

// Builds the padded stream block by block without ever holding it whole:
// bytes are placed into one working block, and each block is chained and
// encrypted the moment its eighth byte is known.
struct stream_writer {
  key_words key;
  uint8_t *out;
  int32_t *out_len;
  uint8_t block[8] = {};
  uint8_t prev_cipher[8] = {};  // E(i-1)
  uint8_t prev_plain[8] = {};   // X(i-1)
  int fill = 0;

  void put(uint8_t byte) {
    block[fill++] = byte;
    if (fill < 8) return;
    uint8_t x[8];
    xor8(x, block, prev_cipher);
    uint8_t e[8];
    encrypt_words(x, key, e);
    xor8(e, e, prev_plain);
    std::memcpy(out + *out_len, e, 8);
    *out_len += 8;
    std::memcpy(prev_cipher, e, 8);
    std::memcpy(prev_plain, x, 8);
    fill = 0;
  }
};

}  // namespace

void tea16_encrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
  encrypt_words(in, key_words(key), out);
}

void tea16_decrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
  decrypt_words(in, key_words(key), out);
}

void msg_encrypt(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                 int32_t *out_len) {
  msg_encrypt_with(plain, n, key, out, out_len, msg_rand_source{nullptr, nullptr});
}

void msg_encrypt_with(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                      int32_t *out_len, msg_rand_source rnd) {
  if (rnd.next == nullptr) rnd.next = runtime_rand;
  const int pad = (8 - (n + 10) % 8) % 8;

  *out_len = 0;
  stream_writer w{key_words(key), out, out_len};
  w.put(static_cast<uint8_t>((rnd.next(rnd.ctx) & 0xF8u) | static_cast<uint32_t>(pad)));
  for (int i = 0; i < pad + 2; ++i) w.put(static_cast<uint8_t>(rnd.next(rnd.ctx)));
  for (int32_t i = 0; i < n; ++i) w.put(plain[i]);
  for (int i = 0; i < TRAILER_LEN; ++i) w.put(0);
}

int msg_decrypt(const uint8_t *cipher, int32_t len, const uint8_t key[16], uint8_t *out,
                int32_t *out_len) {
  if (len % 8 != 0 || len < 16) return 0;

  const key_words k(key);
  uint8_t x[8];  // X(i): the current pre-encryption block
  decrypt_words(cipher, k, x);
  const int32_t pad = x[0] & 7;
  const int32_t plen = len - pad - 10;
  if (*out_len < plen || plen < 0) return 0;
  *out_len = plen;

  // Walk the stream one block at a time: byte j of block i is
  // X(i)[j] ^ E(i-1)[j], and X(i) = D(E(i) ^ X(i-1)). Since plen was derived
  // from len, the stream ends exactly with the last cipher block. Stream
  // offsets: prefix [0, 3 + pad), plaintext [3 + pad, 3 + pad + plen),
  // trailer the last 7 bytes.
  const int32_t body_start = 3 + pad;
  const int32_t trailer_start = body_start + plen;
  const int32_t blocks = len / 8;
  for (int32_t i = 0; i < blocks; ++i) {
    const uint8_t *e = cipher + static_cast<std::ptrdiff_t>(i) * 8;
    uint8_t stream[8];
    if (i == 0) {
      std::memcpy(stream, x, 8);
    } else {
      uint8_t work[8];
      xor8(work, e, x);
      decrypt_words(work, k, x);
      xor8(stream, x, e - 8);
    }
    const int32_t base = i * 8;
    // The plaintext part of this block.
    const int32_t from = base > body_start ? base : body_start;
    const int32_t to = base + 8 < trailer_start ? base + 8 : trailer_start;
    if (from < to) std::memcpy(out + (from - body_start), stream + (from - base), to - from);
    // The trailer part of this block must be zero.
    for (int32_t j = trailer_start > base ? trailer_start - base : 0; j < 8; ++j) {
      if (stream[j] != 0) return 0;
    }
  }
  return 1;
}
