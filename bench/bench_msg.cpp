// SPDX-License-Identifier: MIT
// Micro-benchmarks of the message layer: building the library's 36-byte
// request and reading the largest reply a frame can carry, and the cipher's
// two message operations beside the bare chains of block operations they
// rest on (the same number of dependent blocks, no mode work).
#include <benchmark/benchmark.h>

#include <cstring>

#include "proto/byte_order.h"
#include "proto/cipher_key.h"
#include "proto/msg_format.h"
#include "proto/tea16_block.h"

namespace {

void BM_msg_build_request(benchmark::State &state) {
  const uint8_t body[8] = {0, 0, 0, 42, 10, 1, 2, 3};
  uint8_t frame[MSG_MAX];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        msg_build_request(MSG_TYPE_REQUEST, 7, 1766400000, body, 8, CIPHER_KEY_DEFAULT, frame));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_msg_build_request);

// A 502-byte plaintext (header and a 474-byte body): a 512-byte cipher text.
void BM_msg_parse_reply(benchmark::State &state) {
  uint8_t plain[MSG_MAX] = {};
  msg_write_head(msg_head{MSG_VERSION, MSG_TYPE_REPLY, 1, 0, 7, 0, 474}, plain);
  for (int i = 0; i < 474; ++i) plain[MSG_HEAD_LEN + i] = static_cast<uint8_t>(i);
  uint8_t cipher[MSG_MAX + 17];
  int32_t cipher_len = 0;
  msg_encrypt(plain, 502, CIPHER_KEY_DEFAULT, cipher, &cipher_len);

  uint8_t out[MSG_MAX];
  msg_reply reply;
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg_parse_reply(cipher, static_cast<uint32_t>(cipher_len), 7,
                                             CIPHER_KEY_DEFAULT, out, &reply));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * cipher_len);
}
BENCHMARK(BM_msg_parse_reply);

void key_words_of(const uint8_t key[16], uint32_t k[4]) {
  for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i);
}

// n dependent blocks: each block's output is the next one's input.
template <void (*block)(uint32_t *, uint32_t *, const uint32_t *)>
void bare_chain(benchmark::State &state, int n) {
  uint32_t k[4];
  key_words_of(CIPHER_KEY_DEFAULT, k);
  uint32_t y = 0x01234567u, z = 0x89ABCDEFu;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) block(&y, &z, k);
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(z);
  }
}

void BM_tea16_decrypt_chain64(benchmark::State &state) {
  bare_chain<tea16_decrypt_words>(state, 64);
}
BENCHMARK(BM_tea16_decrypt_chain64);

// A 502-byte plaintext gives the largest cipher text, 512 bytes: 64 blocks.
void BM_msg_decrypt_512(benchmark::State &state) {
  uint8_t plain[502];
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i);
  uint8_t cipher[MSG_MAX + 17];
  int32_t cipher_len = 0;
  msg_encrypt(plain, 502, CIPHER_KEY_DEFAULT, cipher, &cipher_len);
  uint8_t out[MSG_MAX];
  for (auto _ : state) {
    int32_t out_len = MSG_MAX;
    benchmark::DoNotOptimize(msg_decrypt(cipher, cipher_len, CIPHER_KEY_DEFAULT, out, &out_len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_msg_decrypt_512);

void BM_tea16_encrypt_chain6(benchmark::State &state) { bare_chain<tea16_encrypt_words>(state, 6); }
BENCHMARK(BM_tea16_encrypt_chain6);

// The request's 36 bytes: 48 bytes of cipher text, 6 blocks, with the
// runtime's random prefix.
void BM_msg_encrypt_36(benchmark::State &state) {
  uint8_t plain[36];
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i * 3);
  uint8_t cipher[36 + 17];
  for (auto _ : state) {
    int32_t cipher_len = 0;
    msg_encrypt(plain, 36, CIPHER_KEY_DEFAULT, cipher, &cipher_len);
    benchmark::DoNotOptimize(cipher_len);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_msg_encrypt_36);

}  // namespace
