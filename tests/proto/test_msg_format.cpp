// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>

#include "proto/cipher_key.h"
#include "proto/msg_format.h"
#include "support/hex.h"
#include "support/vectors.h"
#include "sys/sys_platform.h"

using dovi_test::bytes;
using dovi_test::from_hex;
using dovi_test::to_hex;

namespace {

// Checks that request frames are built byte for byte as expected and that replies get the right
// verdict, from vector files and from replies made on the spot. For the latter, reply_plain joins
// a header and a body, seal encrypts them under KEY, and parse passes the result to
// msg_parse_reply with the operation the caller expects. Replies go in as bare cipher text,
// without the four-byte length prefix that a built request carries. Requests draw their random
// bytes from a scripted list that gives 0 once it is used up.
struct scripted_rand {
  bytes values;
  size_t next = 0;
  static uint32_t take(void *ctx) {
    auto *self = static_cast<scripted_rand *>(ctx);
    return self->next < self->values.size() ? self->values[self->next++] : 0;
  }
};

// Used for replies sealed here; the vector tests take the key from their first column.
const uint8_t *const KEY = CIPHER_KEY_DEFAULT;

// A reply cipher text for an arbitrary plaintext.
bytes seal(const bytes &plain) {
  // Framing and padding add at most 17 bytes to the plaintext.
  bytes out(plain.size() + 17);
  int32_t len = 0;
  msg_encrypt(plain.data(), static_cast<int32_t>(plain.size()), KEY, out.data(), &len);
  out.resize(static_cast<size_t>(len));
  return out;
}

// The header's body_len is written as given and not compared with body, so a test can declare a
// length that differs from the bytes present.
bytes reply_plain(const msg_head &h, const bytes &body) {
  bytes plain(MSG_HEAD_LEN);
  msg_write_head(h, plain.data());
  plain.insert(plain.end(), body.begin(), body.end());
  return plain;
}

// A header that passes the checks when the caller expects operation 5 and body_len agrees with the
// body.
msg_head good_head(uint32_t body_len) {
  return msg_head{MSG_VERSION, MSG_TYPE_REPLY, 0x11223344, 0, 5, 0, body_len};
}

// The plaintext buffer is static and shared by all calls, so look at r->body before parsing
// another reply.
int parse(const bytes &cipher, uint32_t op, msg_reply *r) {
  static uint8_t plain[MSG_MAX];
  return msg_parse_reply(cipher.data(), static_cast<uint32_t>(cipher.size()), op, KEY, plain, r);
}

}  // namespace

TEST(RequestFrame, MatchesKnownAnswers) {
  const auto lines = dovi_test::read_vectors("request_frames.txt");
  ASSERT_GE(lines.size(), 10u);
  for (const auto &v : lines) {
    SCOPED_TRACE("request_frames.txt line " + std::to_string(v.line_no));
    const bytes key = from_hex(v.cols[0]);
    // The signed conversion lets a vector hold a negative operation, which wraps modulo 2^32: -1
    // becomes 0xFFFFFFFF.
    const auto operation = static_cast<uint32_t>(std::stol(v.cols[1]));
    const auto timestamp = static_cast<uint32_t>(std::stoul(v.cols[2]));
    const auto query = static_cast<uint32_t>(std::stoul(v.cols[3]));
    uint8_t body[8];
    // The query goes out high byte first whatever the host's byte order: 42 becomes 00 00 00 2A.
    body[0] = static_cast<uint8_t>(query >> 24);
    body[1] = static_cast<uint8_t>(query >> 16);
    body[2] = static_cast<uint8_t>(query >> 8);
    body[3] = static_cast<uint8_t>(query);
    const uint32_t client = sys_inet_addr(v.cols[4].c_str());
    // The address is copied as sys_inet_addr returns it, with no byte swap.
    std::memcpy(body + 4, &client, 4);

    scripted_rand r{from_hex(v.cols[5])};
    uint8_t frame[MSG_MAX];
    const int32_t len = msg_build_request(MSG_TYPE_REQUEST, operation, timestamp, body, 8,
                                          key.data(), frame, {scripted_rand::take, &r});
    // Header and body are 28 + 8 = 36 bytes, padded and encrypted to 48, and the length prefix
    // adds 4.
    ASSERT_EQ(len, 52);
    // The prefix counts the cipher text without itself: 0x30 is 48.
    EXPECT_EQ(to_hex(frame, 4), "00000030");
    EXPECT_EQ(to_hex(frame, static_cast<size_t>(len)), v.cols[6]);
  }
}

// The largest body gives 4 + 504 = 508 bytes. One byte more must be refused with -1 instead of
// being cut short.
TEST(RequestFrame, RefusesABodyThatDoesNotFitTheFrameArea) {
  uint8_t body[MSG_MAX] = {};
  uint8_t frame[MSG_MAX];
  EXPECT_EQ(msg_build_request(1, 1, 0, body, MSG_REQUEST_BODY_MAX, KEY, frame), 508);
  EXPECT_EQ(msg_build_request(1, 1, 0, body, MSG_REQUEST_BODY_MAX + 1, KEY, frame), -1);
}

TEST(ReplyReader, MatchesKnownAnswers) {
  const auto lines = dovi_test::read_vectors("replies.txt");
  ASSERT_GE(lines.size(), 10u);
  for (const auto &v : lines) {
    SCOPED_TRACE("replies.txt line " + std::to_string(v.line_no));
    const bytes key = from_hex(v.cols[0]);
    const auto op = static_cast<uint32_t>(std::stol(v.cols[1]));
    const bytes cipher = from_hex(v.cols[2]);
    uint8_t plain[MSG_MAX];
    msg_reply r;
    const int verdict = msg_parse_reply(cipher.data(), static_cast<uint32_t>(cipher.size()), op,
                                        key.data(), plain, &r);
    EXPECT_EQ(verdict, std::stoi(v.cols[3]));
    EXPECT_EQ(r.header_read ? 1 : 0, std::stoi(v.cols[4]));
    if (r.header_read) {
      EXPECT_EQ(static_cast<int32_t>(r.extra), std::stol(v.cols[5]));
    }
    if (verdict == DOVI_OK) {
      EXPECT_EQ(r.result, std::stol(v.cols[6]));
      EXPECT_EQ(to_hex(r.body, r.body_len), v.cols[7] == "-" ? "" : v.cols[7]);
    }
  }
}

TEST(ReplyReader, OnlyTheFirstFailingTestCounts) {
  struct verdict_case {
    const char *what;
    msg_head head;
    int verdict;
  };
  const verdict_case cases[] = {
      {"version and type wrong", {0x56583032, 1, 7, 0, 5, 0, 0}, DOVI_ERR_VERSION},
      {"type 1, a request echoed", {MSG_VERSION, 1, 7, 0, 5, 0, 0}, DOVI_ERR_MSG_TYPE},
      {"body_len 500 and operation wrong", {MSG_VERSION, 2, 7, 0, 6, 0, 500}, DOVI_ERR_BODY_LEN},
      {"body shorter than declared and operation wrong",
       {MSG_VERSION, 2, 7, 0, 6, 0, 10},
       DOVI_ERR_BODY_LEN},
      {"operation wrong", {MSG_VERSION, 2, 7, 0, 6, 0, 0}, DOVI_ERR_OPERATION},
      {"timestamp in the future", {MSG_VERSION, 2, 7, 0xFFFFFFFF, 5, 0, 0}, DOVI_OK},
  };
  for (const auto &c : cases) {
    msg_reply r;
    EXPECT_EQ(parse(seal(reply_plain(c.head, {})), 5, &r), c.verdict) << c.what;
    EXPECT_TRUE(r.header_read) << c.what;
    EXPECT_EQ(r.extra, 7u) << c.what;
  }
}

TEST(ReplyReader, BodyLengthLimits) {
  msg_reply r;
  // The largest body whose plaintext fits a 512-byte reply frame is 474.
  EXPECT_EQ(parse(seal(reply_plain(good_head(474), bytes(474, 0xAB))), 5, &r), DOVI_OK);
  EXPECT_EQ(r.body_len, 474u);
  EXPECT_EQ(r.body[473], 0xAB);
  EXPECT_EQ(parse(seal(reply_plain(good_head(485), {})), 5, &r), DOVI_ERR_BODY_LEN);
  EXPECT_EQ(parse(seal(reply_plain(good_head(0xFFFFFFFF), {})), 5, &r), DOVI_ERR_BODY_LEN);
}

TEST(ReplyReader, NeverReadsPastTheDecryptedPlaintext) {
  msg_reply r;
  // A declared body longer than the bytes that follow the header: rejected
  // as too long, with the header (and its extra) read.
  EXPECT_EQ(parse(seal(reply_plain(good_head(484), bytes(10, 1))), 5, &r), DOVI_ERR_BODY_LEN);
  EXPECT_TRUE(r.header_read);
  EXPECT_EQ(r.extra, 0x11223344u);
  EXPECT_EQ(parse(seal(reply_plain(good_head(11), bytes(10, 1))), 5, &r), DOVI_ERR_BODY_LEN);
  EXPECT_EQ(parse(seal(reply_plain(good_head(10), bytes(10, 1))), 5, &r), DOVI_OK);

  // A plaintext shorter than a header: unreadable, no header.
  bytes short_plain = reply_plain(good_head(0), {});
  short_plain.resize(27);
  EXPECT_EQ(parse(seal(short_plain), 5, &r), DOVI_ERR_VERSION);
  EXPECT_FALSE(r.header_read);
}

TEST(ReplyReader, UnreadableCipherTextHasNoHeader) {
  msg_reply r;
  EXPECT_EQ(parse({}, 5, &r), DOVI_ERR_VERSION);
  EXPECT_FALSE(r.header_read);
  EXPECT_EQ(parse(bytes(40, 0x5C), 5, &r), DOVI_ERR_VERSION);
  EXPECT_FALSE(r.header_read);
}
