// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "proto/msg_cipher.h"
#include "support/hex.h"
#include "support/vectors.h"

using dovi_test::bytes;
using dovi_test::from_hex;
using dovi_test::to_hex;

namespace {

// Hands out prepared random bytes one per value.
struct scripted_rand {
  bytes values;
  size_t next = 0;
  static uint32_t take(void *ctx) {
    auto *self = static_cast<scripted_rand *>(ctx);
    // Once the list runs out the source keeps giving 0xEE, so encrypt(plain, {}) yields the same
    // cipher text on each run.
    return self->next < self->values.size() ? self->values[self->next++] : 0xEEu;
  }
};

// The array is filled to its 16 bytes with no terminating zero, so it must be passed as raw bytes
// and not as a string.
const uint8_t KEY[16] = {'H', 'q', '7', 'v', '!', 'R', 'b', 'n',
                         '4', 'W', 's', '0', 'T', 'z', 'k', '2'};

// Encrypts under KEY with scripted random bytes and returns just the cipher text, cut to the
// length the cipher reports.
bytes encrypt(const bytes &plain, const bytes &random) {
  scripted_rand r{random};
  // The padded stream is 1 + P + 2 + n + 7 bytes with P at most 7, so n + 17 is the largest output
  // possible.
  bytes out(plain.size() + 17, 0xCC);
  int32_t len = -1;
  msg_encrypt_with(plain.data(), static_cast<int32_t>(plain.size()), KEY, out.data(), &len,
                   msg_rand_source{scripted_rand::take, &r});
  out.resize(static_cast<size_t>(len));
  return out;
}

// Cipher text whose padded stream is exactly `stream` (any length multiple
// of 8), so a test can declare any pad count or trailer it likes.
bytes encrypt_stream(const bytes &stream) {
  // No pad is added here, so the cipher text is as long as the stream.
  bytes out(stream.size());
  uint8_t prev_cipher[8] = {}, prev_plain[8] = {};
  for (size_t off = 0; off < stream.size(); off += 8) {
    uint8_t x[8], e[8];
    // Each block is mixed with the previous cipher block before encryption and with the previous
    // block's x after it; both start as zeros for the first block.
    for (int j = 0; j < 8; ++j) x[j] = stream[off + j] ^ prev_cipher[j];
    tea16_encrypt_block(x, KEY, e);
    for (int j = 0; j < 8; ++j) e[j] ^= prev_plain[j];
    std::memcpy(&out[off], e, 8);
    std::memcpy(prev_cipher, e, 8);
    // The value carried forward is x, the block after its first XOR, and not the raw stream bytes.
    // Saving the stream bytes would break the chain from the second block on.
    std::memcpy(prev_plain, x, 8);
  }
  return out;
}

}  // namespace

// Each vector line holds key, plain block and cipher block in hex. Both directions run into a
// separate buffer first and then with input and output at the same address, which fails if the
// cipher writes output before it has read all its input.
TEST(BlockCipher, MatchesKnownAnswersBothWaysAndInPlace) {
  const auto lines = dovi_test::read_vectors("block16.txt");
  // The loop checks nothing when there are no lines, so a short vector file has to fail here.
  ASSERT_GE(lines.size(), 16u);
  for (const auto &v : lines) {
    SCOPED_TRACE("block16.txt line " + std::to_string(v.line_no));
    const bytes key = from_hex(v.cols[0]), plain = from_hex(v.cols[1]);
    const bytes cipher = from_hex(v.cols[2]);
    uint8_t out[8];
    tea16_encrypt_block(plain.data(), key.data(), out);
    EXPECT_EQ(to_hex(out, 8), v.cols[2]);
    tea16_decrypt_block(cipher.data(), key.data(), out);
    EXPECT_EQ(to_hex(out, 8), v.cols[1]);

    uint8_t inplace[8];
    std::memcpy(inplace, plain.data(), 8);
    tea16_encrypt_block(inplace, key.data(), inplace);
    EXPECT_EQ(to_hex(inplace, 8), v.cols[2]);
    tea16_decrypt_block(inplace, key.data(), inplace);
    EXPECT_EQ(to_hex(inplace, 8), v.cols[1]);
  }
}

// The columns are key, plaintext, the random bytes to feed in, and the expected cipher text.
// Fixing the random bytes is what makes an exact comparison possible.
TEST(MessageCipher, MatchesKnownAnswersAndDecryptsBack) {
  const auto lines = dovi_test::read_vectors("message_cipher.txt");
  ASSERT_GE(lines.size(), 10u);
  for (const auto &v : lines) {
    SCOPED_TRACE("message_cipher.txt line " + std::to_string(v.line_no));
    const bytes key = from_hex(v.cols[0]), plain = from_hex(v.cols[1]);
    const bytes random = from_hex(v.cols[2]), expected = from_hex(v.cols[3]);

    scripted_rand r{random};
    bytes out(plain.size() + 17, 0xCC);
    int32_t len = -1;
    msg_encrypt_with(plain.data(), static_cast<int32_t>(plain.size()), key.data(), out.data(), &len,
                     msg_rand_source{scripted_rand::take, &r});
    ASSERT_EQ(len, static_cast<int32_t>(expected.size()));
    // next stops at the size of the list, so a difference here means the cipher drew fewer values
    // than the vector supplies.
    EXPECT_EQ(r.next, random.size()) << "one random value per prefix byte";
    EXPECT_EQ(to_hex(out.data(), static_cast<size_t>(len)), v.cols[3]);
    // The cipher text takes n + 10 + P of the n + 17 bytes, and the 7 - P bytes left over must
    // still hold the 0xCC fill.
    for (size_t i = static_cast<size_t>(len); i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC);

    // The extra byte lies just past the stated capacity and shows a write beyond the plaintext.
    bytes back(plain.size() + 1, 0xCC);
    int32_t cap = static_cast<int32_t>(plain.size());  // exactly n suffices
    ASSERT_EQ(msg_decrypt(expected.data(), len, key.data(), back.data(), &cap), 1);
    EXPECT_EQ(cap, static_cast<int32_t>(plain.size()));
    EXPECT_EQ(to_hex(back.data(), plain.size()), to_hex(plain));
    EXPECT_EQ(back[plain.size()], 0xCC);
  }
}

TEST(MessageCipher, LengthsFollowThePadRule) {
  // n -> cipher-text length, from the pad count P = (8 - (n + 10) % 8) % 8.
  const std::pair<int, int> cases[] = {{0, 16}, {6, 16}, {7, 24}, {14, 24}, {36, 48}, {502, 512}};
  // For n = 7, (7 + 10) % 8 is 1, so P = 7 and the length is 7 + 10 + 7 = 24. For n = 6 the sum is
  // already 16, so P = 0.
  for (auto [n, expected] : cases) {
    bytes plain(static_cast<size_t>(n), 0x5A);
    EXPECT_EQ(encrypt(plain, {}).size(), static_cast<size_t>(expected)) << "n=" << n;
  }
  // Lengths 0 to 80 pass through each remainder modulo 8 several times, so each pad count from 0
  // to 7 is decrypted again.
  for (int n = 0; n <= 80; ++n) {
    bytes plain(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) plain[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    const bytes c = encrypt(plain, {});
    // The spare byte keeps the vector non-empty, so data() points to real storage even for n = 0.
    bytes back(plain.size() + 1);
    int32_t cap = n;
    ASSERT_EQ(msg_decrypt(c.data(), static_cast<int32_t>(c.size()), KEY, back.data(), &cap), 1);
    ASSERT_EQ(cap, n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin())) << "n=" << n;
  }
}

TEST(MessageCipher, DefaultRandomSourceRoundTrips) {
  const bytes plain = from_hex("000102030405060708");
  bytes out(plain.size() + 17);
  int32_t len = 0;
  msg_encrypt(plain.data(), static_cast<int32_t>(plain.size()), KEY, out.data(), &len);
  // Nine bytes of plaintext give (9 + 10) % 8 = 3, so P = 5 and the total is 9 + 10 + 5 = 24. The
  // length does not depend on the random bytes, which differ from the scripted ones.
  ASSERT_EQ(len, 24);
  uint8_t back[16];
  // The last argument is the capacity on entry and the plaintext length after success.
  int32_t cap = sizeof back;
  ASSERT_EQ(msg_decrypt(out.data(), len, KEY, back, &cap), 1);
  EXPECT_EQ(to_hex(back, static_cast<size_t>(cap)), "000102030405060708");
}

TEST(MessageCipher, RejectsBadLengthsWithoutWriting) {
  bytes big(32, 0);
  // A valid length is a multiple of 8 and at least 16, since the fixed parts alone take 10 bytes.
  // The value 8 is a multiple but too short, and -8 must not pass by its remainder alone. The
  // 32-byte input covers the largest length tried.
  for (int32_t len : {0, 8, 15, 17, -8, -1, 9}) {
    uint8_t out[64];
    std::memset(out, 0xCC, sizeof out);
    int32_t cap = sizeof out;
    EXPECT_EQ(msg_decrypt(big.data(), len, KEY, out, &cap), 0) << "len=" << len;
    EXPECT_EQ(cap, static_cast<int32_t>(sizeof out));
    EXPECT_EQ(out[0], 0xCC);
  }
}

// Twenty bytes are offered a capacity of 19. The size check has to come before the first write,
// and the caller's capacity stays as it was.
TEST(MessageCipher, CapacityBelowPlaintextWritesNothing) {
  const bytes plain(20, 0x42);
  const bytes c = encrypt(plain, {});
  uint8_t out[32];
  std::memset(out, 0xCC, sizeof out);
  int32_t cap = 19;
  EXPECT_EQ(msg_decrypt(c.data(), static_cast<int32_t>(c.size()), KEY, out, &cap), 0);
  EXPECT_EQ(cap, 19);
  EXPECT_EQ(out[0], 0xCC);
}

TEST(MessageCipher, DeclaredPadCountIsTakenFromTheMessage) {
  struct pad_case {
    size_t stream_len;
    uint8_t first_byte;  // high bits random, low three bits P
    int expected_result;
    // What the length argument holds after the call; for the rejected case that is the marker it
    // went in with.
    int32_t expected_plen;
  };
  const pad_case cases[] = {
      {16, 0xF8 | 7, 0, 1234},  // plen = -1: rejected, length untouched
      {24, 0x00, 1, 14},        // P = 0 on a 24-byte stream
      {24, 0xA8 | 7, 1, 7},     // P = 7
      {16, 0x36, 1, 0},         // P = 6, the empty message, odd high bits
  };
  for (const auto &c : cases) {
    bytes stream(c.stream_len, 0x99);  // pad and random bytes are never examined
    stream[0] = c.first_byte;
    const int pad = c.first_byte & 7;
    // The fixed parts are the first byte, two random bytes and seven trailer bytes, 10 in all. A
    // 16-byte stream with P = 7 leaves 16 - 7 - 10 = -1, which no message can have.
    const int plen = static_cast<int>(c.stream_len) - pad - 10;
    for (int i = 0; i < plen; ++i)
      stream[static_cast<size_t>(3 + pad + i)] = static_cast<uint8_t>(i);
    // A zero trailer is written for the rejected case too, so its refusal comes from the length
    // and not from the trailer.
    for (size_t i = c.stream_len - 7; i < c.stream_len; ++i) stream[i] = 0;
    const bytes cipher = encrypt_stream(stream);

    uint8_t out[64];
    // 1234 is a marker and not the size of out; it must come back unchanged when the message is
    // refused.
    int32_t cap = c.expected_result == 0 ? 1234 : static_cast<int32_t>(sizeof out);
    EXPECT_EQ(msg_decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), KEY, out, &cap),
              c.expected_result)
        << "len " << c.stream_len << " first byte " << int{c.first_byte};
    EXPECT_EQ(cap, c.expected_plen);
    for (int i = 0; c.expected_result == 1 && i < plen; ++i) EXPECT_EQ(out[i], i);
  }
}

// The trailer is checked after the plaintext has been copied out, so a result of 0 does not mean
// that out and the length are untouched. Callers may use the output only when the result is 1.
TEST(MessageCipher, NonZeroTrailerFailsAfterThePlaintextIsWritten) {
  const bytes plain = from_hex("0102030405");
  for (int pos = 0; pos < 7; ++pos) {
    bytes stream(16, 0);
    stream[0] = 1;  // P = 1: 1 + 1 + 2 + 5 + 7 = 16
    for (size_t i = 0; i < plain.size(); ++i) stream[4 + i] = plain[i];
    // The plaintext fills indexes 4 to 8, so the trailer is 9 to 15, and each pass spoils one of
    // those seven bytes.
    stream[9 + static_cast<size_t>(pos)] = 0x01;
    const bytes cipher = encrypt_stream(stream);
    uint8_t out[16] = {};
    int32_t cap = sizeof out;
    EXPECT_EQ(msg_decrypt(cipher.data(), 16, KEY, out, &cap), 0) << "trailer byte " << pos;
    EXPECT_EQ(cap, 5);
    EXPECT_EQ(to_hex(out, 5), "0102030405");
  }
}

// Rejection rests on the seven trailer bytes decrypting to zero, which garbled data would meet by
// chance about once in 2^56. Key, plaintext and random bytes are fixed here, so the outcome is the
// same on each run.
TEST(MessageCipher, WrongKeyOrDamageIsAlmostAlwaysRejected) {
  const bytes plain(36, 0x33);
  const bytes c = encrypt(plain, {});
  uint8_t other_key[16];
  std::memcpy(other_key, KEY, 16);
  other_key[15] ^= 1;
  uint8_t out[64];
  int32_t cap = sizeof out;
  EXPECT_EQ(msg_decrypt(c.data(), static_cast<int32_t>(c.size()), other_key, out, &cap), 0);

  bytes damaged = c;
  // The message is 48 bytes, and its last block holds one plaintext byte and the whole trailer, so
  // damage there garbles the trailer.
  damaged[damaged.size() - 1] ^= 0x80;
  // A failed decryption may already have replaced the capacity with a length, so it is set again.
  cap = sizeof out;
  EXPECT_EQ(msg_decrypt(damaged.data(), static_cast<int32_t>(damaged.size()), KEY, out, &cap), 0);
}
