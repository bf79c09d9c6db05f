// SPDX-License-Identifier: MIT
// The soak host: the library loaded as a host loads it, threads calling it
// without pause against simulators whose behaviour, and the DNS server's,
// follows a schedule drawn from one seed; every call is checked against the
// invariants, and a failure names the seed that replays it.
#ifndef DOVI_TOOLS_SOAK_SOAK_H
#define DOVI_TOOLS_SOAK_SOAK_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim.h"

namespace soak {

// ---------------------------------------------------------------------------
// The plan: everything the seed decides (soak_plan.cpp).
// ---------------------------------------------------------------------------

// splitmix64: the same numbers on every platform and standard library.
struct rng {
  uint64_t state;
  uint64_t next();
  uint32_t below(uint32_t n);  // 0 to n-1
};

enum class server_mode : int {
  healthy,
  refusing,       // nothing listens: connections are refused
  unanswered,     // the accept queue is full: SYNs go unanswered
  hung,           // accepts and reads, never answers
  close_request,  // reads the request and closes
  dripping,       // answers one byte at a time
  wrong_key,
  bad_version,
  reset,
};
constexpr int SERVER_MODES = 9;

// late: the answer comes just about when a call's wait for the look-up runs
// out (the step's late_ms, drawn around it), so that the end of a wait and
// the answer meet on every run.
enum class dns_mode : int { answer, silent, servfail, other_address, late };
constexpr int DNS_MODES = 5;

// An echo reply body: the request's operation, value and client.
constexpr uint32_t ECHO_REPLY_LEN = static_cast<uint32_t>(gateway_sim::ECHO_BODY_LEN);
// The drip fault's pace; an echo reply is 64 bytes on the wire.
constexpr int DRIP_MS = 20;
constexpr int REPLY_WIRE_BYTES = 64;

const char *server_mode_name(server_mode m);
const char *dns_mode_name(dns_mode m);

// Host faults a phase may play; a run allows those named on its command line.
enum host_fault : unsigned { HOST_FORK = 1, HOST_CANCEL = 2, HOST_RELOAD = 4 };

// The library's settings, read at load. 0 means unset where 0 is no value.
struct settings {
  int retry_delay_s = -1;  // -1: unset
  int stagger_ms = 0;
  int lookup_ttl_s = -1;
  int call_timeout_ms = 0;
  int resend_unanswered = -1;
  int socket_timeout_s = 2;
};
std::string settings_text(const settings &s);

// One change: target 0 to servers-1 is a simulator, target == servers the DNS server.
struct step {
  int64_t at_ms;  // from the start of the run
  int target;
  int mode;
  int late_ms = 0;  // dns_mode::late: how long the answer takes
};

struct phase_plan {
  int64_t start_ms = 0, length_ms = 0;
  bool reload = false;  // unload and load the library before the phase
  settings set;         // in force from the last load on
  unsigned host_faults = 0;
  std::vector<step> steps;
};

struct plan {
  uint64_t seed = 0;
  int servers = 0;
  std::vector<phase_plan> phases;
};

// The whole schedule; at least one simulator is healthy at every moment.
plan make_plan(uint64_t seed, int seconds, int servers, unsigned host_faults_allowed);
std::string step_text(const step &s, int servers);
std::string plan_text(const plan &p);

// ---------------------------------------------------------------------------
// The world: the simulators and the DNS server, changed by the schedule
// (soak_world.cpp).
// ---------------------------------------------------------------------------

// What a call may meet at a target, for the healthy-server rule.
enum class reach { healthy, connect_fails, accept_fails, unsettled };

class world {
 public:
  world(int servers, std::string address, std::string other_address, std::string dns_control);
  ~world();
  bool start(std::string *error);
  // Applies one change, recording when it began and ended.
  void apply(const step &s, std::string *error);
  // Everything healthy and the DNS answering, as at the start.
  void restore(std::string *error);
  // What target i was throughout [t0_us, now]: unsettled when it changed
  // meanwhile. For the DNS server (i == servers()), healthy means it gave
  // an address and accept_fails that the look-up failed; its state counts
  // from dns_window_us before t0, and so does the gateway's (server 0's)
  // dependence on it.
  reach reach_of(int target, int64_t t0_us, int64_t dns_window_us) const;
  int servers() const { return servers_; }
  uint64_t open_connections(int *worst) const;
  // The sys_svr.conf text: a placeholder for slot 0 (the gateway's looked-up
  // address replaces it), then the other simulators.
  std::string conf_text() const;
  const std::string &address() const { return address_; }

 private:
  struct target {
    std::atomic<int> mode{0};
    std::atomic<int64_t> begin_us{0}, end_us{0};
    std::unique_ptr<gateway_sim::server> sim;
    uint16_t port = 0;
  };
  bool start_sim(int i, std::string *error);
  void write_dns(dns_mode m, int late_ms = 0);

  int servers_;
  std::string address_, other_address_, dns_control_;
  std::vector<std::unique_ptr<target>> targets_;  // servers_ + 1, the last the DNS server
};

int64_t now_us();  // steady clock

// ---------------------------------------------------------------------------
// Calls and their checks (soak_calls.cpp).
// ---------------------------------------------------------------------------

using req_ext_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                               uint32_t, int32_t *, uint32_t *);

// What the calls of one load of the library may assume.
struct call_rules {
  int socket_timeout_s = 5;  // as the library reports it
  int call_timeout_ms = 0;   // 0: the library reported no deadline
  int servers = 0;
  int slack_ms = 50;          // over a deadline
  int64_t dns_window_us = 0;  // how far back a call's look-up may reach
  bool slot_order = false;    // the library reports it tries the servers in slot order
  int plant_swap_every = 0;   // a planted fault: swap two replies every N successes
  std::string load_report;    // what the load event said, for the phase line
};

// Latencies in buckets an eighth of an octave wide (under 9 % apart), so
// that a run of any length keeps a fixed amount per second.
constexpr int LATENCY_BUCKETS = 240;  // up to 2^30 us
struct latency_hist {
  std::array<uint64_t, LATENCY_BUCKETS> n{};
  uint64_t count = 0;
  int64_t max_us = 0;
  void add(int64_t us);
  void merge(const latency_hist &o);
  double percentile_ms(double q) const;  // the bucket's upper edge
};

struct second_tally {
  uint64_t calls = 0, failures = 0;
  latency_hist lat;
};

// What the calls came to: latencies, successes by server, and per second
// of the run (from first_second on, or from the first call's second when
// it is -1) calls, failures and latencies.
struct tally {
  latency_hist all;
  uint64_t ok = 0;
  std::vector<uint64_t> by_server;
  int64_t first_second = -1;
  std::vector<second_tally> seconds;
  void add(int64_t end_us, int64_t latency_us, int server);
  void merge(const tally &o);
};

struct violation {
  std::string what;  // the invariant and how it broke
  std::string call;  // the call, as the host made it
};

// Shared by the callers of a run.
struct run_state {
  int64_t start_us = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards the fields below
  tally total, phase;
  std::map<std::string, uint64_t> causes;  // failure text, count
  std::vector<violation> violations;
  void add(const tally &mine, const std::map<std::string, uint64_t> &texts);
  void report(violation v);
};

// One caller thread's loop until state.stop or until_us.
void caller(int index, req_ext_fn fn, const call_rules &rules, const world &w, run_state &state,
            int64_t until_us);
// One call, for a forked child.
void one_call(req_ext_fn fn, int index, uint32_t value);

// ---------------------------------------------------------------------------
// Where the calls' time went, from the library's trace (soak_stages.cpp).
// ---------------------------------------------------------------------------

// Microseconds of the calls' time in one second of the run, by stage; the
// attempts of a staggered connection each count.
struct stage_second {
  uint64_t lookup_us = 0, connect_us = 0, send_us = 0, recv_us = 0, call_us = 0;
};

class stage_clock {
 public:
  stage_clock() = default;
  ~stage_clock();
  stage_clock(const stage_clock &) = delete;
  stage_clock &operator=(const stage_clock &) = delete;
  // Makes the trace's file; *setting is the DOVIRA_TRACE value for it.
  bool open(std::string *setting, std::string *error);
  // Reads the trace on a thread of its own, into seconds 0 to seconds.
  void start(int64_t start_us, size_t seconds);
  // Reads what is left and stops the thread; seconds() is whole from then.
  void stop();
  const std::vector<stage_second> &seconds() const { return seconds_; }

 private:
  void read_some();
  void take(const char *line, size_t len, stage_second *sec);

  int fd_ = -1;
  int64_t start_us_ = 0;
  std::vector<stage_second> seconds_;
  std::vector<char> buf_;
  size_t kept_ = 0;      // bytes of an unfinished line at the buffer's start
  int64_t read_at_ = 0;  // the file offset read up to
  int64_t punched_ = 0;  // the pages before this offset are given back
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The report (soak_report.cpp).
// ---------------------------------------------------------------------------

struct latency_figures {
  uint64_t calls = 0, ok = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};
latency_figures figures_of(const tally &t);

struct run_facts {
  uint64_t seed;
  int seconds, threads, servers;
  unsigned host_faults;
  std::vector<std::string> phase_lines;
  std::vector<std::string> end_checks;                // what the end checks found, one line each
  const std::vector<stage_second> *stages = nullptr;  // per second of the run, or none
};

std::string summary_text(const run_facts &f, const run_state &s);
std::string summary_json(const run_facts &f, const run_state &s, const plan &p);

}  // namespace soak

#endif
