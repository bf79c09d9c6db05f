// SPDX-License-Identifier: MIT
// dovi-bench-net: one side of a case of the network of test hosts
// (scripts/netbed.sh), run in the client's namespace: the library, loaded
// from its shared object with the settings of the environment, or the floor
// client (bench_floor.cpp) against one server, on a number of threads that
// call one after the other for a fixed time. Each server's simulator answers
// with an extra value of its own, which tells who answered a library call.
// Commands given with --at run at their moment of the run (a partition that
// heals). Prints one JSON object: the latencies, the failures by text, the
// calls each server answered, the share of thread time spent waiting, the
// slow calls and what followed each command; --calls-file keeps every call.
//
// A call's wait is its time beyond 2.5 round trips to the server that
// answered it (a call needs 2; the half is room for the jitter and the
// client's own work); a failed call waits its whole time. The share is the
// sum of the waits over the threads' time (threads x the run's length).
#include <spawn.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_floor.h"
#include "bench_json.h"
#include "bench_runs.h"
#include "proto/cipher_key.h"

extern char **environ;

using namespace dovi_bench;

namespace {

constexpr double WAIT_RTTS = 2.5;
constexpr double SLOW_CALL_MS = 1000;
constexpr size_t SLOW_CALLS_SHOWN = 40;

struct server_info {
  int32_t extra = 0;
  std::string name, address;
  double rtt_ms = 0;
};

struct call_record {
  double start_ms = 0, ms = 0;
  int server = -1;  // index into the servers, -1: failed or unknown
  std::string error;
};

struct event {
  double at_s = 0;
  std::string command;
  double ran_at_s = -1;
  int status = -1;
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// "EXTRA:NAME:ADDRESS:RTT_MS".
bool parse_server(const std::string &text, server_info *out) {
  char name[64], address[64];
  int extra = 0;
  double rtt = 0;
  if (std::sscanf(text.c_str(), "%d:%63[^:]:%63[^:]:%lf", &extra, name, address, &rtt) != 4) {
    return false;
  }
  *out = server_info{extra, name, address, rtt};
  return true;
}

// Runs each command through /bin/sh at its moment, counted from start_ms;
// one due after the run's end does not run.
void run_events(std::vector<event> *events, double start_ms, double seconds) {
  for (event &e : *events) {
    if (e.at_s >= seconds) break;
    const double wait = start_ms + e.at_s * 1000 - now_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    e.ran_at_s = (now_ms() - start_ms) / 1000;
    const char *argv[] = {"/bin/sh", "-c", e.command.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) == 0 &&
        waitpid(pid, &status, 0) == pid) {
      e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"dovi-bench-net: one side of a case of the network of test hosts"};
  std::string side = "library", gateway, floor_host, library_path = DOVI_BENCH_LIBRARY_PATH, label;
  std::vector<std::string> server_texts, at_texts;
  int threads = 1, max_calls = 0;
  double seconds = 10;
  app.add_option("--side", side, "library or floor")->check(CLI::IsMember({"library", "floor"}));
  app.add_option("--gateway", gateway, "the gateway's dotted address")->required();
  app.add_option("--floor-host", floor_host, "the server the floor client calls (the gateway)");
  app.add_option("--server", server_texts, "EXTRA:NAME:ADDRESS:RTT_MS, one per server");
  app.add_option("--threads", threads, "calling threads")->check(CLI::Range(1, 256));
  app.add_option("--seconds", seconds, "how long the threads call")->check(CLI::Range(0.1, 600.0));
  app.add_option("--max-calls", max_calls, "at most this many calls a thread (0: no limit)");
  app.add_option("--at", at_texts, "SECONDS:COMMAND, run through /bin/sh at that moment");
  app.add_option("--library", library_path, "the shared library");
  app.add_option("--label", label, "the case's name, echoed");
  std::string calls_file;
  bool floor_fast_open = false;
  app.add_flag("--floor-fast-open", floor_fast_open, "the floor client asks for TCP Fast Open");
  app.add_option("--calls-file", calls_file, "every call as a line: start s, ms, thread, server");
  CLI11_PARSE(app, argc, argv);

  std::vector<server_info> servers;
  for (const std::string &t : server_texts) {
    server_info s;
    if (!parse_server(t, &s)) {
      std::fprintf(stderr, "dovi-bench-net: --server %s is not EXTRA:NAME:ADDRESS:RTT_MS\n",
                   t.c_str());
      return 2;
    }
    servers.push_back(s);
  }
  std::vector<event> events;
  for (const std::string &t : at_texts) {
    const size_t colon = t.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "dovi-bench-net: --at %s is not SECONDS:COMMAND\n", t.c_str());
      return 2;
    }
    events.push_back(event{std::stod(t.substr(0, colon)), t.substr(colon + 1)});
  }
  std::sort(events.begin(), events.end(),
            [](const event &a, const event &b) { return a.at_s < b.at_s; });
  if (floor_host.empty()) floor_host = gateway;
  int floor_server = -1;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].address == floor_host) floor_server = static_cast<int>(i);
  }

  library lib;
  if (side == "library") {
    const char *conf = std::getenv("SYS_CONF_PATH");
    const char *timeout = std::getenv("SYS_SOCKET_TIMEOUT");
    std::string why;
    if (!lib.load(library_path, library_env{gateway, conf ? conf : "", timeout ? timeout : ""},
                  &why)) {
      std::fprintf(stderr, "dovi-bench-net: %s\n", why.c_str());
      return 1;
    }
  }
  const floor_query query{OPERATION, {0, 0, 0, QUERY_VALUE, 10, 1, 2, 3}};
  auto one_call = [&](call_record *r) {
    if (side == "floor") {
      if (floor_request(floor_host.c_str(), query, CIPHER_KEY_DEFAULT, floor_fast_open) > 0) {
        r->server = floor_server;
      } else {
        r->error = "floor: no reply";
      }
      return;
    }
    const library::outcome o = lib.call();
    if (!o.error.empty()) {
      r->error = o.error;
    } else if (o.rc != 0) {
      r->error = "result " + std::to_string(o.rc);
    } else {
      for (size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].extra == o.extra) r->server = static_cast<int>(i);
      }
    }
  };

  std::vector<std::vector<call_record>> records(static_cast<size_t>(threads));
  const double start = now_ms();
  const double deadline = start + seconds * 1000;
  std::thread timer(run_events, &events, start, seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<call_record> &mine = records[static_cast<size_t>(t)];
      while (now_ms() < deadline &&
             (max_calls == 0 || mine.size() < static_cast<size_t>(max_calls))) {
        call_record r;
        const double t0 = now_ms();
        one_call(&r);
        r.start_ms = t0 - start;
        r.ms = now_ms() - t0;
        mine.push_back(r);
      }
    });
  }
  for (std::thread &th : pool) th.join();
  const double wall_ms = now_ms() - start;
  timer.join();
  lib.unload();

  std::vector<double> all;
  std::map<std::string, int> failures;
  std::vector<int> per_server(servers.size(), 0);
  double waited_ms = 0;
  struct slow {
    double t_ms, ms;
    int thread;
    std::string who;
  };
  std::vector<slow> slow_calls;
  std::vector<const call_record *> by_start;
  for (int t = 0; t < threads; ++t) {
    for (const call_record &r : records[static_cast<size_t>(t)]) {
      all.push_back(r.ms);
      by_start.push_back(&r);
      if (r.server >= 0) {
        ++per_server[static_cast<size_t>(r.server)];
        waited_ms +=
            std::max(0.0, r.ms - WAIT_RTTS * servers[static_cast<size_t>(r.server)].rtt_ms);
      } else {
        waited_ms += r.ms;
        ++failures[r.error.empty() ? "answered by an unknown server" : r.error];
      }
      if (r.ms >= SLOW_CALL_MS) {
        slow_calls.push_back(
            {r.start_ms, r.ms, t,
             r.server >= 0 ? servers[static_cast<size_t>(r.server)].name : "failed"});
      }
    }
  }
  if (!calls_file.empty()) {
    FILE *f = std::fopen(calls_file.c_str(), "w");
    for (int t = 0; f != nullptr && t < threads; ++t) {
      for (const call_record &r : records[static_cast<size_t>(t)]) {
        std::fprintf(
            f, "%.3f %.2f %d %s\n", r.start_ms / 1000, r.ms, t,
            r.server >= 0 ? servers[static_cast<size_t>(r.server)].name.c_str() : "failed");
      }
    }
    if (f != nullptr) std::fclose(f);
  }
  std::sort(by_start.begin(), by_start.end(),
            [](const call_record *a, const call_record *b) { return a->start_ms < b->start_ms; });
  std::sort(slow_calls.begin(), slow_calls.end(),
            [](const slow &a, const slow &b) { return a.t_ms < b.t_ms; });

  const size_t failed = all.size() - static_cast<size_t>(std::count_if(
                                         by_start.begin(), by_start.end(),
                                         [](const call_record *r) { return r->server >= 0; }));
  std::printf("{\"label\": %s, \"side\": \"%s\", \"threads\": %d, \"seconds\": %.1f, ",
              json_string(label).c_str(), side.c_str(), threads, seconds);
  std::printf("\"wall_s\": %.3f, \"calls\": %zu, \"failed\": %zu, ", wall_ms / 1000, all.size(),
              failed);
  std::printf("\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, ", percentile(all, 0.5),
              percentile(all, 0.99), all.empty() ? 0 : *std::max_element(all.begin(), all.end()));
  std::printf("\"wait_share\": %.4f, \"failures\": {", waited_ms / (threads * wall_ms));
  const char *sep = "";
  for (const auto &f : failures) {
    std::printf("%s%s: %d", sep, json_string(f.first).c_str(), f.second);
    sep = ", ";
  }
  std::printf("}, \"servers\": {");
  sep = "";
  for (size_t i = 0; i < servers.size(); ++i) {
    std::printf("%s%s: %d", sep, json_string(servers[i].name).c_str(), per_server[i]);
    sep = ", ";
  }
  // After each command: the first call that started after it and was
  // answered by the first server (the gateway), counted from the command.
  std::printf("}, \"events\": [");
  sep = "";
  for (const event &e : events) {
    double back = -1;
    for (const call_record *r : by_start) {
      if (r->start_ms >= e.ran_at_s * 1000 && r->server == 0) {
        back = r->start_ms / 1000 + r->ms / 1000 - e.ran_at_s;
        break;
      }
    }
    std::printf(
        "%s{\"at_s\": %.3f, \"command\": %s, \"status\": %d, \"first_server_back_s\": %.3f}", sep,
        e.ran_at_s, json_string(e.command).c_str(), e.status, back);
    sep = ", ";
  }
  std::printf("], \"slow_calls_total\": %zu, \"slow_calls\": [", slow_calls.size());
  sep = "";
  for (size_t i = 0; i < slow_calls.size() && i < SLOW_CALLS_SHOWN; ++i) {
    const slow &s = slow_calls[i];
    std::printf("%s{\"t_s\": %.3f, \"ms\": %.1f, \"thread\": %d, \"server\": %s}", sep,
                s.t_ms / 1000, s.ms, s.thread, json_string(s.who).c_str());
    sep = ", ";
  }
  std::printf("]}\n");
  return 0;
}
