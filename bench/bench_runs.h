// SPDX-License-Identifier: MIT
// The runs: the library, called through its shared object loaded the way a
// host loads it, and the floor client take turns in rounds of one closed
// loop against the same gateway simulator; the figures of a cell are the
// medians of its rounds. Also the count of system calls per request of each
// side.
#ifndef DOVI_BENCH_RUNS_H
#define DOVI_BENCH_RUNS_H

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "gateway_sim.h"

namespace dovi_bench {

constexpr uint16_t GATEWAY_PORT_NUMBER = 5692;
constexpr uint32_t REPLY_CAPACITY = 512;
constexpr size_t LONG_BODY = 474;  // the longest body a 512-byte reply frame carries
constexpr int32_t OPERATION = 7;
constexpr uint32_t QUERY_VALUE = 42;
constexpr char CLIENT_IP[] = "10.1.2.3";

struct options {
  std::vector<int> threads{1, 8, 64, 128};
  int rounds = 8;
  double seconds = 0.3;
  // Within a round the two sides take turns of this many seconds on the
  // same threads; 0: each side runs its whole round on threads of its own.
  double slice = 0.02;
  int sim_threads = 8;
  // The gateway of the main runs: "fast" (bench_fast_server.h) or "sim",
  // the bundled simulator; server_threads 0 is one loop per core.
  std::string server = "fast";
  int server_threads = 0;
  std::string address = "127.0.0.81";
  std::string refused_address = "127.0.0.91";
  std::string silent_address = "127.0.0.92";
  std::string library = DOVI_BENCH_LIBRARY_PATH;
  bool json = false;
  bool quick = false;
  bool wide = false;  // the plain report's table with every column
  bool localhost = true;
  bool micro = true;
  bool syscalls = true;
  std::string bodies = "both";
  std::string only;  // "library" or "floor": run one side alone, for profiling
  int budget_s = 900;
};

// Progress goes to stdout, or to stderr when stdout carries the JSON
// document.
void set_progress_to_stderr(bool on);
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);
using req_ext_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                               uint32_t, int32_t *, uint32_t *);

// The library, loaded the way a host loads it.
struct library_env {
  std::string gateway_host;
  std::string conf_dir;   // SYS_CONF_PATH
  std::string timeout_s;  // SYS_SOCKET_TIMEOUT; empty: unset
};

class library {
 public:
  library() = default;
  library(const library &) = delete;
  library &operator=(const library &) = delete;
  ~library() { unload(); }

  // The library reads its settings when it is loaded, so they are put in the
  // environment first.
  bool load(const std::string &path, const library_env &env, std::string *why) {
    unload();
    setenv("DOVIRA_GATEWAY_HOST", env.gateway_host.c_str(), 1);
    setenv("SYS_CONF_PATH", env.conf_dir.c_str(), 1);
    unsetenv("DOVIRA_CIPHER_KEY");  // the simulator uses the default key
    if (env.timeout_s.empty()) {
      unsetenv("SYS_SOCKET_TIMEOUT");
    } else {
      setenv("SYS_SOCKET_TIMEOUT", env.timeout_s.c_str(), 1);
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      *why = dlerror();
      return false;
    }
    req_ = reinterpret_cast<req_fn>(dlsym(handle_, "DOVIRA_api_req_netbar_lv"));
    req_ext_ = reinterpret_cast<req_ext_fn>(dlsym(handle_, "DOVIRA_api_req_netbar_lv_ext"));
    if (req_ == nullptr || req_ext_ == nullptr) {
      *why = "the two request functions are not exported by " + path;
      unload();
      return false;
    }
    return true;
  }

  void unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    req_ = nullptr;
    req_ext_ = nullptr;
  }

  // One request; true when it returned the server's result 0 with an empty
  // error text and a body of the expected length.
  bool request(uint32_t expect_body) const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    int32_t extra = 0;
    uint32_t extra_len = 0;
    const int32_t rc = req_ext_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err,
                                sizeof err, &extra, &extra_len);
    return rc == 0 && err[0] == '\0' && reply_len == expect_body;
  }

  // The same through the 7-argument form, which keeps a 1 KiB spare area for
  // the extra value on its stack.
  bool request_short(uint32_t expect_body) const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    const int32_t rc = req_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err, sizeof err);
    return rc == 0 && err[0] == '\0' && reply_len == expect_body;
  }

  // One request whatever its outcome: the result, the reply's extra value
  // (which server answered, where each is given its own) and the error text
  // when it failed.
  struct outcome {
    int32_t rc = 0;
    int32_t extra = 0;
    std::string error;
  };
  outcome call() const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    outcome o;
    uint32_t extra_len = 0;
    o.rc = req_ext_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err, sizeof err, &o.extra,
                    &extra_len);
    o.error = err;
    return o;
  }

  // One request whatever its outcome; the error text when it failed.
  std::string request_text() const { return call().error; }

 private:
  void *handle_ = nullptr;
  req_fn req_ = nullptr;
  req_ext_fn req_ext_ = nullptr;
};

std::vector<uint8_t> body_of(size_t n);
std::unique_ptr<gateway_sim::server> start_sim(const std::string &address,
                                               const std::vector<uint8_t> &body, int threads,
                                               std::string *why);

struct stack_path {
  std::string name;
  size_t bytes;
};

struct cell {
  int threads = 0;
  size_t body_bytes = 0;
  figures lib, flo;                     // medians over the rounds
  double ratio_p50 = 0, ratio_rps = 0;  // of the medians
  uint64_t lib_errors = 0, flo_errors = 0;
  int server_threads = 0;
  // The busiest round of either side kept the gateway's threads this busy
  // (1: every server thread on CPU the whole round); from SERVER_SATURATED
  // on, the gateway may have limited the run.
  double server_busy = 0;
  // The range of the rounds' own ratios; from ROUND_SPREAD_MAX apart on,
  // the machine was too noisy to judge the row.
  double round_p50_lo = 0, round_p50_hi = 0, round_rps_lo = 0, round_rps_hi = 0;
};
constexpr double SERVER_SATURATED = 0.9;
constexpr double ROUND_SPREAD_MAX = 0.02;
// Whether the rounds of a row agree closely enough for its medians to count.
inline bool rounds_agree(const cell &c) {
  return c.round_p50_hi - c.round_p50_lo <= ROUND_SPREAD_MAX &&
         c.round_rps_hi - c.round_rps_lo <= ROUND_SPREAD_MAX;
}

// The medians of the rounds' figures, field by field; counts are summed.
figures median_of(const std::vector<figures> &rounds);

struct config_result {
  std::string host;     // the name both sides look up
  std::string address;  // where the simulator listens
  bool ran = false;
  std::string why_not;
  std::vector<cell> cells;
  std::vector<stack_path> stacks;
};

// Every body size and thread count of opt against one simulator on address,
// which both sides reach by looking up host.
config_result run_config(const options &opt, const std::string &host, const std::string &address,
                         const std::vector<size_t> &bodies, const std::string &conf_dir);

// System calls per request of each side, counted once: this program runs
// again under `strace -f -c`, once without requests and once with a
// sequence of them, and the difference is divided by their number.
struct syscall_counts {
  bool ran = false;
  std::string why_not;
  double library = 0, floor = 0;
};
syscall_counts count_syscalls(const options &opt, const std::string &conf_dir);

// The child side of count_syscalls: `requests` requests of one side to the
// simulator that the parent runs on opt.address. Exit status 0 when all
// were answered.
int run_syscall_child(const options &opt, const std::string &side, int requests,
                      const std::string &conf_dir);

}  // namespace dovi_bench

#endif
