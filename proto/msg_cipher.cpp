// SPDX-License-Identifier: MIT
#include "proto/msg_cipher.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "proto/byte_order.h"
#include "proto/tea16_block.h"
#include "sys/sys_hash.h"

namespace {

constexpr int TRAILER_LEN = 7;

// Message counts, striped by the caller's stack so that threads on
// different cores count on different cache lines; a count only has to
// differ from the previous one of the same thread.
constexpr int COUNT_BITS = 6;
constexpr int COUNT_STRIPES = 1 << COUNT_BITS;
struct alignas(64) message_count {
  std::atomic<uint32_t> n;
};
message_count g_message_count[COUNT_STRIPES];

std::atomic<uint32_t> &count_for(const void *stack) {
  // Threads' stacks lie far apart, on page-aligned bases.
  const uint64_t page = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stack)) >> 12;
  return g_message_count[sys_hash_bits(page, COUNT_BITS)].n;
}

// A bijective mix of 32 bits, so that neighbouring seeds give unrelated
// streams.
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// The key as four big-endian words, loaded once per message.
struct key_words {
  uint32_t k[4];
  explicit key_words(const uint8_t key[16]) {
    for (size_t i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i);
  }
};

}  // namespace

void tea16_encrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
  const key_words k(key);
  uint32_t y = load_be32(in), z = load_be32(in + 4);
  tea16_encrypt_words(&y, &z, k.k);
  store_be32(out, y);
  store_be32(out + 4, z);
}

void tea16_decrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
  const key_words k(key);
  uint32_t y = load_be32(in), z = load_be32(in + 4);
  tea16_decrypt_words(&y, &z, k.k);
  store_be32(out, y);
  store_be32(out + 4, z);
}

namespace {

// Lays out the padded stream in the output area itself, which holds exactly
// its T bytes, taking the prefix bytes from next(), and encrypts it there
// block by block in place.
template <typename next_fn>
void encrypt_in_place(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                      int32_t *out_len, next_fn next) {
  const int pad = (8 - (n + 10) % 8) % 8;
  const int32_t total = n + 10 + pad;
  // An empty plaintext may come as a null pointer.
  if (n > 0) std::memcpy(out + 3 + pad, plain, static_cast<size_t>(n));
  out[0] = static_cast<uint8_t>((next() & 0xF8u) | static_cast<uint32_t>(pad));
  for (int i = 1; i < 3 + pad; ++i) out[i] = static_cast<uint8_t>(next());
  std::memset(out + 3 + pad + n, 0, TRAILER_LEN);

  const key_words k(key);
  uint32_t ey = 0, ez = 0;  // E(i-1)
  uint32_t xy = 0, xz = 0;  // X(i-1)
  for (int32_t off = 0; off < total; off += 8) {
    // X(i) = B(i) ^ E(i-1); E(i) = encrypt(X(i)) ^ X(i-1).
    const uint32_t py = load_be32(out + off) ^ ey, pz = load_be32(out + off + 4) ^ ez;
    uint32_t y = py, z = pz;
    tea16_encrypt_words(&y, &z, k.k);
    ey = y ^ xy;
    ez = z ^ xz;
    xy = py;
    xz = pz;
    store_be32(out + off, ey);
    store_be32(out + off + 4, ez);
  }
  *out_len = total;
}

}  // namespace

void msg_encrypt(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                 int32_t *out_len) {
  // The prefix bytes only make equal plaintexts encrypt differently; the
  // receiver never looks at them. They come from a small generator seeded
  // per message from a message count and the address of this call's
  // storage: no lock (the runtime's rand takes one on every call), and the
  // host's own rand sequence is left alone.
  uint32_t state = 0;
  state = count_for(&state).fetch_add(1, std::memory_order_relaxed);
  state = mix32(state ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state)));
  encrypt_in_place(plain, n, key, out, out_len, [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  });
}

void msg_encrypt_with(const uint8_t *plain, int32_t n, const uint8_t key[16], uint8_t *out,
                      int32_t *out_len, msg_rand_source rnd) {
  if (rnd.next == nullptr) return msg_encrypt(plain, n, key, out, out_len);
  encrypt_in_place(plain, n, key, out, out_len, [&rnd] { return rnd.next(rnd.ctx); });
}

int msg_decrypt(const uint8_t *cipher, int32_t len, const uint8_t key[16], uint8_t *out,
                int32_t *out_len) {
  if (len % 8 != 0 || len < 16) return 0;

  const key_words k(key);
  // X(1) = decrypt(E(1)); with E(0) zero, it is also the first stream block.
  uint32_t xy = load_be32(cipher), xz = load_be32(cipher + 4);
  tea16_decrypt_words(&xy, &xz, k.k);
  const int32_t pad = static_cast<int32_t>(xy >> 24) & 7;
  const int32_t plen = len - pad - 10;
  if (*out_len < plen || plen < 0) return 0;
  *out_len = plen;

  // Walk the stream one block at a time: block i is X(i) ^ E(i-1), and
  // X(i) = decrypt(E(i) ^ X(i-1)). Since plen was derived from len, the
  // stream ends exactly with the last cipher block. Stream offsets: prefix
  // [0, 3 + pad), plaintext [3 + pad, len - 7), trailer the last 7 bytes.
  const int32_t body_start = 3 + pad;
  const int32_t trailer_start = len - TRAILER_LEN;
  uint32_t ey = 0, ez = 0;  // E(i-1)
  uint8_t stream[8];
  for (int32_t base = 0;; base += 8) {
    store_be32(stream, xy ^ ey);
    store_be32(stream + 4, xz ^ ez);
    if (base >= body_start && base + 8 <= trailer_start) {
      std::memcpy(out + (base - body_start), stream, 8);
    } else {
      const int32_t from = base > body_start ? base : body_start;
      const int32_t to = base + 8 < trailer_start ? base + 8 : trailer_start;
      if (from < to) std::memcpy(out + (from - body_start), stream + (from - base), to - from);
      for (int32_t j = trailer_start > base ? trailer_start - base : 0; j < 8; ++j) {
        if (stream[j] != 0) return 0;
      }
    }
    if (base + 8 == len) break;
    ey = load_be32(cipher + base);
    ez = load_be32(cipher + base + 4);
    xy ^= load_be32(cipher + base + 8);
    xz ^= load_be32(cipher + base + 12);
    tea16_decrypt_words(&xy, &xz, k.k);
  }
  return 1;
}
