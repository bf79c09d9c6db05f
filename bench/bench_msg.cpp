// SPDX-License-Identifier: MIT
// Micro-benchmarks of the message layer: building the library's 36-byte
// request and reading the largest reply a frame can carry.
#include <benchmark/benchmark.h>

#include <cstring>

#include "proto/cipher_key.h"
#include "proto/msg_format.h"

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

}  // namespace
