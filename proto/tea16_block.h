// SPDX-License-Identifier: MIT
// The 16-iteration TEA block function on two 32-bit words (y, z) under the
// key's four words. Inline, so that the message mode and a bare chain of
// blocks compile to the same rounds.
#ifndef DOVI_PROTO_TEA16_BLOCK_H
#define DOVI_PROTO_TEA16_BLOCK_H

#include <cstdint>

constexpr uint32_t TEA_DELTA = 0x9E3779B9u;
constexpr int TEA_ROUNDS = 16;
constexpr uint32_t TEA_DECRYPT_SUM = TEA_DELTA * TEA_ROUNDS;  // 0xE3779B90

inline void tea16_encrypt_words(uint32_t *y_io, uint32_t *z_io, const uint32_t k[4]) {
  uint32_t y = *y_io, z = *z_io, sum = 0;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    sum += TEA_DELTA;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  *y_io = y;
  *z_io = z;
}

inline void tea16_decrypt_words(uint32_t *y_io, uint32_t *z_io, const uint32_t k[4]) {
  uint32_t y = *y_io, z = *z_io, sum = TEA_DECRYPT_SUM;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= TEA_DELTA;
  }
  *y_io = y;
  *z_io = z;
}

#endif
