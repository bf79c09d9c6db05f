// SPDX-License-Identifier: MIT
// The gateway simulator in-process, driven by a raw-socket client of the
// tests' own: the request frames of the vectors, a normal exchange field by
// field, every fault's bytes on the wire, requests it must refuse, the script
// order and stopping by itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "gateway_sim.h"
#include "proto/cipher_key.h"
#include "sim/sim_raw_client.h"
#include "support/vectors.h"

using dovi_test::from_hex;
using gateway_sim::fault;
using gateway_sim::fault_kind;
using sim_test::bytes;
using sim_test::open_reply;
using sim_test::raw_conn;
using sim_test::received;
using sim_test::stream_end;

namespace {

// Tests that leave cfg.key alone seal and open their frames with this key, so they pass only while
// the configuration's own default key is the same one.
const uint8_t *const KEY = CIPHER_KEY_DEFAULT;

// Forces loopback and port 0, so the kernel picks a free port and a port set by the caller is
// lost; callers must ask port() for the real one. The configuration is taken by value, which lets
// a test change and reuse its own copy afterwards. A failed start is recorded with EXPECT, and the
// server object is returned all the same.
std::unique_ptr<gateway_sim::server> start_sim(gateway_sim::config cfg) {
  cfg.address = "127.0.0.1";
  cfg.port = 0;
  auto srv = std::make_unique<gateway_sim::server>(std::move(cfg));
  std::string why;
  EXPECT_TRUE(srv->start(&why)) << why;
  EXPECT_NE(srv->port(), 0);
  return srv;
}

// inet_addr gives network byte order, so the result compares directly with client_ip_net and needs
// no conversion. A text that is not an address gives all ones.
uint32_t ip(const char *dotted) { return inet_addr(dotted); }

// Cut to 32 bits to fit the timestamp field of the message header.
uint32_t now_s() { return static_cast<uint32_t>(std::time(nullptr)); }

bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// One whole exchange: connect, send the frame, read to the end.
received round_trip(uint16_t port, const bytes &request) {
  raw_conn c(port);
  // gtest's ASSERT macros need a function returning void, so failures here are only recorded.
  // After a failed connect the calls below still run, and the caller judges whatever read_to_end()
  // returns.
  EXPECT_TRUE(c.connected()) << std::strerror(c.error());
  EXPECT_TRUE(c.send_all(request));
  return c.read_to_end();
}

// The iterator holds a descriptor of its own on the directory while it counts, so the number is
// one too high each time. Only the difference between two calls means anything.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/dev/fd")) ++n;
  return n;
}

// Whether wait() returns within the limit, the simulator's own stop
// conditions ending it; if not, stop() ends it so that the test goes on.
bool stops_by_itself_within(gateway_sim::server &srv, std::chrono::seconds limit) {
  // A future made by std::async blocks in its destructor until the task ends. On a time-out stop()
  // must therefore come before the return, or leaving this function would hang on the same wait()
  // that failed to finish.
  auto done = std::async(std::launch::async, [&srv] { srv.wait(); });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  srv.stop();
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fault names and scripts
// ---------------------------------------------------------------------------

TEST(GatewaySimFault, ParsesEveryNameAndPrintsItBack) {
  // The accepted values sit at the ends of their ranges: 4294967295 needs all 32 unsigned bits and
  // -2147483648 is the lowest signed value, which is why value is 64 bits wide. Printing must give
  // back the exact text, and later tests rely on that when they compare fault_played with the name
  // they parsed.
  const struct {
    const char *text;
    fault_kind kind;
    int64_t value;
  } cases[] = {
      {"none", fault_kind::none, 0},
      {"version", fault_kind::version, 0},
      {"msg-type=1", fault_kind::msg_type, 1},
      {"msg-type=4294967295", fault_kind::msg_type, 4294967295},
      {"operation", fault_kind::operation, 0},
      {"body-len=485", fault_kind::body_len, 485},
      {"frame-len=0", fault_kind::frame_len, 0},
      {"frame-len=513", fault_kind::frame_len, 513},
      {"garbage", fault_kind::garbage, 0},
      {"wrong-key", fault_kind::wrong_key, 0},
      {"close", fault_kind::close, 0},
      {"close-after-read", fault_kind::close_after_read, 0},
      {"half-length", fault_kind::half_length, 0},
      {"half-cipher", fault_kind::half_cipher, 0},
      {"silent=100", fault_kind::silent, 100},
      {"drip=0", fault_kind::drip, 0},
      {"reset", fault_kind::reset, 0},
      {"delay-accept=250", fault_kind::delay_accept, 250},
      {"delay-reply=3600000", fault_kind::delay_reply, 3600000},
      {"result=-1", fault_kind::result, -1},
      {"result=-2147483648", fault_kind::result, -2147483648LL},
      {"extra=4294967295", fault_kind::extra, 4294967295},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    fault f;
    std::string why;
    ASSERT_TRUE(gateway_sim::parse_fault(c.text, &f, &why)) << why;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(gateway_sim::fault_name(f), c.text);
  }
}

TEST(GatewaySimFault, RejectsMalformedNamesWithAReason) {
  // Several rows lie one step beyond a value accepted in the table above: 3600001 ms against
  // 3600000, and -2147483649 against -2147483648. Names match exactly, so a capital, an underscore
  // or a leading blank makes them unknown. A value must be digits alone, with a minus sign allowed
  // for result, and nothing may follow it.
  const struct {
    const char *text;
    const char *reason;  // part of the message
  } cases[] = {
      {"", "unknown"},
      {"bogus", "unknown"},
      {"None", "unknown"},
      {"msg_type=1", "unknown"},
      {" none", "unknown"},
      {"close=1", "takes no value"},
      {"version=", "takes no value"},
      {"drip", "needs a value"},
      {"msg-type", "needs a value"},
      {"drip=", "bad value"},
      {"drip=-1", "bad value"},
      {"drip=10ms", "bad value"},
      {"silent=3600001", "bad value"},
      {"frame-len=-1", "bad value"},
      {"body-len=4294967296", "bad value"},
      {"result=4294967296", "bad value"},
      {"result=-2147483649", "bad value"},
      {"extra=+1", "bad value"},
      {"extra=1 ", "bad value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // Starts from a recognisable value instead of the default, so that a parser which writes its
    // output before it finds the error is caught by the two checks at the end.
    fault f{fault_kind::drip, 77};
    std::string why;
    EXPECT_FALSE(gateway_sim::parse_fault(c.text, &f, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(f.kind, fault_kind::drip) << "left untouched";
    EXPECT_EQ(f.value, 77);
  }
}

TEST(GatewaySimFault, LoadsScriptsSkippingBlankLinesAndComments) {
  // The process id and the test name keep test processes that run at the same time out of each
  // other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sim_script_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.txt";
  const auto bad = dir / "bad.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load_script reads it. Of the seven lines three hold a fault; the others cover a
  // whole-line comment, an empty line, a line of blanks only and a commented-out fault. The kept
  // lines also carry surrounding blanks, a trailing comment and a CR before the newline.
  std::ofstream(good) << "# refuse the first, answer the second\n"
                         "close-after-read\n"
                         "\n"
                         "   \t\n"
                         "  none  \n"
                         "result=3   # a comment after a fault\r\n"
                         "#drip=5\n";
  std::ofstream(bad) << "none\n\n# fine so far\ndrip=fast\n";

  std::vector<fault> script;
  std::string why;
  ASSERT_TRUE(gateway_sim::load_script(good.string(), &script, &why)) << why;
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(gateway_sim::fault_name(script[0]), "close-after-read");
  EXPECT_EQ(gateway_sim::fault_name(script[1]), "none");
  EXPECT_EQ(gateway_sim::fault_name(script[2]), "result=3");

  EXPECT_FALSE(gateway_sim::load_script(bad.string(), &script, &why));
  EXPECT_NE(why.find("bad.txt:4:"), std::string::npos) << why;
  EXPECT_NE(why.find("drip=fast"), std::string::npos) << why;
  EXPECT_FALSE(gateway_sim::load_script((dir / "missing.txt").string(), &script, &why));
  EXPECT_NE(why.find("missing.txt"), std::string::npos) << why;
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Normal exchanges
// ---------------------------------------------------------------------------

TEST(GatewaySim, AnswersOneRequestFieldByField) {
  gateway_sim::config cfg;
  cfg.result = -7;
  cfg.extra = 0x01020304;
  cfg.body = text_bytes("netbar level 3");
  auto srv = start_sim(cfg);

  // Five seconds in the past, so the record can only match if it holds the client's timestamp and
  // not the simulator's own clock.
  const uint32_t ts = now_s() - 5;
  const received r =
      round_trip(srv->port(), sim_test::request_frame(9, ts, 42, ip("10.1.2.3"), KEY));
  EXPECT_EQ(r.end, stream_end::eof) << "closed after the reply";
  const auto reply = open_reply(r.data, KEY);
  ASSERT_TRUE(reply.ok) << reply.why;
  // 28 + 14 plaintext bytes give 56 bytes of cipher text.
  EXPECT_EQ(reply.announced, 56u);
  EXPECT_EQ(reply.head.version, MSG_VERSION);
  EXPECT_EQ(reply.head.msg_type, MSG_TYPE_REPLY);
  EXPECT_EQ(reply.head.extra, 0x01020304u);
  // The reply carries the simulator's own time, which can only be checked roughly. The conversion
  // to double comes before the subtraction, since unsigned values would wrap when the reply's
  // second is the smaller one.
  EXPECT_NEAR(static_cast<double>(reply.head.timestamp), static_cast<double>(now_s()), 60);
  EXPECT_EQ(reply.head.operation, 9u);
  // The header holds the result as an unsigned word: -7 travels as 0xFFFFFFF9 and the cast brings
  // it back.
  EXPECT_EQ(static_cast<int32_t>(reply.head.result), -7);
  EXPECT_EQ(reply.head.body_len, 14u);
  EXPECT_EQ(reply.body, text_bytes("netbar level 3"));

  srv->stop();
  const auto recs = srv->records();
  ASSERT_EQ(recs.size(), 1u);
  const auto &rec = recs[0];
  EXPECT_TRUE(rec.decoded) << rec.error;
  EXPECT_EQ(rec.error, "");
  EXPECT_EQ(rec.version, MSG_VERSION);
  EXPECT_EQ(rec.msg_type, MSG_TYPE_REQUEST);
  EXPECT_EQ(rec.extra, 0u);
  EXPECT_EQ(rec.timestamp, ts);
  EXPECT_EQ(rec.operation, 9u);
  EXPECT_EQ(rec.result, 0u);
  EXPECT_EQ(rec.body_len, 8u);
  EXPECT_EQ(rec.query_value, 42u);
  EXPECT_EQ(rec.client_ip_net, ip("10.1.2.3"));
  EXPECT_EQ(rec.fault_played, "none");
  // rfind with position 0 tests for a prefix. The client's port is chosen by the kernel, so only
  // the address part can be known.
  EXPECT_EQ(rec.peer.rfind("127.0.0.1:", 0), 0u) << rec.peer;
  EXPECT_EQ(srv->connections(), 1u);
}

TEST(GatewaySim, DecodesTheKnownRequestFrames) {
  const auto lines = dovi_test::read_vectors("request_frames.txt");
  ASSERT_GE(lines.size(), 10u);
  // A simulator has one key, so the vectors are grouped by their key column and each group gets a
  // server of its own. Lines keep their file order within a group and are sent one after the
  // other, which is what lets record i be compared with line i of the group further down.
  std::map<std::string, std::vector<dovi_test::vector_line>> by_key;
  for (const auto &v : lines) by_key[v.cols[0]].push_back(v);

  for (const auto &group : by_key) {
    const bytes key = from_hex(group.first);
    gateway_sim::config cfg;
    std::copy(key.begin(), key.end(), cfg.key.begin());
    auto srv = start_sim(cfg);
    for (const auto &v : group.second) {
      SCOPED_TRACE("request_frames.txt line " + std::to_string(v.line_no));
      const received r = round_trip(srv->port(), from_hex(v.cols[6]));
      const auto reply = open_reply(r.data, key.data());
      ASSERT_TRUE(reply.ok) << reply.why;
      // The operation column is read as signed and then cast, so a negative number in the vectors
      // becomes its two's complement word: -1 would be expected as 0xFFFFFFFF. The timestamp and
      // query columns are read as unsigned.
      EXPECT_EQ(reply.head.operation, static_cast<uint32_t>(std::stol(v.cols[1])));
    }
    srv->stop();
    const auto recs = srv->records();
    ASSERT_EQ(recs.size(), group.second.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      const auto &v = group.second[i];
      SCOPED_TRACE("request_frames.txt line " + std::to_string(v.line_no));
      EXPECT_TRUE(recs[i].decoded) << recs[i].error;
      EXPECT_EQ(recs[i].operation, static_cast<uint32_t>(std::stol(v.cols[1])));
      EXPECT_EQ(recs[i].timestamp, static_cast<uint32_t>(std::stoul(v.cols[2])));
      EXPECT_EQ(recs[i].query_value, static_cast<uint32_t>(std::stoul(v.cols[3])));
      // A text that is not an address travels as FF FF FF FF.
      EXPECT_EQ(recs[i].client_ip_net, inet_addr(v.cols[4].c_str()));
      EXPECT_EQ(recs[i].body_len, 8u);
    }
  }
}

// ---------------------------------------------------------------------------
// Faults on the wire
// ---------------------------------------------------------------------------

TEST(GatewaySim, PlaysEachFaultOnTheWire) {
  gateway_sim::config base;
  base.result = -7;
  base.extra = 0x01020304;
  base.body = text_bytes("fault table body");  // 28 + 16 bytes: 56 bytes of cipher text
  const uint32_t cipher_len = 56;

  // The reply an unfaulted exchange gives, as the starting point for each case, which then changes
  // only the field its fault touches. The 0 is the timestamp, which expect_reply does not compare.
  auto normal_head = [&] {
    return msg_head{MSG_VERSION, MSG_TYPE_REPLY, 0x01020304, 0, 9, static_cast<uint32_t>(-7), 16};
  };
  // An ASSERT inside a lambda leaves only the lambda. After a reply that cannot be opened, the
  // case loop therefore still stops the server, checks its record and goes on to the next fault.
  auto expect_reply = [&](const received &r, const msg_head &want) {
    const auto reply = open_reply(r.data, KEY);
    ASSERT_TRUE(reply.ok) << reply.why;
    EXPECT_EQ(reply.announced, cipher_len);
    EXPECT_EQ(reply.head.version, want.version);
    EXPECT_EQ(reply.head.msg_type, want.msg_type);
    EXPECT_EQ(reply.head.extra, want.extra);
    EXPECT_EQ(reply.head.operation, want.operation);
    EXPECT_EQ(reply.head.result, want.result);
    EXPECT_EQ(reply.head.body_len, want.body_len);
    EXPECT_EQ(reply.body, base.body) << "the configured body, whatever the header declares";
    EXPECT_EQ(r.end, stream_end::eof);
  };
  auto expect_nothing = [](const received &r, stream_end end) {
    EXPECT_TRUE(r.data.empty()) << r.data.size() << " bytes";
    EXPECT_EQ(r.end, end) << sim_test::end_name(r.end);
  };
  // A frame whose length prefix is right but whose cipher text is not ours.
  auto expect_undecryptable = [&](const received &r) {
    ASSERT_EQ(r.data.size(), 4 + cipher_len);
    EXPECT_EQ(sim_test::load_be32(r.data.data()), cipher_len);
    EXPECT_EQ(open_reply(r.data, KEY).why, "does not decrypt");
    EXPECT_EQ(r.end, stream_end::eof);
  };

  struct fault_case {
    std::string fault;
    std::function<void(const received &)> check;
    bool sends = true;  // false: the client sends nothing (close never reads)
  };
  const std::vector<fault_case> cases = {
      {"none", [&](const received &r) { expect_reply(r, normal_head()); }},
      {"version",
       [&](const received &r) {
         auto h = normal_head();
         h.version = 0x56583032;  // "VX02"
         expect_reply(r, h);
       }},
      {"msg-type=1",
       [&](const received &r) {
         auto h = normal_head();
         h.msg_type = 1;
         expect_reply(r, h);
       }},
      {"operation",
       [&](const received &r) {
         auto h = normal_head();
         // The request asks for operation 9, so a client that matches replies to requests by this
         // field must notice the difference.
         h.operation = 10;
         expect_reply(r, h);
       }},
      {"body-len=485",
       [&](const received &r) {
         auto h = normal_head();
         h.body_len = 485;
         expect_reply(r, h);
       }},
      {"result=-1",
       [&](const received &r) {
         auto h = normal_head();
         h.result = 0xFFFFFFFF;
         expect_reply(r, h);
       }},
      {"extra=4294967295",
       [&](const received &r) {
         auto h = normal_head();
         h.extra = 0xFFFFFFFF;
         expect_reply(r, h);
       }},
      {"frame-len=0",
       [&](const received &r) {
         EXPECT_EQ(r.data, (bytes{0, 0, 0, 0}));
         EXPECT_EQ(r.end, stream_end::eof);
       }},
      {"frame-len=16",
       [&](const received &r) {
         // An announcement shorter than the real 56 bytes is followed by exactly as many bytes as
         // it names, so the frame is well formed in length and wrong only in content.
         ASSERT_EQ(r.data.size(), 4u + 16u);
         EXPECT_EQ(sim_test::load_be32(r.data.data()), 16u);
         EXPECT_EQ(r.end, stream_end::eof);
       }},
      {"frame-len=513",
       [&](const received &r) {
         // The whole real cipher text follows the overlong announcement.
         ASSERT_EQ(r.data.size(), 4 + cipher_len);
         // 513 is 0x0201, so the prefix arrives as 0, 0, 2, 1. Writing 0 and 56 over the last two
         // bytes gives 0, 0, 0, 56, the true length; if the rest then opens as a normal reply, the
         // fault changed nothing but the announcement.
         EXPECT_EQ(sim_test::load_be32(r.data.data()), 513u);
         bytes fixed = r.data;
         fixed[2] = 0;
         fixed[3] = static_cast<uint8_t>(cipher_len);
         expect_reply(received{fixed, 1, r.end, r.elapsed}, normal_head());
       }},
      {"garbage", expect_undecryptable},
      {"wrong-key", expect_undecryptable},
      {"close", [&](const received &r) { expect_nothing(r, stream_end::eof); }, false},
      {"close-after-read", [&](const received &r) { expect_nothing(r, stream_end::eof); }},
      {"reset", [&](const received &r) { expect_nothing(r, stream_end::reset); }},
      {"half-length",
       [&](const received &r) {
         EXPECT_EQ(r.data, (bytes{0, 0}));
         EXPECT_EQ(r.end, stream_end::eof);
       }},
      {"half-cipher",
       [&](const received &r) {
         ASSERT_EQ(r.data.size(), 4 + cipher_len / 2);
         EXPECT_EQ(sim_test::load_be32(r.data.data()), cipher_len);
         EXPECT_EQ(r.end, stream_end::eof);
       }},
      {"silent=300",
       [&](const received &r) {
         expect_nothing(r, stream_end::eof);
         EXPECT_GE(r.elapsed.count(), 300);
       }},
      {"drip=5",
       [&](const received &r) {
         expect_reply(r, normal_head());
         // 60 bytes, 5 ms apart: the reader sees them arrive piecemeal.
         EXPECT_GE(r.chunks, 10);
         // 4 prefix bytes and 56 of cipher text have 59 gaps between them, so at least 295 ms must
         // pass. The chunk count is held to 10 and not 60, because TCP may hand several bytes to
         // one read.
         EXPECT_GE(r.elapsed.count(), 59 * 5);
       }},
      {"delay-accept=300",
       [&](const received &r) {
         expect_reply(r, normal_head());
         EXPECT_GE(r.elapsed.count(), 300);
       }},
      {"delay-reply=300",
       [&](const received &r) {
         expect_reply(r, normal_head());
         EXPECT_GE(r.elapsed.count(), 300);
       }},
  };

  // Each fault gets a fresh server with the fault as its default, so exactly one record is
  // expected and no earlier case can influence it.
  for (const auto &c : cases) {
    SCOPED_TRACE("fault " + c.fault);
    gateway_sim::config cfg = base;
    std::string why;
    ASSERT_TRUE(gateway_sim::parse_fault(c.fault, &cfg.default_fault, &why)) << why;
    auto srv = start_sim(cfg);
    raw_conn conn(srv->port());
    ASSERT_TRUE(conn.connected());
    // With close the simulator never reads. Closing a socket that still holds unread bytes makes
    // TCP send a reset, so a request sent here could turn the expected end of stream into one.
    if (c.sends) {
      ASSERT_TRUE(conn.send_all(sim_test::request_frame(9, now_s(), 1, ip("10.0.0.1"), KEY)));
    }
    c.check(conn.read_to_end());
    srv->stop();
    const auto recs = srv->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fault_played, c.fault);
    // Being decoded depends on the request having been read, not on a reply having been sent:
    // close-after-read and reset leave a decoded record too.
    EXPECT_EQ(recs[0].decoded, c.sends);
  }
}

TEST(GatewaySim, ClosesWithoutAnswerOnRequestsItCannotRead) {
  // The declared body_len and the number of body bytes really present are separate arguments, so
  // that a header can contradict its own plaintext, as in the row that declares 8 bytes and
  // carries 4.
  auto header = [](uint32_t version, uint32_t msg_type, uint32_t body_len, size_t body_bytes) {
    bytes plain(MSG_HEAD_LEN + body_bytes, 0x11);
    msg_write_head(msg_head{version, msg_type, 0, 0, 5, 0, body_len}, plain.data());
    return plain;
  };
  // A big-endian length of 48, then 48 bytes from a fixed formula, so each run sends the same
  // noise.
  bytes noise(4 + 48);
  noise[3] = 48;
  for (size_t i = 4; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  {
    bytes plain(64);
    int32_t len = 64;
    // Shows first that these bytes really fail to decrypt under KEY, where msg_decrypt returns 0.
    // If they happened to decrypt, the row using them would be testing another refusal.
    ASSERT_EQ(msg_decrypt(noise.data() + 4, 48, KEY, plain.data(), &len), 0) << "bad fixture";
  }
  uint8_t other_key[16] = {1, 2, 3};

  const struct {
    const char *name;
    bytes request;
    bool half_close;  // shut down the sending side after the bytes
    const char *reason;
  } cases[] = {
      {"announces 513 bytes", {0, 0, 2, 1}, false, "513"},
      {"cipher text of noise", noise, false, "cannot be decrypted"},
      {"another key", sim_test::request_frame(5, 0, 1, 1, other_key), false, "cannot be decrypted"},
      {"empty cipher text", {0, 0, 0, 0}, false, "cannot be decrypted"},
      {"plaintext shorter than a header", sim_test::seal_frame(bytes(20), KEY), false, "shorter"},
      {"version VX02", sim_test::seal_frame(header(0x56583032, 1, 8, 8), KEY), false, "VX02"},
      {"msg_type 2", sim_test::request_frame(5, 0, 1, 1, KEY, MSG_TYPE_REPLY), false, "msg_type 2"},
      {"body_len 8 over 4 bytes", sim_test::seal_frame(header(MSG_VERSION, 1, 8, 4), KEY), false,
       "body_len 8"},
      {"cut short", {0, 0, 0, 48, 1, 2, 3}, true, "cut short"},
      {"nothing at all", {}, true, "before a request"},
  };
  gateway_sim::config cfg;
  auto srv = start_sim(cfg);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    raw_conn conn(srv->port());
    ASSERT_TRUE(conn.send_all(c.request));
    // The two rows that end early give the simulator no reason to refuse yet: it has 3 of 48
    // announced bytes, or none, and would go on waiting. Only the end of the stream settles them.
    // The row announcing 513 needs no such help, as its four prefix bytes are enough for a
    // refusal.
    if (c.half_close) conn.shutdown_write();
    const received r = conn.read_to_end();
    EXPECT_TRUE(r.data.empty()) << r.data.size() << " bytes";
    EXPECT_EQ(r.end, stream_end::eof) << sim_test::end_name(r.end);
  }
  srv->stop();
  const auto recs = srv->records();
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(recs[i].decoded);
    EXPECT_NE(recs[i].error.find(cases[i].reason), std::string::npos) << recs[i].error;
  }
  // A header that was read is recorded even when it is refused.
  EXPECT_EQ(recs[6].operation, 5u);
  // Index 6 is the "msg_type 2" row of the table, so a row inserted above it shifts this check.
  EXPECT_EQ(recs[6].msg_type, MSG_TYPE_REPLY);
}

TEST(GatewaySim, ConsumesTheScriptInAcceptOrderThenTheDefault) {
  gateway_sim::config cfg;
  cfg.result = 1;
  cfg.extra = 2;
  for (const char *f : {"close-after-read", "none", "result=3"}) {
    fault parsed;
    ASSERT_TRUE(gateway_sim::parse_fault(f, &parsed, nullptr));
    cfg.script.push_back(parsed);
  }
  ASSERT_TRUE(gateway_sim::parse_fault("extra=9", &cfg.default_fault, nullptr));
  auto srv = start_sim(cfg);

  std::vector<received> got;
  // The operation number is also the connection's number, which later shows that both replies and
  // records follow the order of the connections.
  for (uint32_t op = 1; op <= 5; ++op) {
    got.push_back(round_trip(srv->port(), sim_test::request_frame(op, 0, op, 0, KEY)));
  }
  EXPECT_TRUE(got[0].data.empty()) << "the first is refused";
  // Starts at the second connection, as the first gets no reply. "none" gives the configured 1 and
  // 2, "result=3" replaces only the result, and once the script is used up the default "extra=9"
  // replaces only the extra word for both remaining connections.
  const struct {
    int32_t result;
    uint32_t extra;
  } want[] = {{1, 2}, {3, 2}, {1, 9}, {1, 9}};
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    const auto reply = open_reply(got[i].data, KEY);
    ASSERT_TRUE(reply.ok) << reply.why;
    EXPECT_EQ(reply.head.operation, i + 1);
    EXPECT_EQ(static_cast<int32_t>(reply.head.result), want[i - 1].result);
    EXPECT_EQ(reply.head.extra, want[i - 1].extra);
  }
  srv->stop();
  const auto recs = srv->records();
  ASSERT_EQ(recs.size(), 5u);
  const char *played[] = {"close-after-read", "none", "result=3", "extra=9", "extra=9"};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].fault_played, played[i]);
    EXPECT_EQ(recs[i].operation, i + 1) << "records in accept order";
  }
}

// ---------------------------------------------------------------------------
// Stopping, concurrency, the listener
// ---------------------------------------------------------------------------

// Thread counts from 4 on give every thread an acceptor of its own on the
// listening socket; below, one accept chain feeds them all.
const int THREAD_COUNTS[] = {2, 8};

TEST(GatewaySim, StopsByItselfAfterMaxRequests) {
  for (int threads : THREAD_COUNTS) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    gateway_sim::config cfg;
    cfg.max_requests = 2;
    cfg.threads = threads;
    auto srv = start_sim(cfg);
    const uint16_t port = srv->port();
    for (uint32_t op = 1; op <= 2; ++op) {
      EXPECT_TRUE(
          open_reply(round_trip(port, sim_test::request_frame(op, 0, 0, 0, KEY)).data, KEY).ok);
    }
    EXPECT_TRUE(stops_by_itself_within(*srv, std::chrono::seconds(10)));
    EXPECT_EQ(srv->connections(), 2u);
    raw_conn late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.error(), ECONNREFUSED);
  }
}

TEST(GatewaySim, StopsByItselfAfterItsDuration) {
  gateway_sim::config cfg;
  cfg.duration_s = 0.3;
  auto srv = start_sim(cfg);
  const uint16_t port = srv->port();
  // A connection in the middle of its silence does not hold the stop up.
  ASSERT_TRUE(gateway_sim::parse_fault("silent=60000", &cfg.default_fault, nullptr));
  // The same configuration is used again, so this server also has a duration of 0.3 s, while its
  // session would stay silent for 60 s. Stopping within 10 s is possible only if the session is
  // cut off.
  auto silent = start_sim(cfg);
  raw_conn held(silent->port());
  ASSERT_TRUE(held.send_all(sim_test::request_frame(1, 0, 0, 0, KEY)));

  EXPECT_TRUE(stops_by_itself_within(*srv, std::chrono::seconds(10)));
  EXPECT_TRUE(stops_by_itself_within(*silent, std::chrono::seconds(10)));
  // An end of stream and a reset both show that the simulator let go of the connection; only a
  // time-out would mean it was still held.
  EXPECT_NE(held.read_to_end().end, stream_end::timeout);
  EXPECT_FALSE(raw_conn(port).connected());
}

TEST(GatewaySim, StopClosesTheListenerAndEveryOpenConnection) {
  gateway_sim::config cfg;
  ASSERT_TRUE(gateway_sim::parse_fault("delay-reply=60000", &cfg.default_fault, nullptr));
  auto srv = start_sim(cfg);
  const uint16_t port = srv->port();
  // The two connections cover two states that stop() must end: a has been read and waits for its
  // delayed reply, b is still waited on for its first byte.
  raw_conn a(port), b(port);
  ASSERT_TRUE(a.send_all(sim_test::request_frame(1, 0, 0, 0, KEY)));
  ASSERT_TRUE(b.connected());  // b never sends: its read is still pending
  // Bounded wait until the simulator holds both connections.
  for (int i = 0; i < 500 && (srv->records().size() < 2 || !srv->records()[0].decoded); ++i) {
    // At most 500 rounds of 10 ms, so 5 s. A record exists before its request has been read, so
    // the count alone is not enough; the loop also waits until the first record, that of a, is
    // decoded.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(srv->records().size(), 2u);

  srv->stop();
  for (raw_conn *c : {&a, &b}) {
    const received r = c->read_to_end();
    EXPECT_TRUE(r.data.empty());
    EXPECT_NE(r.end, stream_end::timeout) << "closed by stop()";
  }
  EXPECT_FALSE(raw_conn(port).connected());
  srv->stop();  // idempotent
  srv->wait();  // returns at once
}

TEST(GatewaySim, HoldsManyDelayedRepliesAtOnce) {
  // More connections than the library's registry has slots, each waiting
  // half a second: only timers, never a sleeping pool thread, can answer them
  // all together (two sleeping threads would need 50 s).
  constexpr int CONNS = 200;
  for (int threads : THREAD_COUNTS) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    gateway_sim::config cfg;
    cfg.threads = threads;
    ASSERT_TRUE(gateway_sim::parse_fault("delay-reply=500", &cfg.default_fault, nullptr));
    // Taken before the server exists, so the count at the end is comparable only after both the
    // clients and the server have been destroyed.
    const size_t fds_before = open_descriptors();
    auto srv = start_sim(cfg);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<raw_conn>> conns;
    // All requests go out before the first reply is read. Reading inside this loop would run the
    // delays one after the other, 200 times 0.5 s, whatever the simulator does.
    for (int i = 0; i < CONNS; ++i) {
      conns.push_back(std::make_unique<raw_conn>(srv->port(), 30));
      ASSERT_TRUE(
          conns.back()->send_all(sim_test::request_frame(static_cast<uint32_t>(i), 0, 0, 0, KEY)));
    }
    for (int i = 0; i < CONNS; ++i) {
      const auto reply = open_reply(conns[static_cast<size_t>(i)]->read_to_end().data, KEY);
      ASSERT_TRUE(reply.ok) << "connection " << i << ": " << reply.why;
      EXPECT_EQ(reply.head.operation, static_cast<uint32_t>(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(srv->connections(), static_cast<uint64_t>(CONNS));
    srv->stop();
    const auto recs = srv->records();
    ASSERT_EQ(recs.size(), static_cast<size_t>(CONNS));
    for (const auto &rec : recs) EXPECT_TRUE(rec.decoded) << "every slot filled";
    conns.clear();
    srv.reset();
    EXPECT_EQ(open_descriptors(), fds_before) << "the simulator leaves no descriptor behind";
  }
}

TEST(GatewaySim, RefusesToStartOnAPortInUse) {
  auto first = start_sim(gateway_sim::config{});
  gateway_sim::config cfg;
  // This server is built directly, because start_sim would set the port back to 0 and treat a
  // failed start as a test failure.
  cfg.port = first->port();
  gateway_sim::server second(cfg);
  std::string why;
  EXPECT_FALSE(second.start(&why));
  const std::string where = "127.0.0.1:" + std::to_string(first->port());
  EXPECT_NE(why.find("cannot listen on " + where), std::string::npos) << why;
  EXPECT_NE(why.find("in use"), std::string::npos) << why;
  second.wait();  // never started: returns at once

  gateway_sim::config bad;
  bad.address = "not-an-address";
  gateway_sim::server third(bad);
  EXPECT_FALSE(third.start(&why));
  EXPECT_NE(why.find("not-an-address"), std::string::npos) << why;
}

// The soak's needs: echo bodies that tie a reply to its request, a fault
// changed while running, and a waiting session that ends when its client
// gives up rather than when its wait is over.
TEST(GatewaySim, EchoesAndTakesAFaultWhileRunning) {
  gateway_sim::config cfg;
  cfg.echo = true;
  auto srv = start_sim(cfg);

  const received r =
      round_trip(srv->port(), sim_test::request_frame(9, now_s(), 0xA1B2C3D4, ip("10.1.2.3"), KEY));
  const auto reply = open_reply(r.data, KEY);
  ASSERT_TRUE(reply.ok) << reply.why;
  EXPECT_EQ(reply.head.body_len, gateway_sim::ECHO_BODY_LEN);
  // Twelve bytes, three words in network order: operation 9, query value 0xA1B2C3D4 and the client
  // address 10.1.2.3.
  EXPECT_EQ(reply.body, (bytes{0, 0, 0, 9, 0xA1, 0xB2, 0xC3, 0xD4, 10, 1, 2, 3}));

  srv->set_fault(fault{fault_kind::close_after_read, 0});
  EXPECT_TRUE(round_trip(srv->port(), sim_test::request_frame(1, now_s(), 1, ip("10.0.0.1"), KEY))
                  .data.empty());

  // The 60 s wait is far longer than the two polls below, each at most 200 times 10 ms. A count
  // that falls back to 0 is therefore due to the client leaving the inner block and closing its
  // socket, not to the silence running out.
  srv->set_fault(fault{fault_kind::silent, 60000});
  {
    raw_conn c(srv->port());
    ASSERT_TRUE(c.send_all(sim_test::request_frame(1, now_s(), 1, ip("10.0.0.1"), KEY)));
    for (int i = 0; i < 200 && srv->open_connections() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(srv->open_connections(), 1u) << "the silent session holds its connection";
  }
  for (int i = 0; i < 200 && srv->open_connections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv->open_connections(), 0u) << "the client's close ends the silent session";

  srv->set_fault(fault{});
  EXPECT_TRUE(
      open_reply(
          round_trip(srv->port(), sim_test::request_frame(2, now_s(), 2, ip("10.0.0.2"), KEY)).data,
          KEY)
          .ok);
}

TEST(GatewaySim, StopsAcceptingSoThatAttemptsGoUnansweredAndComesBack) {
  // One count on each side of the limit of 4 from which every thread has its own acceptor, since
  // turning accepting off has to work for both arrangements.
  for (int threads : {2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    gateway_sim::config cfg;
    cfg.threads = threads;
    auto srv = start_sim(cfg);
    std::string why;
    ASSERT_TRUE(srv->set_accepting(false, &why)) << why;
    {
      // The block ends this attempt before accepting resumes. Left open, its handshake could still
      // complete and add a connection without a request, which would fail the check that every
      // record is decoded.
      raw_conn c(srv->port(), 1);
      EXPECT_FALSE(c.connected()) << "the handshake of an attempt must not complete";
      // Both codes mean that the attempt was still pending when it was given up. A closed listener
      // would answer with ECONNREFUSED instead, which is a different failure for a client to
      // handle.
      EXPECT_TRUE(c.error() == EINPROGRESS || c.error() == EAGAIN) << std::strerror(c.error());
    }
    ASSERT_TRUE(srv->set_accepting(true, &why)) << why;
    const auto reply = open_reply(
        round_trip(srv->port(), sim_test::request_frame(3, now_s(), 3, ip("10.0.0.3"), KEY)).data,
        KEY);
    EXPECT_TRUE(reply.ok) << reply.why;
    srv->stop();
    for (const auto &rec : srv->records()) {
      EXPECT_TRUE(rec.decoded) << "the queue's fillers are not served: " << rec.error;
    }
  }
}
