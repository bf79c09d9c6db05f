// SPDX-License-Identifier: MIT
// The world the library calls into: K simulators in this process, on one
// loopback address (the first on the gateway port, the one the looked-up
// name gives), and the DNS server's control file. Each change records when
// it began and when it ended, so that a call can tell what each server was
// throughout.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "soak.h"

namespace soak {

namespace {

constexpr uint16_t GATEWAY_PORT = 5692;
// Long enough that a hung server outlasts every call; the simulator closes
// it as soon as the client does.
constexpr int64_t HUNG_MS = 600000;

gateway_sim::fault fault_for(server_mode m) {
  using gateway_sim::fault_kind;
  switch (m) {
    case server_mode::hung:
      return {fault_kind::silent, HUNG_MS};
    case server_mode::close_request:
      return {fault_kind::close_after_read, 0};
    case server_mode::dripping:
      return {fault_kind::drip, DRIP_MS};
    case server_mode::wrong_key:
      return {fault_kind::wrong_key, 0};
    case server_mode::bad_version:
      return {fault_kind::version, 0};
    case server_mode::reset:
      return {fault_kind::reset, 0};
    default:
      return {};
  }
}

reach reach_of_mode(server_mode m) {
  switch (m) {
    case server_mode::healthy:
      return reach::healthy;
    case server_mode::refusing:
    case server_mode::unanswered:
      return reach::connect_fails;
    default:
      return reach::accept_fails;
  }
}

}  // namespace

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

world::world(int servers, std::string address, std::string other_address, std::string dns_control)
    : servers_(servers),
      address_(std::move(address)),
      other_address_(std::move(other_address)),
      dns_control_(std::move(dns_control)) {
  for (int i = 0; i <= servers_; ++i) targets_.push_back(std::make_unique<target>());
  targets_[0]->port = GATEWAY_PORT;
}

world::~world() {
  for (auto &t : targets_) {
    if (t->sim) t->sim->stop();
  }
}

bool world::start_sim(int i, std::string *error) {
  target &t = *targets_[static_cast<size_t>(i)];
  gateway_sim::config cfg;
  cfg.address = address_;
  cfg.port = t.port;
  cfg.echo = true;
  cfg.extra = i;  // tells the host which server answered
  cfg.threads = 2;
  cfg.record_limit = 0;
  cfg.read_timeout_ms = 10000;
  auto sim = std::make_unique<gateway_sim::server>(cfg);
  std::string why;
  // A port just closed may still be taken for a moment.
  for (int attempt = 0; attempt < 50 && !sim->start(&why); ++attempt) {
    sim = std::make_unique<gateway_sim::server>(cfg);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sim->port() == 0) {
    *error = "server " + std::to_string(i) + ": " + why;
    return false;
  }
  t.port = sim->port();
  t.sim = std::move(sim);
  return true;
}

bool world::start(std::string *error) {
  for (int i = 0; i < servers_; ++i) {
    if (!start_sim(i, error)) return false;
  }
  write_dns(dns_mode::answer);
  return true;
}

void world::write_dns(dns_mode m, int late_ms) {
  std::string line;
  switch (m) {
    case dns_mode::answer:
      line = "answer " + address_;
      break;
    case dns_mode::late:
      line = "late " + std::to_string(late_ms) + " " + address_;
      break;
    case dns_mode::other_address:
      line = "answer " + other_address_;
      break;
    default:
      line = dns_mode_name(m);
  }
  // The DNS server re-reads the file on every query: a rename keeps it from
  // ever seeing half a line.
  const std::string tmp = dns_control_ + ".next";
  std::ofstream(tmp) << line << "\n";
  std::rename(tmp.c_str(), dns_control_.c_str());
}

void world::apply(const step &s, std::string *error) {
  target &t = *targets_[static_cast<size_t>(s.target)];
  const int old = t.mode;
  t.begin_us = now_us();
  if (s.target == servers_) {
    write_dns(static_cast<dns_mode>(s.mode), s.late_ms);
  } else {
    const auto from = static_cast<server_mode>(old);
    const auto to = static_cast<server_mode>(s.mode);
    if (from == server_mode::unanswered && to != server_mode::unanswered && t.sim) {
      t.sim->set_accepting(true, error);
    }
    if (to == server_mode::refusing) {
      if (t.sim) t.sim->stop();
      t.sim.reset();
    } else {
      if (!t.sim && !start_sim(s.target, error)) {
        t.mode = static_cast<int>(server_mode::refusing);
        t.end_us = now_us();
        return;
      }
      t.sim->set_fault(fault_for(to));
      if (to == server_mode::unanswered && from != server_mode::unanswered) {
        t.sim->set_accepting(false, error);
      }
    }
  }
  t.mode = s.mode;
  t.end_us = now_us();
}

void world::restore(std::string *error) {
  for (int i = 0; i <= servers_; ++i) {
    if (targets_[static_cast<size_t>(i)]->mode != 0) apply(step{0, i, 0}, error);
  }
}

reach world::reach_of(int i, int64_t t0_us, int64_t dns_window_us) const {
  const target &t = *targets_[static_cast<size_t>(i)];
  // Read begin last: a change that started after t0 shows there, even when
  // its mode is not written yet.
  const int mode = t.mode;
  const int64_t end = t.end_us;
  const int64_t begin = t.begin_us;
  // What the name gave may come from a look-up before the call: one under
  // way that the call joined, or an answer kept for a while.
  const int64_t since = i == servers_ ? t0_us - dns_window_us : t0_us;
  if (begin >= since || end >= since || end < begin) return reach::unsettled;
  if (i == servers_) {
    const auto m = static_cast<dns_mode>(mode);
    return m == dns_mode::answer || m == dns_mode::other_address ? reach::healthy
                                                                 : reach::accept_fails;
  }
  if (i == 0) {
    // The gateway is whatever the name gives: another address has no server.
    const reach dns = reach_of(servers_, t0_us, dns_window_us);
    if (dns == reach::unsettled) return reach::unsettled;
    const target &d = *targets_[static_cast<size_t>(servers_)];
    if (d.mode == static_cast<int>(dns_mode::other_address)) return reach::connect_fails;
  }
  return reach_of_mode(static_cast<server_mode>(mode));
}

uint64_t world::open_connections(int *worst) const {
  uint64_t total = 0, most = 0;
  for (int i = 0; i < servers_; ++i) {
    const auto &t = *targets_[static_cast<size_t>(i)];
    const uint64_t n = t.sim ? t.sim->open_connections() : 0;
    total += n;
    if (n > most) {
      most = n;
      *worst = i;
    }
  }
  return total;
}

std::string world::conf_text() const {
  std::string text = address_ + " " + std::to_string(GATEWAY_PORT) + "\n";
  // The file's ports are signed 16-bit numbers: one above 32767 is written
  // as the negative number of the same bits.
  for (int i = 1; i < servers_; ++i) {
    const auto port = static_cast<int16_t>(targets_[static_cast<size_t>(i)]->port);
    text += address_ + " " + std::to_string(port) + "\n";
  }
  return text;
}

}  // namespace soak
