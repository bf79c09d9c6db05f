// SPDX-License-Identifier: MIT
// Every exit of an exchange, through the real shared library against the
// simulator playing one fault.
#include <cstring>
#include <ctime>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

// Runs single request/reply exchanges and checks what the caller gets back from each. A test fills
// a gateway_sim::config, makes any environment settings, starts the simulator, loads the library,
// then calls it. The call_result (code, error text, reply, extra) is compared with what the config
// asked for, and in some tests the simulator's records show what was sent. Script entries are used
// up one per connection, in order, so the number and order of calls must match the script.
class exchange_test : public e2e_test {};

// Built from the range, so zero bytes are kept and a mismatch in length shows up in the
// comparison.
std::string bytes_text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// After a failure: 96 letters, then zero bytes up to the capacity.
void expect_filler_then_zeros(const call_result &r) {
  EXPECT_EQ(r.reply_len, 96u);
  EXPECT_EQ(bytes_text(r.reply), filler());
  for (size_t i = 96; i < r.whole.size(); ++i) {
    if (r.whole[i] != 0) {
      ADD_FAILURE() << "byte " << i << " after the filler is " << int{r.whole[i]};
      // One wrong byte proves the point; going on would report the rest of the buffer byte by
      // byte.
      break;
    }
  }
}

}  // namespace

TEST_F(exchange_test, AcceptedReplyDeliversBodyResultAndExtra) {
  gateway_sim::config cfg;
  cfg.result = 1234567;
  cfg.extra = -77;
  cfg.body = {'h', 'e', 'l', 'l', 'o'};
  auto &sim = start_sim(cfg);
  load();
  // The request's time is in whole seconds and the call may cross a second boundary, so it is
  // checked against a range and not for equality.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const call_result r = call_ext(-3, 0xA1B2C3D4, "10.1.2.3", 200);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));

  EXPECT_EQ(r.rc, 1234567);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.reply_len, 5u);
  EXPECT_EQ(bytes_text(r.reply), "hello");
  for (size_t i = 5; i < r.whole.size(); ++i) ASSERT_EQ(r.whole[i], 0) << "byte " << i;
  EXPECT_EQ(r.extra, -77);
  EXPECT_EQ(r.extra_len, 4u);

  const auto recs = sim.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].decoded);
  EXPECT_EQ(recs[0].msg_type, 1u);
  // A negative operation travels as its unsigned pattern: -3 is 0xFFFFFFFD.
  EXPECT_EQ(recs[0].operation, static_cast<uint32_t>(-3));
  EXPECT_EQ(recs[0].body_len, 8u);
  EXPECT_EQ(recs[0].extra, 0u);
  EXPECT_EQ(recs[0].result, 0u);
  EXPECT_EQ(recs[0].query_value, 0xA1B2C3D4u);
  EXPECT_EQ(recs[0].client_ip_net, sys_inet_addr("10.1.2.3"));
  EXPECT_GE(recs[0].timestamp, before);
  EXPECT_LE(recs[0].timestamp, after);

  // The short form gets the same reply, and has nowhere to put the extra.
  const call_result s = call_short(-3, 1, "10.1.2.3", 97);
  EXPECT_EQ(s.rc, 1234567);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(bytes_text(s.reply), "hello");
}

TEST_F(exchange_test, ServerResultsThatLookLikeFailureCodes) {
  // 4 and 9 are also the library's own codes for a missing reply and for no connectable server, so
  // the code alone cannot tell who produced it.
  for (int32_t result : {-1, 9, 4, 0}) {
    gateway_sim::config cfg;
    cfg.result = result;
    cfg.body = {};
    start_sim(cfg);
    load();
    const call_result r = call_ext();
    EXPECT_EQ(r.rc, result);
    EXPECT_EQ(r.err, "") << "an empty error text tells a server result from a failure";
    EXPECT_EQ(r.reply_len, 0u);
    for (uint8_t b : r.whole) ASSERT_EQ(b, 0);
    // Each round needs a simulator with its own result, so the library and the old simulator go
    // before the next start_sim.
    unload();
    sims_.clear();
  }
}

TEST_F(exchange_test, EveryFailureExit) {
  // The trailing space is part of the text: the full message reads "SYS_recv_n() , recv encrypt
  // msg head error".
  const std::string closed = "connection closed by peer in SYS_recv_n() ";
  struct exit_case {
    const char *fault;
    int32_t code;
    std::string err;  // exact text
    // True where the header could be read before the exchange failed. It separates "version" from
    // "garbage" and "wrong-key", which share code 1 and the same text.
    bool extra_written;
  };
  const exit_case cases[] = {
      {"frame-len=600", 6, ", recv msg len overload error", false},
      {"frame-len=513", 6, ", recv msg len overload error", false},
      {"frame-len=0", 1, "Version error", false},
      {"garbage", 1, "Version error", false},
      {"wrong-key", 1, "Version error", false},
      {"version", 1, "Version error", true},
      {"msg-type=1", 2, "msg head:msg_type error", true},
      {"msg-type=3", 2, "msg head:msg_type error", true},
      {"body-len=485", 5, "msg head:to game svr msg len error", true},
      {"body-len=400", 5, "msg head:to game svr msg len error", true},  // past the plaintext
      {"operation", 3, "msg head:operation error", true},
      {"close-after-read", 4, closed + ", recv encrypt msg head error", false},
      {"half-length", 4, closed + ", recv encrypt msg head error", false},
      {"half-cipher", 4, closed + ", recv encrypt msg head error", false},
  };
  gateway_sim::config cfg;
  cfg.extra = 31337;
  // The nth call meets the nth fault, so the loop below must make exactly one call per case; an
  // extra one would shift all later rows.
  for (const auto &c : cases) cfg.script.push_back(fault_of(c.fault));
  start_sim(cfg);
  load();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    // With room for 300 bytes, body-len=400 is too long for this buffer as well, yet the expected
    // text is the plain length error: the check against the received data comes first.
    const call_result r = call_ext(7, 42, "10.1.2.3", 300);
    EXPECT_EQ(r.rc, c.code);
    EXPECT_EQ(r.err, c.err);
    expect_filler_then_zeros(r);
    EXPECT_EQ(r.extra, c.extra_written ? 31337 : EXTRA_UNSET);
    // The length is set even on the exits that leave the extra itself untouched.
    EXPECT_EQ(r.extra_len, 4u);
  }
}

TEST_F(exchange_test, ResetAndSilenceReportTheSystemMessage) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  gateway_sim::config cfg;
  cfg.script = {fault_of("reset"), fault_of("silent=2500")};
  start_sim(cfg);
  load();
  for (const char *what : {"reset", "silent"}) {
    SCOPED_TRACE(what);
    const call_result r = call_ext();
    EXPECT_EQ(r.rc, 4);
    const std::string tail = ", recv encrypt msg head error";
    // Guards the subtraction below, which would wrap around for a text shorter than the tail, and
    // demands some message in front of it.
    ASSERT_GT(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // The comparison is case-sensitive: a system text such as "Connection reset by peer" differs
    // from the closed text by its capital C.
    EXPECT_NE(r.err.substr(0, 10), "connection") << "a system message, not the closed text";
    expect_filler_then_zeros(r);
  }
}

TEST_F(exchange_test, SlowButSteadyRepliesAreAccepted) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  gateway_sim::config cfg;
  cfg.body = {1, 2, 3};
  // One slow but complete reply per call; the 600 and 300 millisecond delays stay under the
  // one-second timeout.
  cfg.script = {fault_of("drip=3"), fault_of("delay-reply=600"), fault_of("delay-accept=300")};
  start_sim(cfg);
  load();
  for (int i = 0; i < 3; ++i) {
    const call_result r = call_ext();
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.reply_len, 3u);
  }
}

TEST_F(exchange_test, NothingConnectable) {
  load();  // no simulator: the gateway's address refuses
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 9);
  EXPECT_EQ(r.err, "can't find any useful svr address, connect server error");
  expect_filler_then_zeros(r);
  EXPECT_EQ(r.extra, EXTRA_UNSET);
  EXPECT_EQ(r.extra_len, 4u);
}

TEST_F(exchange_test, BodyLongerThanTheBufferIsNeverCopiedPastIt) {
  gateway_sim::config cfg;
  cfg.extra = 5;
  cfg.body.assign(300, 0x42);
  start_sim(cfg);
  load();
  const call_result small = call_ext(7, 42, "10.1.2.3", 299);
  EXPECT_EQ(small.rc, 5);
  EXPECT_EQ(small.err,
            "reply body of 300 bytes does not fit the reply buffer of 299 bytes, "
            "msg head:to game svr msg len error")
      << "the caller's small buffer is told apart from a bad length sent by the server";
  expect_filler_then_zeros(small);
  EXPECT_EQ(small.extra, 5) << "the header was read";

  // An exact fit is accepted: 300 bytes in a buffer of 300, so no byte is held back for a
  // terminator.
  const call_result fits = call_ext(7, 42, "10.1.2.3", 300);
  EXPECT_EQ(fits.rc, 0);
  EXPECT_EQ(fits.reply_len, 300u);
}

TEST_F(exchange_test, LargestBodyAFrameCanCarry) {
  gateway_sim::config cfg;
  cfg.body.resize(474);
  // The values wrap at 256, so byte 256 is 0 again; a copy that stopped at a zero byte or lost its
  // place would not match.
  for (size_t i = 0; i < cfg.body.size(); ++i) cfg.body[i] = static_cast<uint8_t>(i);
  start_sim(cfg);
  load();
  // The buffer has ten bytes to spare over the 474 of the body, so its size is not what limits
  // this reply.
  const call_result r = call_ext(7, 42, "10.1.2.3", 484);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.reply, cfg.body);
}

TEST_F(exchange_test, ClientTextThatIsNoAddressIsSentAsAllOnes) {
  auto &sim = start_sim();
  load();
  EXPECT_EQ(call_ext(7, 1, "not-an-ip").rc, 0);
  EXPECT_EQ(call_ext(7, 2, "").rc, 0);
  const auto recs = sim.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].client_ip_net, 0xFFFFFFFFu);
  // Ties the first record to the first call, which passed the value 1.
  EXPECT_EQ(recs[0].query_value, 1u);
}

TEST_F(exchange_test, ConnectionsAreReleasedOnEveryExit) {
  if (open_descriptors() == 0) GTEST_SKIP() << "no /proc/self/fd here";
  gateway_sim::config cfg;
  for (const char *f : {"none", "garbage", "operation", "close-after-read", "frame-len=600",
                        "half-cipher", "version"}) {
    // Five in a row for each of seven faults, 35 entries, so even one descriptor lost per call
    // adds up.
    for (int i = 0; i < 5; ++i) cfg.script.push_back(fault_of(f));
  }
  auto &sim = start_sim(cfg);
  load();
  call_ext();  // the first call may open what the process keeps (resolver files)
  const size_t before = settled_descriptors();
  // Starts at 1 because the call above used up the first entry, a "none"; 34 more calls make the
  // 35 connections expected below.
  for (size_t i = 1; i < cfg.script.size(); ++i) call_ext();
  EXPECT_EQ(sim.connections(), cfg.script.size());
  EXPECT_TRUE(descriptors_settle_to(before))
      << open_descriptors() << " open, " << before << " before";
}
