// SPDX-License-Identifier: MIT
// Argument tests and the reply-capacity rules of the exported functions, with
// guard bytes after every buffer to show that nothing is written past it.
#include <cstring>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

class args_test : public e2e_test {};

// The guard also keeps a buffer of capacity 0 from being an empty vector, so `data()` still gives
// a usable pointer and that case tests the capacity, not a null pointer.
constexpr size_t GUARD = 16;
// The value is neither a letter nor zero, so a stray filler byte or terminator written past a
// buffer shows up.
constexpr uint8_t GUARD_BYTE = 0xEE;

// The rows below fill this by position, so the order of the members matters: five null flags, the
// two sizes, then the expectations.
struct arg_case {
  const char *what;
  bool null_client = false, null_reply = false, null_reply_len = false, null_err = false,
       null_extra = false;
  uint32_t err_size = 256;
  uint32_t capacity = 200;
  std::string old_text;        // what the error text holds before the call
  std::string expected_text;   // what it holds afterwards
  // Its length also marks where the untouched bytes must begin.
  std::string expected_reply;  // the first bytes of the reply buffer, then untouched
  // Not consulted when the reply buffer or the reply length is null.
  uint32_t expected_len = 0;
};

// A terminator inside a C literal would end the string early, so it is added as a counted
// character.
std::string with_nul(const std::string &s) { return s + std::string(1, '\0'); }

}  // namespace

TEST_F(args_test, FailedArgumentTests) {
  auto &sim = start_sim();
  load();
  const std::string msg = "NULL pointer Error!!";
  // The message has 20 characters, so it needs 21 bytes with its terminator: at err_size 20 the
  // old "x" stays alone, at 21 the message just fits. When old text takes the room instead, the
  // message is cut: 256 - 250 - 1 leaves five characters, "NULL ". On the reply side only capacity
  // 97 shows a terminator after the 96 letters and a length of 97; at 98 the length is 96 again.
  const std::vector<arg_case> cases = {
      {"null client", true, false, false, false, false, 256, 200, "", msg, filler(), 96},
      {"old text kept, err_size 255", false, false, false, false, true, 255, 200,
       "old:", "old:" + msg, filler(), 96},
      {"null reply buffer", false, true, false, false, false, 256, 200, "", msg, "", 200},
      {"null reply length", false, false, true, false, false, 256, 200, "", msg, "", 0},
      {"null error text", false, false, false, true, false, 256, 200, "", "", filler(), 96},
      {"err_size 20: no room for the message", false, false, false, false, true, 20, 200, "x", "x",
       filler(), 96},
      {"err_size 21: just room", false, false, false, false, true, 21, 200, "", msg, filler(), 96},
      {"err_size 255 alone", false, false, false, false, false, 255, 200, "", msg, filler(), 96},
      {"capacity 50", true, false, false, false, false, 256, 50, "", msg, filler(50), 50},
      {"capacity 97: letters and terminator", true, false, false, false, false, 256, 97, "", msg,
       with_nul(filler()), 97},
      {"capacity 98", true, false, false, false, false, 256, 98, "", msg, filler(), 96},
      {"capacity 0", true, false, false, false, false, 256, 0, "", msg, "", 0},
      {"old text fills the buffer but for the terminator", false, false, false, false, true, 256,
       200, std::string(250, 'o'), std::string(250, 'o') + "NULL ", filler(), 96},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> reply(c.capacity + GUARD, GUARD_BYTE);
    std::vector<char> err(c.err_size + GUARD, static_cast<char>(GUARD_BYTE));
    // The terminator is copied too; without it the old text would run on into the guard bytes.
    std::memcpy(err.data(), c.old_text.c_str(), c.old_text.size() + 1);
    uint32_t reply_len = c.capacity;
    int32_t extra = EXTRA_UNSET;
    uint32_t extra_len = 777;
    const int32_t rc = lib_.req_ext(
        7, 42, c.null_client ? nullptr : "10.1.2.3", c.null_reply ? nullptr : reply.data(),
        c.null_reply_len ? nullptr : &reply_len, c.null_err ? nullptr : err.data(), c.err_size,
        c.null_extra ? nullptr : &extra, &extra_len);
    EXPECT_EQ(rc, -1);
    if (!c.null_err) {
      EXPECT_EQ(std::string(err.data()), c.expected_text);
    }
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + c.expected_reply.size()),
              c.expected_reply);
    // Covers the unused capacity as well as the guard: with capacity 200 and 96 letters expected,
    // bytes 96 to 215 must be unchanged.
    for (size_t i = c.expected_reply.size(); i < reply.size(); ++i) {
      ASSERT_EQ(reply[i], GUARD_BYTE) << "reply byte " << i;
    }
    for (size_t i = c.err_size; i < err.size(); ++i) ASSERT_EQ(err[i], char(GUARD_BYTE));
    if (!c.null_reply_len) {
      // Without a reply buffer the length must keep the caller's value.
      EXPECT_EQ(reply_len, c.null_reply ? c.capacity : c.expected_len);
    }
    EXPECT_EQ(extra, EXTRA_UNSET);
    EXPECT_EQ(extra_len, 777u);
  }
  EXPECT_EQ(sim.connections(), 0u) << "a failed argument test connects nowhere";
}

TEST_F(args_test, UnterminatedOldTextCountsAsFull) {
  load();
  // No terminator anywhere: the call may count only the 256 bytes it was told of, and has to end
  // the text itself at byte 255, leaving no room for a message.
  std::vector<char> err(256 + GUARD, 'x');
  uint8_t reply[200];
  uint32_t reply_len = sizeof reply;
  EXPECT_EQ(lib_.req(7, 42, nullptr, reply, &reply_len, err.data(), 256), -1);
  EXPECT_EQ(err[255], '\0');
  EXPECT_EQ(std::string(err.data()), std::string(255, 'x'));
  for (size_t i = 256; i < err.size(); ++i) ASSERT_EQ(err[i], 'x');
}

TEST_F(args_test, ReplyCapacityBelow97) {
  auto &sim = start_sim();
  load();
  for (uint32_t capacity : {96u, 50u, 1u, 0u}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> reply(capacity + GUARD, GUARD_BYTE);
    std::vector<char> err(256 + GUARD, 'q');
    uint32_t reply_len = capacity;
    int32_t extra = EXTRA_UNSET;
    uint32_t extra_len = 777;
    EXPECT_EQ(lib_.req_ext(7, 42, "10.1.2.3", reply.data(), &reply_len, err.data(), 256, &extra,
                           &extra_len),
              -1);
    // Unlike the null-pointer message, which is appended, this text replaces what was there: the
    // buffer held only 'q', and the 234 bytes after the 22 characters must be zero.
    EXPECT_EQ(std::string(err.data()), "buff size less than 97");
    for (size_t i = std::strlen(err.data()); i < 256; ++i) ASSERT_EQ(err[i], '\0') << "cleared";
    for (size_t i = 256; i < err.size(); ++i) ASSERT_EQ(err[i], 'q');
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + capacity), filler(capacity));
    for (size_t i = capacity; i < reply.size(); ++i) ASSERT_EQ(reply[i], GUARD_BYTE);
    EXPECT_EQ(reply_len, capacity);
    EXPECT_EQ(extra_len, 777u);
  }
  EXPECT_EQ(sim.connections(), 0u);

  // 97 is enough: the exchange runs. A null extra_len is allowed.
  std::vector<uint8_t> reply(97 + GUARD, GUARD_BYTE);
  char err[256];
  uint32_t reply_len = 97;
  int32_t extra = 0;
  EXPECT_EQ(
      lib_.req_ext(7, 42, "10.1.2.3", reply.data(), &reply_len, err, sizeof err, &extra, nullptr),
      0)
      << err;
  // The same simulator counted none for the short capacities, so this one belongs to the call with
  // 97.
  EXPECT_EQ(sim.connections(), 1u);
  for (size_t i = 97; i < reply.size(); ++i) ASSERT_EQ(reply[i], GUARD_BYTE);
}

TEST_F(args_test, ExchangeTextsStayWithinASmallErrorBuffer) {
  // 256 bytes is the smallest buffer allowed, and the longest texts fit it;
  // the guard bytes after it must survive whatever the exchange appends.
  load();  // nothing listens: the longest text of the connect step
  std::vector<char> err(256 + GUARD, 'g');
  uint8_t reply[97];
  uint32_t reply_len = sizeof reply;
  EXPECT_EQ(lib_.req(7, 42, "10.1.2.3", reply, &reply_len, err.data(), 256), 9);
  // The buffer started full of 'g' with no terminator, so an exact match shows that the old
  // content is dropped once the arguments pass.
  EXPECT_EQ(std::string(err.data()), "can't find any useful svr address, connect server error");
  for (size_t i = 256; i < err.size(); ++i) ASSERT_EQ(err[i], 'g');
}
