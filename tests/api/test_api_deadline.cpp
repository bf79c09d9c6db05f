// SPDX-License-Identifier: MIT
// The call's deadline (DOVIRA_CALL_TIMEOUT_MS) through the real library: a
// call ends by it whichever stage it is in, with that stage's code and text,
// and without it a slow but steady reply is still taken.
#include <fstream>
#include <sstream>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

class deadline_test : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    trace_path_ = conf_dir_.path() / "trace.log";
    set_env("DOVIRA_TRACE", trace_path_.string().c_str());
  }
  void TearDown() override {
    e2e_test::TearDown();
    unset_env("DOVIRA_TRACE");
  }

  // The event=done line of the last call.
  std::string last_done_line() const {
    std::ifstream in(trace_path_);
    std::string line, done;
    while (std::getline(in, line)) {
      if (line.find(" event=done ") != std::string::npos) done = line;
    }
    return done;
  }

  std::filesystem::path trace_path_;
};

const char RECV_TAIL[] = ", recv encrypt msg head error";

}  // namespace

// Each stage a deadline of 300 ms can end, with a socket time-out far
// longer: the call ends on time and reports the stage it was in. The
// look-up's row is with the look-up tests, beside their DNS server.
TEST_F(deadline_test, EachStageEndsOnTimeWithItsOwnCode) {
  set_env("SYS_SOCKET_TIMEOUT", "5");
  set_env("DOVIRA_CALL_TIMEOUT_MS", "300");
  struct stage_case {
    const char *what;
    const char *fault;   // the simulator's on the gateway; null: a silent listener
    bool silent_backup;  // a second silent listener, tried beside it after 50 ms
    int32_t rc;
    const char *stage;
    bool system_text;  // the time-out message comes first
    const char *text;
  };
  const stage_case cases[] = {
      {"connect", nullptr, false, 9, "connect", false,
       "can't find any useful svr address, connect server error"},
      {"staggered connect", nullptr, true, 9, "connect", false,
       "can't find any useful svr address, connect server error"},
      {"length", "silent=5000", false, 4, "recv", true, RECV_TAIL},
      {"dripped cipher text", "drip=20", false, 4, "recv", true, RECV_TAIL},
  };
  for (const stage_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<unanswering_listener> gateway_listener, backup_listener;
    if (c.silent_backup) {
      const std::string backup = unique_loopback(std::string("backup ") + c.what);
      conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
      backup_listener = std::make_unique<unanswering_listener>(backup, GATEWAY_PORT_NUMBER);
      set_env("DOVIRA_CONNECT_STAGGER_MS", "50");
    }
    if (c.fault == nullptr) {
      gateway_listener = std::make_unique<unanswering_listener>(gateway_, GATEWAY_PORT_NUMBER);
    } else {
      gateway_sim::config cfg;
      cfg.default_fault = fault_of(c.fault);
      start_sim(cfg);
    }
    load();
    call_result r;
    const double took = seconds_of([&] { r = call_ext(); });
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, (c.system_text ? timeout_message() : std::string()) + c.text);
    EXPECT_EQ(r.reply, std::vector<uint8_t>(96, 'a'));
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 0.8) << "the deadline, plus a margin";
    const std::string done = last_done_line();
    EXPECT_NE(done.find(" deadline_ms=300 "), std::string::npos) << done;
    EXPECT_NE(done.find(std::string(" deadline_stage=") + c.stage + " "), std::string::npos)
        << done;

    unload();
    for (auto &s : sims_) s->stop();
    sims_.clear();
    std::filesystem::remove(conf_dir_.path() / "sys_svr.conf");
    unset_env("DOVIRA_CONNECT_STAGGER_MS");
  }
}

// Without a deadline each wait bounds only the silence: a reply dripped for
// longer than the time-out in all is taken whole, and so it is under a
// deadline that leaves it the time.
TEST_F(deadline_test, SlowButSteadyReplyIsTakenWithinTheDeadline) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  gateway_sim::config cfg;
  cfg.result = 77;
  cfg.default_fault = fault_of("drip=30");  // some 50 bytes: 1.5 s in all
  start_sim(cfg);
  for (const char *deadline : {"0", "20000"}) {
    SCOPED_TRACE(deadline);
    set_env("DOVIRA_CALL_TIMEOUT_MS", deadline);
    load();
    call_result r;
    const double took = seconds_of([&] { r = call_ext(); });
    EXPECT_EQ(r.rc, 77);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(took, 1.0);
    EXPECT_EQ(last_done_line().find("deadline_stage="), std::string::npos);
  }
}
