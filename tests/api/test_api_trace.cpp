// SPDX-License-Identifier: MIT
// The trace (DOVIRA_TRACE): what a call writes, event by event, through the
// real shared library against the simulator.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

using fields = std::map<std::string, std::string>;

// Parses one logfmt line: key=value pairs separated by single spaces, a
// value either bare or double-quoted with backslash escapes. False for a
// line that is not whole.
bool parse_logfmt(const std::string &line, fields *out) {
  // The map is emptied first, so nothing of an earlier line survives. On false it may hold the
  // pairs read before the fault, so a caller must look at the result before trusting the fields.
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    const size_t eq = line.find('=', i);
    // A key ends at the next '='. No '=' left, or one standing right at i (an empty key), makes
    // the line unwhole.
    if (eq == std::string::npos || eq == i) return false;
    const std::string key = line.substr(i, eq - i);
    // A space inside the key gives away a doubled separator or stray text: in "a=1  b=2" the
    // second key is read as " b" and refused. A key that occurs twice is refused too, since the
    // map could keep just one of its values.
    if (key.find(' ') != std::string::npos || out->count(key) != 0) return false;
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        // The line ended before the closing quote, as in a="open, so it was cut.
        if (i >= line.size()) return false;
        const char c = line[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= line.size()) return false;
          const char e = line[i++];
          value += e == 'n' ? '\n' : e;
        } else {
          value += c;
        }
      }
    } else {
      // A bare value runs to the next space or the end of the line. It may be empty: for "c= d=1"
      // the space is found at i itself, and c becomes "".
      const size_t end = line.find(' ', i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      // A quote or '=' in a bare value means the writer should have quoted it; a=x=y is refused
      // here.
      if (value.find('"') != std::string::npos || value.find('=') != std::string::npos) {
        return false;
      }
      i = end == std::string::npos ? line.size() : end;
    }
    (*out)[key] = value;
    if (i < line.size()) {
      // After a value there must be one space with something behind it. This refuses a trailing
      // space, and also text that follows a closing quote directly.
      if (line[i] != ' ' || i + 1 == line.size()) return false;
      ++i;
    }
  }
  // An empty line has no pair and so does not count as whole.
  return !out->empty();
}

// A file that cannot be opened reads as an empty string, so a missing trace looks the same as one
// with no lines.
std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A port as the configuration file takes it: from 32768 on only negative.
std::string conf_port(uint16_t port) {
  // The value is the port as a signed 16-bit number: 32767 stays as it is, 40000 becomes 40000 -
  // 65536 = -25536.
  return std::to_string(port > 32767 ? static_cast<int>(port) - 65536 : port);
}

// Gives a peer's address in the form of the trace's addr field, for comparing with it directly.
std::string addr_of(const test_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

// Points DOVIRA_TRACE at a file in a directory of its own before the test body calls load(),
// because the library takes its settings at load. With the directory separate from conf_dir_, a
// test can also check that nothing at all was written there.
class trace_test : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    trace_path_ = trace_dir_.path() / "trace.log";
    set_env("DOVIRA_TRACE", trace_path_.string().c_str());
  }
  void TearDown() override {
    e2e_test::TearDown();
    // The environment belongs to the whole process, so the variable is removed here rather than
    // left to point into this test's temporary directory.
    unset_env("DOVIRA_TRACE");
  }

  // Every line of the trace so far, each parsed; a line that does not parse
  // fails the test.
  std::vector<fields> lines() {
    // The file is read afresh on every call, so a result is a snapshot: lines written later need
    // another call of lines() or events().
    std::vector<fields> out;
    const std::string text = read_file(trace_path_);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut";
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      // With no newline left, nl is npos and nl - start is larger than what remains; substr then
      // stops at the end of the text.
      const std::string line = text.substr(start, nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      fields f;
      EXPECT_TRUE(parse_logfmt(line, &f)) << "not a whole logfmt line: " << line;
      for (const char *key : {"time", "tid", "call", "event"}) {
        EXPECT_EQ(f.count(key), 1u) << key << " missing: " << line;
      }
      // The EXPECTs above do not return, so a line that failed to parse is still added, with
      // whatever fields were read.
      out.push_back(f);
    }
    return out;
  }

  // The lines of one event, in order.
  std::vector<fields> events(const std::string &event) {
    std::vector<fields> out;
    // The reference is not const because operator[] on a map inserts a missing key. A missing
    // field therefore reads as "", and a test that must tell missing from empty has to use
    // count().
    for (auto &f : lines()) {
      if (f["event"] == event) out.push_back(f);
    }
    return out;
  }

  temp_dir trace_dir_;
  std::filesystem::path trace_path_;
};

}  // namespace

TEST(trace_format, LogfmtParserOfTheseTests) {
  fields f;
  // After C++ unescaping, d is written "q\"=\\": a quoted value may hold an escaped quote, an '='
  // and a backslash, and comes out as q"=\.
  EXPECT_TRUE(parse_logfmt("a=1 b=\"x y\" c= d=\"q\\\"=\\\\\"", &f));
  EXPECT_EQ(f["b"], "x y");
  EXPECT_EQ(f["c"], "");
  EXPECT_EQ(f["d"], "q\"=\\");
  EXPECT_FALSE(parse_logfmt("a=1  b=2", &f));
  EXPECT_FALSE(parse_logfmt("a=\"open", &f));
  EXPECT_FALSE(parse_logfmt("a=x=y", &f));
}

TEST_F(trace_test, AStaggeredAttemptOvertakenByALaterOneIsNamedSo) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  // The silent server's attempt is still open after 100 ms, when the backup's is started beside
  // it. The 3 s time-out is long enough that the silent attempt cannot end by itself first.
  set_env("DOVIRA_CONNECT_STAGGER_MS", "100");
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");  // without a hedge, one unanswered attempt marks
  unanswering_listener silent;
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n127.0.0.1 " + conf_port(silent.peer.port()) + "\n" +
                                      backup + " 5692\n");
  start_sim_at(backup, gateway_sim::config{});
  load();
  const call_result r = call_ext(7, 42, "10.1.2.3");
  ASSERT_EQ(r.rc, 0) << r.err << "\n" << read_file(trace_path_);
  // Without this flag the loop would pass when the trace held no attempt on the silent server at
  // all.
  bool seen = false;
  for (auto &a : events("connect")) {
    if (a["addr"] != addr_of(silent.peer)) continue;
    seen = true;
    EXPECT_EQ(a["outcome"], "overtaken");
    EXPECT_EQ(a["marked"], "1");
    EXPECT_EQ(a.count("closed"), 0u) << "the outcome says it";
    // us counts microseconds, so the bound is 1 s, well under the 3 s time-out the attempt would
    // otherwise have used up.
    EXPECT_LT(std::stoll(a["us"]), 1000000) << "given up when the backup connected";
  }
  EXPECT_TRUE(seen) << read_file(trace_path_);
}

// A hedge is named, the attempts it made are marked as the second ones, and
// a marked gateway whose delay has passed is tried as a probe, beside the
// backup, by one call; the next keeps it last again.
TEST_F(trace_test, HedgeAndProbeAreNamed) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  set_env("DOVIRA_CONNECT_HEDGE_MS", "50");
  set_env("DOVIRA_RETRY_DELAY", "1");
  // The silent listener takes the gateway's own address, so slot 0 leaves connects unanswered
  // instead of refusing them, and the hedge has time to start.
  unanswering_listener silent(gateway_, GATEWAY_PORT_NUMBER);
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
  start_sim_at(backup, gateway_sim::config{});
  load();
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0) << read_file(trace_path_);
  const std::string gw = gateway_ + ":5692";
  std::vector<fields> hedges = events("hedge");
  ASSERT_EQ(hedges.size(), 1u) << read_file(trace_path_);
  EXPECT_EQ(hedges[0]["addr"], gw);
  // The 50 ms set above, in microseconds.
  EXPECT_EQ(hedges[0]["after_us"], "50000");
  int gateway_attempts = 0;
  for (auto &a : events("connect")) {
    if (a["addr"] != gw) continue;
    ++gateway_attempts;
    EXPECT_EQ(a["outcome"], "overtaken");
    // The gateway has two connect lines, and the one with a hedge field is the second attempt. The
    // mark is checked on the first attempt's line.
    if (a.count("hedge") == 0) {
      EXPECT_EQ(a["marked"], "1") << "both SYNs went unanswered";
      EXPECT_EQ(a["mark"], "no_connect");
    }
  }
  EXPECT_EQ(gateway_attempts, 2);

  // Lets the 1 s retry delay run out, so that the second call may probe the marked gateway. The
  // third call follows at once, inside the newly armed delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0);
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0);
  // Calls are numbered from 1 within a load, so "2" is the probing call and "3" the one after it.
  std::map<std::string, std::vector<fields>> by_call;
  for (auto &f : lines()) by_call[f["call"]].push_back(f);
  bool probed = false;
  for (auto &f : by_call["2"]) {
    EXPECT_NE(f["event"], "defer");
    if (f["event"] == "connect" && f["addr"] == gw) probed = f["probe"] == "1";
  }
  EXPECT_TRUE(probed) << read_file(trace_path_);
  bool deferred = false;
  for (auto &f : by_call["3"]) deferred = deferred || (f["event"] == "defer" && f["addr"] == gw);
  EXPECT_TRUE(deferred) << "a probe without a verdict arms the mark again";
}

// A probe that the backup overtook is kept open while the backup's exchange
// runs: a gateway that answers meanwhile has its mark cleared, without the
// call waiting for it.
TEST_F(trace_test, OvertakenProbeGivesItsVerdictDuringTheExchange) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  set_env("DOVIRA_RETRY_DELAY", "1");
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
  gateway_sim::config cfg;
  // The first entry serves the first call's exchange, the second the probing call's. The 1.8 s
  // delay outlasts TCP's repeat of the SYN after about a second, yet stays under the 3 s time-out,
  // so the backup still serves the call.
  cfg.script = {fault_of("none"), fault_of("delay-reply=1800")};
  start_sim_at(backup, cfg);
  load();
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0);  // nothing listens on the gateway: refused
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    // The probe's first SYN is dropped; the one TCP sends again after a
    // second, while the backup delays its reply, is answered.
    late_listener gateway(gateway_, GATEWAY_PORT_NUMBER, 500);
    ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0);
  }
  const std::string gw = gateway_ + ":5692";
  std::vector<fields> probes;
  for (auto &f : events("connect")) {
    if (f["addr"] == gw && f["probe"] == "1") probes.push_back(f);
  }
  ASSERT_EQ(probes.size(), 1u) << read_file(trace_path_);
  EXPECT_EQ(probes[0]["outcome"], "connected");
  EXPECT_EQ(probes[0]["closed"], "another server served the call") << read_file(trace_path_);
  // The mark is cleared: the next call tries the gateway first again (it
  // refuses now, as nothing listens there any more).
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 0);
  std::vector<fields> third;
  for (auto &f : lines()) {
    if (f["call"] == "3" && (f["event"] == "connect" || f["event"] == "defer")) third.push_back(f);
  }
  ASSERT_FALSE(third.empty());
  // For a gateway still marked, a defer line would come before any connect line, so a connect line
  // in first place shows that the mark is gone.
  EXPECT_EQ(third[0]["event"], "connect");
  EXPECT_EQ(third[0]["addr"], gw);
}

TEST_F(trace_test, FailoverPastASilentServerShowsEachAttempt) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  // With hedging off the silent server gets a single attempt, which keeps the connect lines at
  // three: refused, timeout, connected.
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");
  unanswering_listener silent;
  const std::string backup = unique_loopback("backup");
  // Slot 0 of the file is replaced by the gateway, where nothing listens.
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n127.0.0.1 " + conf_port(silent.peer.port()) + "\n" +
                                      backup + " 5692\n");
  gateway_sim::config cfg;
  cfg.result = 55;
  start_sim_at(backup, cfg);
  load();
  const call_result r = call_ext(7, 42, "10.1.2.3");
  ASSERT_EQ(r.rc, 55) << r.err << "\n" << read_file(trace_path_);

  const std::vector<fields> load_lines = events("load");
  ASSERT_EQ(load_lines.size(), 1u);
  // A copy, because operator[] cannot be used on the const vector's element.
  fields ld = load_lines[0];
  EXPECT_EQ(ld["gateway"], gateway_);
  EXPECT_EQ(ld["timeout"], "1");
  EXPECT_EQ(ld["conf_result"], "read");
  // Slot 0 counts although the gateway replaces its address: gateway, silent server and backup
  // make 3.
  EXPECT_EQ(ld["servers"], "3");
  EXPECT_EQ(ld["key"], "builtin");
  EXPECT_EQ(ld["retry_delay"], "10");
  EXPECT_EQ(ld["stagger_ms"], "0");

  std::vector<fields> attempts = events("connect");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["pos"], "0");
  EXPECT_EQ(attempts[0]["addr"], gateway_ + ":5692");
  EXPECT_EQ(attempts[0]["outcome"], "refused");
  EXPECT_EQ(attempts[0]["mark"], "refused");
  EXPECT_EQ(attempts[1]["pos"], "1");
  EXPECT_EQ(attempts[1]["addr"], addr_of(silent.peer));
  EXPECT_EQ(attempts[1]["outcome"], "timeout");
  EXPECT_EQ(attempts[1]["marked"], "1") << "recorded as not answering";
  EXPECT_EQ(attempts[1]["mark"], "no_connect");
  // The bound lies a tenth below the 1 s time-out to leave room for timer and clock granularity.
  EXPECT_GE(std::stoll(attempts[1]["us"]), 900000) << "one full wait of the 1 s time-out";
  EXPECT_EQ(attempts[2]["addr"], backup + ":5692");
  EXPECT_EQ(attempts[2]["outcome"], "connected");

  std::vector<fields> done = events("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["code"], "55");
  EXPECT_EQ(done[0]["text"], "");
  // The time of the whole call includes the wait on the silent server, so it cannot be the shorter
  // of the two.
  EXPECT_GE(std::stoll(done[0]["us"]), std::stoll(attempts[1]["us"]));
  for (auto &f : lines()) {
    if (f["event"] != "load") {
      EXPECT_EQ(f["call"], "1") << f["event"];
    }
  }

  // The next call passes the refusing and the silent server to the back, in
  // slot order, and says so.
  ASSERT_EQ(call_ext(7, 42, "10.1.2.3").rc, 55);
  std::vector<fields> second;
  for (auto &f : lines()) {
    if (f["call"] == "2") second.push_back(f);
  }
  // This has to be an ASSERT: the checks below index up to second[3] and would run past the end of
  // a shorter vector.
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[1]["event"], "lookup");
  EXPECT_EQ(second[2]["event"], "defer");
  EXPECT_EQ(second[2]["addr"], gateway_ + ":5692");
  EXPECT_EQ(second[3]["event"], "defer");
  EXPECT_EQ(second[3]["addr"], addr_of(silent.peer));
  attempts.clear();
  for (auto &f : second) {
    if (f["event"] == "connect") attempts.push_back(f);
  }
  ASSERT_EQ(attempts.size(), 1u) << "the backup answers before either's turn";
  EXPECT_EQ(attempts[0]["addr"], backup + ":5692");
  EXPECT_EQ(attempts[0]["outcome"], "connected");
}

TEST_F(trace_test, AcceptedAndRejectedReplies) {
  // code is what the call returns for a rejected reply. For the accepted one it is 0, and the call
  // returns the reply's own result instead, 12 here.
  struct reply_case {
    const char *fault;
    int32_t code;
    const char *verdict;
    bool header;  // the reply's header was decrypted and is shown
  };
  const reply_case cases[] = {
      {"none", 0, "accepted", true},
      {"operation", 3, "bad_operation", true},
      {"msg-type=3", 2, "bad_msg_type", true},
      {"wrong-key", 1, "undecryptable", false},
  };
  gateway_sim::config cfg;
  cfg.extra = 77;
  cfg.result = 12;
  // One script entry per case, and one call per case made in turn below, so index i picks the same
  // case in replies, done, starts and results. Calls made in parallel would break that pairing.
  for (const auto &c : cases) cfg.script.push_back(fault_of(c.fault));
  start_sim(cfg);
  load();
  std::vector<call_result> results;
  for (size_t i = 0; i < std::size(cases); ++i) results.push_back(call_ext(7, 42, "10.1.2.3"));

  const std::vector<fields> replies = events("reply");
  const std::vector<fields> done = events("done");
  const std::vector<fields> starts = events("start");
  ASSERT_EQ(replies.size(), std::size(cases));
  ASSERT_EQ(done.size(), std::size(cases));
  ASSERT_EQ(starts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const reply_case &c = cases[i];
    SCOPED_TRACE(c.fault);
    fields rep = replies[i], fin = done[i], st = starts[i];
    EXPECT_EQ(st["op"], "7");
    EXPECT_EQ(st["value"], "42");
    EXPECT_EQ(st["client"], "10.1.2.3");
    EXPECT_EQ(st["form"], "ext");
    EXPECT_EQ(rep["verdict"], c.verdict);
    // count() is used because reading rep["extra"] would give "" for a missing field and also add
    // it to the map.
    EXPECT_EQ(rep.count("extra"), c.header ? 1u : 0u);
    if (c.header) {
      EXPECT_EQ(rep["extra"], "77");
      EXPECT_EQ(rep["body_len"], std::to_string(cfg.body.size()));
    }
    if (c.code == 0) {
      EXPECT_EQ(rep["version"], "0x56583031");
      EXPECT_EQ(rep["operation"], "7");
      EXPECT_EQ(rep["result"], "12");
      EXPECT_EQ(fin["code"], "12");
    } else {
      EXPECT_EQ(fin["code"], std::to_string(c.code));
    }
    EXPECT_EQ(fin["text"], results[i].err) << "done carries the host's error text";
    EXPECT_EQ(fin["call"], rep["call"]);
  }
  // Every request line of a call also shows its send and both receives.
  EXPECT_EQ(events("send").size(), std::size(cases));
  // A rejected reply is still received in full before it is judged, so the four cases give 8 recv
  // lines.
  EXPECT_EQ(events("recv").size(), 2 * std::size(cases));
}

TEST_F(trace_test, FailedStepsNameTheirMessage) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  gateway_sim::config cfg;
  // Two entries for the first two calls; the third call goes past the script and gets an ordinary
  // reply with the 300-byte body, too large for its buffer of 200.
  cfg.script = {fault_of("close-after-read"), fault_of("silent=2500")};
  cfg.body.assign(300, 0x42);
  start_sim(cfg);
  load();
  const call_result closed = call_ext();
  const call_result silent = call_ext();
  const call_result small = call_ext(7, 42, "10.1.2.3", 200);
  EXPECT_EQ(closed.rc, 4);
  EXPECT_EQ(silent.rc, 4);
  EXPECT_EQ(small.rc, 5);

  std::vector<fields> recvs = events("recv");
  // The first two calls each end at their first receive, the length, so recvs[0] belongs to the
  // closed connection and recvs[1] to the silent one.
  ASSERT_GE(recvs.size(), 2u);
  EXPECT_EQ(recvs[0]["part"], "length");
  EXPECT_EQ(recvs[0]["outcome"], "failed");
  EXPECT_EQ(recvs[0]["error"], "connection closed by peer in SYS_recv_n() ");
  EXPECT_EQ(recvs[1]["part"], "length");
  EXPECT_EQ(recvs[1]["outcome"], "timeout");
  // waited_us is the configured bound and so exact; us, checked below, is the time measured.
  EXPECT_EQ(recvs[1]["waited_us"], "1000000");
  EXPECT_EQ(recvs[1]["error"], timeout_message());
  EXPECT_GE(std::stoll(recvs[1]["us"]), 900000) << "the silent peer costs the whole wait";
  std::vector<fields> replies = events("reply");
  // The calls that failed while receiving write no reply line, which leaves the one of the third
  // call.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["verdict"], "body_exceeds_buffer");
  EXPECT_EQ(replies[0]["body_len"], "300");
}

TEST_F(trace_test, TheKeyNeverAppears) {
  const std::string key = "5f3c9a0e7d21b846ac90f1e2d3c4b5a6";
  set_env("DOVIRA_CIPHER_KEY", key.c_str());
  gateway_sim::config cfg;
  for (size_t i = 0; i < 16; ++i) {
    // Two hex digits make one byte: i = 1 takes characters 2 and 3. The simulator must hold the
    // same key for the first call to succeed.
    cfg.key[i] = static_cast<uint8_t>(std::stoi(key.substr(2 * i, 2), nullptr, 16));
  }
  start_sim(cfg);
  load();
  EXPECT_EQ(call_ext().rc, 0);
  set_env("DOVIRA_CIPHER_KEY", "not a key");
  load();
  EXPECT_EQ(call_ext().rc, -1);
  unset_env("DOVIRA_CIPHER_KEY");
  load();
  EXPECT_EQ(call_ext().rc, 4) << "the simulator cannot read a request under another key";

  // The trace is read after all three loads, so one search covers the set, the rejected and the
  // built-in key. The text is lower-cased for the hex form, which finds it in either case.
  const std::string text = read_file(trace_path_);
  // Built with an explicit length, so that a zero byte in a key would not cut the text searched
  // for.
  std::string raw(reinterpret_cast<const char *>(cfg.key.data()), cfg.key.size());
  EXPECT_EQ(lower(text).find(key), std::string::npos);
  EXPECT_EQ(text.find(raw), std::string::npos);
  EXPECT_EQ(text.find("Hq7v!Rbn4Ws0Tzk2"), std::string::npos) << "the built-in key";
  EXPECT_EQ(text.find("not a key"), std::string::npos);
  std::vector<fields> loads = events("load");
  ASSERT_EQ(loads.size(), 3u) << "the file is appended to by every load";
  EXPECT_EQ(loads[0]["key"], "set");
  EXPECT_EQ(loads[1]["key"], "invalid");
  EXPECT_EQ(loads[2]["key"], "builtin");
}

TEST_F(trace_test, AnUnopenablePathLeavesTheTraceOff) {
  const std::filesystem::path nowhere = trace_dir_.path() / "no-such-dir" / "trace.log";
  set_env("DOVIRA_TRACE", nowhere.string().c_str());
  start_sim();
  load();
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The library must not create the missing directory either.
  EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
  set_env("DOVIRA_TRACE", "");
  load();
  EXPECT_EQ(call_ext().rc, 0);
  // The path given by SetUp was replaced before the first load, so not even the usual trace.log
  // may exist here.
  EXPECT_TRUE(std::filesystem::is_empty(trace_dir_.path())) << "nothing was written anywhere";
}

TEST_F(trace_test, ConcurrentCallsGiveWholeLines) {
  constexpr int THREADS = 8, CALLS = 25;
  start_sim();
  load();
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([this] {
      // The client text has spaces, so it must be written quoted: bare, its words would run into
      // the next key and parse_logfmt would refuse the line.
      for (int i = 0; i < CALLS; ++i) call_short(7, 42, "10.1.2.3 with a long client text");
    });
  }
  for (auto &w : workers) w.join();

  const std::vector<fields> all = lines();  // each line parses whole
  std::map<std::string, std::vector<std::string>> by_call;
  std::map<std::string, std::set<std::string>> tids;
  // Lines of different calls may interleave in the file, so they are grouped by call number, which
  // keeps the file's order within a call. The load line belongs to no call and is left out.
  for (auto f : all) {
    if (f["event"] == "load") continue;
    by_call[f["call"]].push_back(f["event"]);
    tids[f["call"]].insert(f["tid"]);
  }
  // 8 threads with 25 calls each must give 200 distinct numbers; two calls sharing one would lower
  // the count.
  ASSERT_EQ(by_call.size(), static_cast<size_t>(THREADS * CALLS));
  const std::vector<std::string> expected = {"start", "lookup", "connect", "send",
                                             "recv",  "recv",   "reply",   "done"};
  for (const auto &entry : by_call) {
    EXPECT_EQ(entry.second, expected) << "call " << entry.first;
    // All the lines of a call carry the id of one thread.
    EXPECT_EQ(tids[entry.first].size(), 1u) << "call " << entry.first;
  }
}

// DOVIRA_LOOKUP_TTL as the load reads it: whole seconds up to a day; any
// other text keeps the default and is named unreadable.
TEST_F(trace_test, LoadShowsTheLookUpTtl) {
  // The limit is inclusive: 86400 is 24 * 3600 and is taken, 86401 is not. An empty value counts
  // as unset, so it keeps 30 without being called unreadable, while a leading space or a unit is
  // refused.
  const struct {
    const char *value;  // null: unset
    const char *ttl;
    bool unreadable;
  } cases[] = {{nullptr, "30", false}, {"0", "0", false},  {"86400", "86400", false},
               {"86401", "30", true},  {"-1", "30", true}, {"5s", "30", true},
               {"", "30", false},      {" 7", "30", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) {
      set_env("DOVIRA_LOOKUP_TTL", c.value);
    } else {
      unset_env("DOVIRA_LOOKUP_TTL");
    }
    // Loads append to the trace, so without the removal the second round would find two load lines
    // and fail the size check. No call is needed, as the load line itself shows the setting.
    std::filesystem::remove(trace_path_);
    load();
    unload();
    const std::vector<fields> ld = events("load");
    ASSERT_EQ(ld.size(), 1u);
    fields f = ld[0];
    EXPECT_EQ(f["lookup_ttl"], c.ttl);
    // The extra field appears just for a refused text, which tells a default taken for want of a
    // setting from one taken because the setting was unreadable.
    EXPECT_EQ(f.count("lookup_ttl_setting"), c.unreadable ? 1u : 0u);
  }
  unset_env("DOVIRA_LOOKUP_TTL");
}
