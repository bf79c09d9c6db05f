// SPDX-License-Identifier: MIT
// Spreading a key over a small table.
#ifndef DOVI_SYS_HASH_H
#define DOVI_SYS_HASH_H

#include <cstdint>

// The key spread over `bits` bits (1 to 32) by Fibonacci hashing: the top
// bits of its product with 2^64 divided by the golden ratio. Keys that lie a
// fixed stride apart (threads' stacks, thread blocks) land far from each
// other.
inline int sys_hash_bits(uint64_t key, int bits) {
  return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

#endif
