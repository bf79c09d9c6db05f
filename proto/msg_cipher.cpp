#include "proto/msg_cipher.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t TEA_DELTA = 0x9E3779B9u;
constexpr int TEA_ROUNDS = 16;
constexpr uint32_t TEA_DECRYPT_SUM = TEA_DELTA * TEA_ROUNDS;  // 0xE3779B90
constexpr int TRAILER_LEN = 7;

uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void xor8(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

uint32_t runtime_rand(void *) { return static_cast<uint32_t>(std::rand()); }

// Builds the padded stream block by block without ever holding it whole:
// bytes are placed into one working block, and each block is chained and
// encrypted the moment its eighth byte is known.
struct stream_writer {
  const uint8_t *key;
  uint8_t *out;
  int32_t *out_len;
  uint8_t block[8];
  uint8_t prev_cipher[8];  // E(i-1)
  uint8_t prev_plain[8];   // X(i-1)
  int fill;

  void put(uint8_t byte) {
    block[fill++] = byte;
    if (fill < 8) return;
    uint8_t x[8];
    xor8(x, block, prev_cipher);
    uint8_t e[8];
    tea16_encrypt_block(x, key, e);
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
  uint32_t y = load_be32(in);
  uint32_t z = load_be32(in + 4);
  const uint32_t k0 = load_be32(key), k1 = load_be32(key + 4);
  const uint32_t k2 = load_be32(key + 8), k3 = load_be32(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    sum += TEA_DELTA;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  store_be32(out, y);
  store_be32(out + 4, z);
}

void tea16_decrypt_block(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
  uint32_t y = load_be32(in);
  uint32_t z = load_be32(in + 4);
  const uint32_t k0 = load_be32(key), k1 = load_be32(key + 4);
  const uint32_t k2 = load_be32(key + 8), k3 = load_be32(key + 12);
  uint32_t sum = TEA_DECRYPT_SUM;
  for (int i = 0; i < TEA_ROUNDS; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= TEA_DELTA;
  }
  store_be32(out, y);
  store_be32(out + 4, z);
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
  stream_writer w{key, out, out_len, {}, {}, {}, 0};
  w.put(static_cast<uint8_t>((rnd.next(rnd.ctx) & 0xF8u) | static_cast<uint32_t>(pad)));
  for (int i = 0; i < pad + 2; ++i) w.put(static_cast<uint8_t>(rnd.next(rnd.ctx)));
  for (int32_t i = 0; i < n; ++i) w.put(plain[i]);
  for (int i = 0; i < TRAILER_LEN; ++i) w.put(0);
}

int msg_decrypt(const uint8_t *cipher, int32_t len, const uint8_t key[16], uint8_t *out,
                int32_t *out_len) {
  if (len % 8 != 0 || len < 16) return 0;

  uint8_t x[8];  // X(i): the current pre-encryption block
  tea16_decrypt_block(cipher, key, x);
  const int pad = x[0] & 7;
  const int32_t plen = len - pad - 10;
  if (*out_len < plen || plen < 0) return 0;
  *out_len = plen;

  // Walk the stream: byte j of block i is X(i)[j] ^ E(i-1)[j]. The next block
  // is decrypted only when its first byte is needed.
  int block = 0;  // index i - 1 of the block in x
  int pos = 0;    // offset within the block
  auto next_byte = [&](uint8_t *byte) -> bool {
    if (pos == 8) {
      const int next = block + 1;
      if ((next + 1) * 8 > len) return false;
      uint8_t work[8];
      xor8(work, cipher + static_cast<std::ptrdiff_t>(next) * 8, x);
      tea16_decrypt_block(work, key, work);
      std::memcpy(x, work, 8);
      block = next;
      pos = 0;
    }
    const uint8_t prev = block == 0 ? 0 : cipher[(block - 1) * 8 + pos];
    *byte = static_cast<uint8_t>(x[pos] ^ prev);
    ++pos;
    return true;
  };

  uint8_t byte = 0;
  pos = 1;  // stream byte 0 carries the pad count
  for (int i = 0; i < pad + 2; ++i) {
    if (!next_byte(&byte)) return 0;
  }
  for (int32_t i = 0; i < plen; ++i) {
    if (!next_byte(&byte)) return 0;
    out[i] = byte;
  }
  for (int i = 0; i < TRAILER_LEN; ++i) {
    if (!next_byte(&byte) || byte != 0) return 0;
  }
  return 1;
}
