// SPDX-License-Identifier: MIT
// The reply reader: arbitrary cipher text and operation into msg_parse_reply,
// checked against the reply tests in their order, and arbitrary capacities
// into msg_decrypt.
//
// Input: mode (1 byte), operation (4, big-endian), decrypt capacity (2,
// signed big-endian), then the data.
//   mode bit 0: the data is a plaintext, encrypted here, so that the header
//               tests are reached at all;
//   mode bit 1: with bit 0, version, msg_type and operation are set right
//               first, so that body_len and acceptance are reached;
//   mode bit 2: with bit 0, the last cipher block is dropped;
//   mode bit 3: the all-zero key instead of the built-in one.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "proto/cipher_key.h"
#include "proto/msg_cipher.h"
#include "proto/msg_format.h"

using namespace dovi_fuzz;

namespace {

constexpr uint8_t ZERO_KEY[CIPHER_KEY_LEN] = {};

struct counter_rand {
  uint32_t state;
};

uint32_t next_rand(void *ctx) {
  counter_rand *r = static_cast<counter_rand *>(ctx);
  r->state = r->state * 1103515245u + 12345u;
  return r->state >> 16;
}

// msg_decrypt with any capacity: the area is exactly that large, nothing is
// touched before the length checks pass, and the length follows the rules.
void check_decrypt(const uint8_t *cipher_data, int32_t len, const uint8_t *key, int32_t capacity) {
  exact_buffer cipher_area(static_cast<size_t>(len));
  if (len > 0) std::memcpy(cipher_area.data(), cipher_data, static_cast<size_t>(len));
  const uint8_t *cipher = cipher_area.data();
  exact_buffer out(capacity > 0 ? static_cast<size_t>(capacity) : 0, 0xEE);
  int32_t out_len = capacity;
  const int rc = msg_decrypt(cipher, len, key, out.data(), &out_len);
  FUZZ_CHECK(rc == 0 || rc == 1);

  if (len % 8 != 0 || len < 16) {
    FUZZ_CHECK(rc == 0 && out_len == capacity);
    for (size_t i = 0; i < out.size; ++i) FUZZ_CHECK(out.data()[i] == 0xEE);
    return;
  }
  uint8_t first[8];
  tea16_decrypt_block(cipher, key, first);
  const int32_t plen = len - (first[0] & 7) - 10;
  if (capacity < plen || plen < 0) {
    FUZZ_CHECK(rc == 0 && out_len == capacity);
    for (size_t i = 0; i < out.size; ++i) FUZZ_CHECK(out.data()[i] == 0xEE);
    return;
  }
  FUZZ_CHECK(out_len == plen);
}

void check_parse(const uint8_t *cipher_data, size_t n, uint32_t operation, const uint8_t *key) {
  // The cipher text in an area of exactly n bytes.
  exact_buffer cipher(n);
  if (n > 0) std::memcpy(cipher.data(), cipher_data, n);
  exact_buffer plain(MSG_MAX, 0xEE);
  msg_reply reply;
  const int verdict = msg_parse_reply(cipher.data(), static_cast<uint32_t>(n), operation, key,
                                      plain.data(), &reply);

  // What the reply tests must say, in their order.
  const reply_model m = model_reply(cipher.data(), n, operation, key);
  FUZZ_CHECK(verdict == m.verdict);
  FUZZ_CHECK(reply.header_read == m.header_read);
  if (m.header_read) FUZZ_CHECK(reply.extra == m.extra);
  if (verdict != DOVI_OK) return;
  FUZZ_CHECK(reply.body == plain.data() + MSG_HEAD_LEN);
  FUZZ_CHECK(reply.body_len == m.body_len);
  FUZZ_CHECK(reply.result == m.result);
  FUZZ_CHECK(m.body_len == 0 || std::memcmp(reply.body, m.plain + MSG_HEAD_LEN, m.body_len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in(data, size);
  const uint8_t mode = in.u8();
  const uint32_t operation = in.u32();
  const int32_t capacity = static_cast<int16_t>(in.u16());
  const uint8_t *key = (mode & 8) != 0 ? ZERO_KEY : CIPHER_KEY_DEFAULT;

  std::vector<uint8_t> cipher;
  if ((mode & 1) == 0) {
    cipher.assign(in.rest(), in.rest() + in.rest_size());
  } else {
    std::vector<uint8_t> plain(in.rest(), in.rest() + in.rest_size());
    if ((mode & 2) != 0 && plain.size() >= MSG_HEAD_LEN) {
      store_be32(plain.data(), MSG_VERSION);
      store_be32(plain.data() + 4, MSG_TYPE_REPLY);
      store_be32(plain.data() + 16, operation);
    }
    const int32_t n = static_cast<int32_t>(plain.size());
    cipher.resize(plain.size() + 17);
    int32_t len = 0;
    counter_rand rnd{operation};
    msg_encrypt_with(plain.data(), n, key, cipher.data(), &len, {next_rand, &rnd});
    FUZZ_CHECK(len % 8 == 0 && len >= 16 && len <= n + 17 && len >= n + 10);
    cipher.resize(static_cast<size_t>(len));

    // Encrypting and decrypting give the plaintext back, with a capacity of
    // exactly its length.
    exact_buffer back(plain.size());
    int32_t back_len = n;
    FUZZ_CHECK(msg_decrypt(cipher.data(), len, key, back.data(), &back_len) == 1);
    FUZZ_CHECK(back_len == n);
    FUZZ_CHECK(n == 0 || std::memcmp(back.data(), plain.data(), plain.size()) == 0);

    if ((mode & 4) != 0) cipher.resize(cipher.size() - 8);
  }

  check_parse(cipher.data(), cipher.size(), operation, key);
  if (cipher.size() <= 0x7FFFFFF0u) {
    check_decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), key, capacity);
  }
  return 0;
}
