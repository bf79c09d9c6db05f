// SPDX-License-Identifier: MIT
// The plan: the phases, the settings of each load and the schedule of
// changes, all drawn from the seed and nothing else, so that a seed replays
// its run.
#include <algorithm>

#include "soak.h"

namespace soak {

namespace {

// Phases start on multiples of this value and the last one takes what is left: a run of 25 s gets
// phases of 10, 10 and 5 s.
constexpr int64_t PHASE_MS = 10000;
// Gaps between steps are the minimum plus a draw below the spread, so 150 to 599 ms. A full phase
// therefore holds 16 to 66 steps.
constexpr uint32_t STEP_MIN_MS = 150;
constexpr uint32_t STEP_SPREAD_MS = 450;

// Takes one draw. A value listed twice is twice as likely, and the list must not be empty because
// its size is the divisor in below().
int pick(rng &r, std::initializer_list<int> values) {
  return *(values.begin() + r.below(static_cast<uint32_t>(values.size())));
}

// The order of these picks is part of what a seed means: moving, adding or removing one shifts
// every later draw in the plan. A value of -1 is printed as "unset" by settings_text, which keeps
// it apart from a real 0.
settings draw_settings(rng &r) {
  settings s;
  s.retry_delay_s = pick(r, {-1, 0, 1, 10});
  s.stagger_ms = pick(r, {0, 0, 50, 300});
  s.lookup_ttl_s = pick(r, {-1, 0, 1, 30});
  s.call_timeout_ms = pick(r, {0, 0, 1500, 4000});
  s.resend_unanswered = pick(r, {-1, 0, 1});
  s.socket_timeout_s = pick(r, {1, 1, 2});
  return s;
}

// Later modes are rarer: most of the time most servers answer.
int draw_server_mode(rng &r) {
  // Rolls 0 to 6 are healthy, 35 percent. The other 13 wrap around the remaining modes: with nine
  // modes in all, modes 1 to 5 get two rolls each and 6 to 8 get one.
  const uint32_t roll = r.below(20);
  if (roll < 7) return static_cast<int>(server_mode::healthy);
  return 1 + static_cast<int>((roll - 7) % (SERVER_MODES - 1));
}

// A call without an address waits for the look-up at most the socket
// time-out, or what its deadline leaves when that is shorter.
int late_answer_ms(const settings &s, rng &r) {
  int wait_ms = s.socket_timeout_s * 1000;
  if (s.call_timeout_ms > 0 && s.call_timeout_ms < wait_ms) wait_ms = s.call_timeout_ms;
  return wait_ms * 4 / 5 + static_cast<int>(r.below(static_cast<uint32_t>(wait_ms * 2 / 5 + 1)));
}

// Every run plays an answer that comes as a wait runs out at least once:
// where the draws gave none, the first phase's DNS step nearest its middle
// (or a new one there) becomes one.
void ensure_late_answer(plan *p, rng *r) {
  const int late = static_cast<int>(dns_mode::late);
  for (const phase_plan &ph : p->phases) {
    for (const step &s : ph.steps) {
      if (s.target == p->servers && s.mode == late) return;
    }
  }
  if (p->phases.empty()) return;
  phase_plan &first = p->phases.front();
  const int64_t middle = first.start_ms + first.length_ms / 2;
  step s{middle, p->servers, late};
  s.late_ms = late_answer_ms(first.set, *r);
  auto at = std::lower_bound(first.steps.begin(), first.steps.end(), middle,
                             [](const step &x, int64_t t) { return x.at_ms < t; });
  first.steps.insert(at, s);
}

// Six rolls in ten answer. With four modes, rolls 6 and 9 both give mode 1, while modes 2 and 3
// get one roll each.
int draw_dns_mode(rng &r) {
  const uint32_t roll = r.below(10);
  if (roll < 6) return static_cast<int>(dns_mode::answer);
  return 1 + static_cast<int>((roll - 6) % (DNS_MODES - 1));
}

}  // namespace

// This is SplitMix64. The increment is odd and the addition wraps, so the state passes through all
// 64-bit values before repeating, and a seed of 0 works like any other.
uint64_t rng::next() {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The result is in 0 to n - 1, and n must not be 0. A draw is consumed even when n is 1.
uint32_t rng::below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

const char *server_mode_name(server_mode m) {
  switch (m) {
    case server_mode::healthy:
      return "healthy";
    case server_mode::refusing:
      return "refusing";
    case server_mode::unanswered:
      return "unanswered";
    case server_mode::hung:
      return "hung";
    case server_mode::close_request:
      return "close-after-request";
    case server_mode::dripping:
      return "dripping";
    case server_mode::wrong_key:
      return "wrong-key";
    case server_mode::bad_version:
      return "bad-version";
    case server_mode::reset:
      return "reset";
  }
  // Reached only for a number outside the named modes, since callers cast plain ints. Without a
  // default case the compiler can still warn about a mode that has no name.
  return "?";
}

const char *dns_mode_name(dns_mode m) {
  switch (m) {
    case dns_mode::answer:
      return "answer";
    case dns_mode::silent:
      return "silent";
    case dns_mode::servfail:
      return "servfail";
    case dns_mode::other_address:
      return "other-address";
    case dns_mode::late:
      return "late";
  }
  return "?";
}

std::string settings_text(const settings &s) {
  auto opt = [](const char *name, int v) {
    return std::string(" ") + name + "=" + (v < 0 ? std::string("unset") : std::to_string(v));
  };
  // opt() puts a space before each name, so substr(1) drops the one that would start the line.
  return opt("DOVIRA_RETRY_DELAY", s.retry_delay_s).substr(1) +
         opt("DOVIRA_CONNECT_STAGGER_MS", s.stagger_ms) + opt("DOVIRA_LOOKUP_TTL", s.lookup_ttl_s) +
         opt("DOVIRA_CALL_TIMEOUT_MS", s.call_timeout_ms) +
         opt("DOVIRA_RESEND_UNANSWERED", s.resend_unanswered) +
         opt("SYS_SOCKET_TIMEOUT", s.socket_timeout_s);
}

plan make_plan(uint64_t seed, int seconds, int servers, unsigned host_faults_allowed) {
  plan p;
  p.seed = seed;
  p.servers = servers;
  rng r{seed};
  const int64_t total_ms = static_cast<int64_t>(seconds) * 1000;
  std::vector<int> modes(static_cast<size_t>(servers) + 1, 0);
  settings current = draw_settings(r);
  for (int64_t start = 0; start < total_ms; start += PHASE_MS) {
    phase_plan ph;
    ph.start_ms = start;
    ph.length_ms = std::min(PHASE_MS, total_ms - start);
    const bool first = start == 0;
    ph.reload = !first && (host_faults_allowed & HOST_RELOAD) != 0 && r.below(2) == 0;
    if (ph.reload) current = draw_settings(r);
    ph.set = current;
    for (unsigned f : {HOST_FORK, HOST_CANCEL}) {
      if ((host_faults_allowed & f) != 0 && r.below(3) == 0) ph.host_faults |= f;
    }
    for (int64_t at = start + STEP_MIN_MS + r.below(STEP_SPREAD_MS); at < start + ph.length_ms;
         at += STEP_MIN_MS + r.below(STEP_SPREAD_MS)) {
      step s{at, static_cast<int>(r.below(static_cast<uint32_t>(servers) + 1)), 0};
      s.mode = s.target == servers ? draw_dns_mode(r) : draw_server_mode(r);
      if (s.target == servers && s.mode == static_cast<int>(dns_mode::late)) {
        // Within a fifth of the wait either side of where it runs out.
        s.late_ms = late_answer_ms(current, r);
      }
      modes[static_cast<size_t>(s.target)] = s.mode;
      const bool one_healthy =
          std::any_of(modes.begin(), modes.begin() + servers, [](int m) { return m == 0; });
      if (!one_healthy) {
        s.mode = 0;
        modes[static_cast<size_t>(s.target)] = 0;
      }
      ph.steps.push_back(s);
    }
    p.phases.push_back(ph);
  }
  ensure_late_answer(&p, &r);
  return p;
}

std::string step_text(const step &s, int servers) {
  char at[32];
  std::snprintf(at, sizeof at, "%8.3f s ", static_cast<double>(s.at_ms) / 1000.0);
  if (s.target == servers) {
    std::string text = at + std::string("dns -> ") + dns_mode_name(static_cast<dns_mode>(s.mode));
    if (s.mode == static_cast<int>(dns_mode::late)) text += " " + std::to_string(s.late_ms) + " ms";
    return text;
  }
  return at + std::string("server ") + std::to_string(s.target) + " -> " +
         server_mode_name(static_cast<server_mode>(s.mode));
}

std::string plan_text(const plan &p) {
  std::string out = "seed " + std::to_string(p.seed) + ", " + std::to_string(p.servers) +
                    " servers, " + std::to_string(p.phases.size()) + " phases\n";
  for (size_t i = 0; i < p.phases.size(); ++i) {
    const phase_plan &ph = p.phases[i];
    // Phases are numbered from 1 here, while servers in the step lines are numbered from 0.
    out += "phase " + std::to_string(i + 1) + (ph.reload ? " reload" : "") +
           ((ph.host_faults & HOST_FORK) ? " fork" : "") +
           ((ph.host_faults & HOST_CANCEL) ? " cancel" : "") + ": " + settings_text(ph.set) + "\n";
    for (const step &s : ph.steps) out += "  " + step_text(s, p.servers) + "\n";
  }
  return out;
}

}  // namespace soak
