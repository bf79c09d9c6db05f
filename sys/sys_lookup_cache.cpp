// SPDX-License-Identifier: MIT
// The look-up cache: a fixed table of names with their last answer, and a
// fixed table of the look-ups under way. One look-up per name runs at a
// time; a call with an address to use never waits for one, and a call
// without one waits for it at most its own bound.
//
// Everything here is guarded by lookup_lock, held only for a few reads and
// writes, never across a wait. A call that waits for a look-up counts itself
// in the look-up's `waiters` first, and a look-up is freed only once it has
// ended and nobody waits for it, so a waiter's pointer stays valid outside
// the lock. Whichever call first sees a look-up ended takes its answer into
// the name's entry.
//
// The answer nearly every call takes, a fresh kept address, is also
// published for a read without the lock (g_fast), so that the common path
// writes nothing another thread's call writes.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sys/sys_copy_text.h"
#include "sys/sys_dotted.h"
#include "sys/sys_lock.h"
#include "sys/sys_lookup.h"
#include "sys/sys_platform.h"
#include "sys/sys_seqlock.h"

lookup_settings g_lookup = {LOOKUP_TTL_DEFAULT, SYS_SETTING_UNSET};
sys_lock lookup_lock;

namespace {

constexpr int CACHE_MAX = 4;
constexpr int RUNNING_MAX = 8;

struct cache_entry {
  bool used;
  char name[LOOKUP_NAME_MAX + 1];
  int64_t last_use_us;
  // The last good answer.
  bool has_ip;
  uint32_t ip;
  int64_t answer_us;
  // The last result of any kind: an answer, or a failure with its reason.
  bool has_result;
  bool failed;
  int64_t result_us;
  char reason[sizeof lookup_outcome::reason];
  int running;  // index into g_running of the look-up under way, or -1
};

struct running_lookup {
  sys_lookup *req;  // null: a free slot
  int entry;        // the name it looks up
  int waiters;
  bool ended;   // its answer is taken; freed once nobody waits
  bool found;   // it answered with an address
  uint32_t ip;  // that address
};

cache_entry g_cache[CACHE_MAX];
running_lookup g_running[RUNNING_MAX];
// Set in the child of a fork made while a look-up was under way. The
// resolver's helper thread then ran inside the C library's resolver, which
// holds a lock of its own for parts of a look-up (the resolver settings); in
// the child that thread is gone, and a look-up that needs that lock would
// wait for ever, beyond any bound of the call. Such a child never calls the
// resolver: its look-ups fail as ones that may pass, so a kept address keeps
// serving and the other servers of the table are still tried.
bool g_resolver_unusable = false;

// The last entry a locked call left good (an address, no failure since),
// for the calls that come while its answer is fresh. A sequence count guards
// it, written by the locked code. A reader that meets a writer, or any field
// that does not match, takes the lock instead. It is keyed by the caller's
// own text (the gateway setting lives as long as the library) and by a hash
// of that text, so a text that another took the place of is never served.
struct fast_answer {
  sys_seqlock seq;
  std::atomic<const char *> host;
  std::atomic<uint64_t> name_hash;
  std::atomic<uint32_t> ip;
  std::atomic<int64_t> answer_us;
  std::atomic<int64_t> result_us;
};

fast_answer g_fast;

uint64_t hash_of(const char *text) {
  uint64_t h = 14695981039346656037ULL;
  for (const char *p = text; *p != '\0'; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
  }
  return h;
}

// Under lookup_lock: publishes e for host, or takes the published answer
// back when e has none to give.
void fast_publish(const cache_entry *e, const char *host) {
  sys_seqlock_begin_write(&g_fast.seq);
  const bool good = e != nullptr && e->has_ip && !e->failed;
  g_fast.host.store(good ? host : nullptr, std::memory_order_relaxed);
  if (good) {
    g_fast.name_hash.store(hash_of(host), std::memory_order_relaxed);
    g_fast.ip.store(e->ip, std::memory_order_relaxed);
    g_fast.answer_us.store(e->answer_us, std::memory_order_relaxed);
    g_fast.result_us.store(e->result_us, std::memory_order_relaxed);
  }
  sys_seqlock_end_write(&g_fast.seq);
}

// Without the lock: the kept address for host while its answer is fresh.
bool fast_serve(const char *host, int64_t now_us, int64_t ttl_us, lookup_outcome *out) {
  uint32_t seen = 0;
  if (!sys_seqlock_read_begin(&g_fast.seq, &seen)) return false;
  const char *h = g_fast.host.load(std::memory_order_relaxed);
  const uint64_t hash = g_fast.name_hash.load(std::memory_order_relaxed);
  const uint32_t ip = g_fast.ip.load(std::memory_order_relaxed);
  const int64_t answer_us = g_fast.answer_us.load(std::memory_order_relaxed);
  const int64_t result_us = g_fast.result_us.load(std::memory_order_relaxed);
  if (sys_seqlock_read_retry(&g_fast.seq, seen)) return false;
  if (h == nullptr || h != host || hash != hash_of(host)) return false;
  if (now_us - result_us >= ttl_us || now_us - answer_us >= LOOKUP_KEEP_MAX_US) return false;
  out->kind = LOOKUP_KEPT;
  out->has_ip = true;
  out->ip = ip;
  out->age_us = now_us - answer_us;
  return true;
}

// Publishes the entry a locked step leaves behind, on every way out of it
// (declared after the lock's guard, so it runs while the lock is held).
struct fast_publish_on_exit {
  const cache_entry *const *entry;
  const char *host;
  ~fast_publish_on_exit() { fast_publish(*entry, host); }
};

// a then b, cut to fit the reason's buffer.
void set_reason(char *dst, const char *a, const char *b = "") {
  const size_t size = sizeof cache_entry::reason;
  sys_copy_text(dst, size, a);
  const size_t used = std::strlen(dst);
  sys_copy_text(dst + used, size - used, b);
}

void free_running(running_lookup *r) {
  sys_lookup_free(r->req);
  *r = running_lookup{nullptr, -1, 0, false, false, 0};
}

// The entry for name: its own, a free one, or the one used least recently
// that has no look-up under way. Null when every entry is busy.
cache_entry *entry_for(const char *name, int64_t now_us) {
  cache_entry *spare = nullptr;
  for (cache_entry &e : g_cache) {
    if (e.used && std::strcmp(e.name, name) == 0) {
      e.last_use_us = now_us;
      return &e;
    }
    if (!e.used) {
      if (spare == nullptr || spare->used) spare = &e;
    } else if (e.running < 0 &&
               (spare == nullptr || (spare->used && e.last_use_us < spare->last_use_us))) {
      spare = &e;
    }
  }
  if (spare == nullptr) return nullptr;
  std::memset(spare, 0, sizeof *spare);
  spare->used = true;
  spare->running = -1;
  sys_copy_text(spare->name, sizeof spare->name, name);
  spare->last_use_us = now_us;
  return spare;
}

void record_failure(cache_entry *e, int64_t now_us, const char *a, const char *b = "") {
  e->has_result = true;
  e->failed = true;
  e->result_us = now_us;
  set_reason(e->reason, a, b);
  if (e->has_ip && now_us - e->answer_us >= LOOKUP_KEEP_MAX_US) e->has_ip = false;
}

// Takes the answer of the entry's look-up once it has ended.
void harvest(cache_entry *e, int64_t now_us) {
  if (e->running < 0) return;
  running_lookup *r = &g_running[e->running];
  uint32_t ip = 0;
  int error = 0;
  const sys_lookup_state state = sys_lookup_poll(r->req, &ip, &error);
  if (state == SYS_LOOKUP_RUNNING) return;
  char text[64];
  sys_lookup_error_text(error, text, sizeof text);
  if (state == SYS_LOOKUP_FOUND) {
    e->has_ip = true;
    e->ip = ip;
    e->answer_us = now_us;
    e->has_result = true;
    e->failed = false;
    e->result_us = now_us;
    e->reason[0] = '\0';
  } else if (state == SYS_LOOKUP_NO_ADDRESS) {
    record_failure(e, now_us, "not found: ", text);
    e->has_ip = false;
  } else {
    record_failure(e, now_us, text);
  }
  e->running = -1;
  r->ended = true;
  r->found = state == SYS_LOOKUP_FOUND;
  r->ip = ip;
  if (r->waiters == 0) free_running(r);
}

// Reserves a look-up for the entry: made and counted under way, with the
// reserving call counted among its waiters; the call runs it once it has left
// the lock. False (recorded as a failure) when none could be made.
bool reserve_lookup(cache_entry *e, int64_t now_us) {
  if (g_resolver_unusable) {
    record_failure(e, now_us, "not started: forked while a look-up was under way");
    return false;
  }
  for (running_lookup &r : g_running) {
    if (r.req != nullptr) continue;
    r.req = sys_lookup_new(e->name);
    if (r.req == nullptr) break;
    r.entry = static_cast<int>(e - g_cache);
    r.waiters = 1;
    r.ended = false;
    r.found = false;
    e->running = static_cast<int>(&r - g_running);
    return true;
  }
  record_failure(e, now_us, "not started");
  return false;
}

void serve(const cache_entry *e, int64_t now_us, lookup_kind kind, lookup_outcome *out) {
  out->kind = kind;
  out->has_ip = true;
  out->ip = e->ip;
  out->age_us = now_us - e->answer_us;
  if (e->failed) set_reason(out->reason, e->reason);
}

void no_address(const cache_entry *e, lookup_kind kind, lookup_outcome *out) {
  out->kind = kind;
  out->has_ip = false;
  set_reason(out->reason, e->has_result ? e->reason : "not started");
}

}  // namespace

void sys_lookup_reset() {
  fast_publish(nullptr, nullptr);
  std::memset(g_cache, 0, sizeof g_cache);
  for (cache_entry &e : g_cache) e.running = -1;
  for (running_lookup &r : g_running) r = running_lookup{nullptr, -1, 0, false, false, 0};
}

void sys_lookup_unload() {
  for (running_lookup &r : g_running) {
    if (r.req == nullptr) continue;
    uint32_t ip = 0;
    int error = 0;
    // One still under way stays allocated: the resolver may write to it.
    if (r.ended || sys_lookup_poll(r.req, &ip, &error) != SYS_LOOKUP_RUNNING)
      sys_lookup_free(r.req);
  }
  sys_lookup_reset();
}

void sys_lookup_after_fork() {
  // lookup_lock is made afresh with the library's other locks.
  sys_lookup_go_synchronous();
  sys_seqlock_after_fork(&g_fast.seq);
  for (const running_lookup &r : g_running) {
    if (r.req != nullptr && !r.ended) g_resolver_unusable = true;
  }
  for (running_lookup &r : g_running) r = running_lookup{nullptr, -1, 0, false, false, 0};
  for (cache_entry &e : g_cache) e.running = -1;
}

namespace {

// Under lookup_lock: this call stops waiting for the look-up in slot i,
// taking its answer first when it has ended.
void stop_waiting(int i, int64_t now_us) {
  running_lookup *r = &g_running[i];
  harvest(&g_cache[r->entry], now_us);
  --r->waiters;
  if (r->ended && r->waiters == 0) free_running(r);
}

// The step under the lock that every call without a fresh published answer
// takes. It either settles the outcome (true), or leaves the call a look-up
// to wait for in *waiting, and when *run is set, one that this call reserved
// and must run once it has left the lock.
bool locked_step(const char *host, int64_t ttl_us, lookup_outcome *out, int *waiting, bool *run) {
  sys_lock_guard guard(lookup_lock);
  // Read under the lock: a time read before it would date what this step
  // records by however long the lock was waited for.
  const int64_t now_us = sys_monotonic_us();
  cache_entry *e = entry_for(host, now_us);
  const fast_publish_on_exit publish{&e, host};
  if (e == nullptr) {
    out->kind = LOOKUP_FAILED;
    set_reason(out->reason, "no room for another name");
    return true;
  }
  harvest(e, now_us);
  if (ttl_us > 0) {
    if (e->has_ip && now_us - e->answer_us < LOOKUP_KEEP_MAX_US) {
      if (now_us - e->result_us < ttl_us) {
        serve(e, now_us, e->failed ? LOOKUP_KEPT_FAILED : LOOKUP_KEPT, out);
      } else if (e->running >= 0) {
        serve(e, now_us, LOOKUP_REFRESHING, out);
      } else if (reserve_lookup(e, now_us)) {
        serve(e, now_us, LOOKUP_REFRESH, out);
        *waiting = e->running;
        *run = true;
      } else {
        serve(e, now_us, LOOKUP_KEPT_FAILED, out);
      }
      return true;
    }
    if (e->has_result && e->failed && now_us - e->result_us < ttl_us) {
      no_address(e, LOOKUP_NO_ADDRESS, out);
      return true;
    }
  }
  if (e->running >= 0) {
    ++g_running[e->running].waiters;
  } else if (reserve_lookup(e, now_us)) {
    *run = true;
  } else {
    no_address(e, LOOKUP_FAILED, out);
    return true;
  }
  *waiting = e->running;
  return false;
}

// A call that refreshed a kept address and ran the look-up itself: once the
// run is over it stops counting as a waiter. It goes on with the kept
// address either way, as a call whose refresh runs asynchronously does; the
// answer serves the calls after it. Where the run was the whole look-up (no
// asynchronous form), the time it took is this call's wait.
void after_refresh(int waiting, int64_t start_us, lookup_outcome *out) {
  sys_lock_guard guard(lookup_lock);
  const int64_t now_us = sys_monotonic_us();
  const cache_entry *e = &g_cache[g_running[waiting].entry];
  stop_waiting(waiting, now_us);
  if (e->running < 0) out->waited_us = now_us - start_us;
}

}  // namespace

void sys_lookup_host(const char *host, int64_t wait_us, lookup_outcome *out) {
  std::memset(out, 0, sizeof *out);
  if (sys_read_dotted(host, &out->ip)) {
    out->kind = LOOKUP_DOTTED;
    out->has_ip = true;
    return;
  }
  const int64_t ttl_us = int64_t{g_lookup.ttl_s} * 1000000;
  const int64_t start_us = sys_monotonic_us();
  if (ttl_us > 0 && fast_serve(host, start_us, ttl_us, out)) return;
  int waiting = -1;
  bool run = false;
  const bool settled = locked_step(host, ttl_us, out, &waiting, &run);
  // A slot is neither freed nor given to another look-up while this call
  // counts among its waiters, so its request stays valid outside the lock.
  sys_lookup *const req = waiting >= 0 ? g_running[waiting].req : nullptr;
  if (run) sys_lookup_run(req);
  if (settled) {
    if (run) after_refresh(waiting, start_us, out);
    return;
  }

  sys_lookup_wait(req, wait_us - (sys_monotonic_us() - start_us));

  sys_lock_guard guard(lookup_lock);
  const int64_t now_us = sys_monotonic_us();
  out->waited_us = now_us - start_us;
  running_lookup *r = &g_running[waiting];
  cache_entry *e = &g_cache[r->entry];
  harvest(e, now_us);
  if (std::strcmp(e->name, host) != 0) {
    // The entry went to another name meanwhile (only once it had no
    // look-up under way): this call has no answer of its own.
    stop_waiting(waiting, now_us);
    out->kind = LOOKUP_FAILED;
    set_reason(out->reason, "no room for another name");
    return;
  }
  const cache_entry *const mine = e;
  const fast_publish_on_exit publish{&mine, host};
  const bool ended = r->ended;
  // This call's answer is that of the look-up it waited for: with a TTL of
  // 0 an older address may still be in the entry.
  const bool found = ended && r->found;
  const uint32_t found_ip = r->ip;
  stop_waiting(waiting, now_us);
  if (!ended) {
    // Given up: a failure that may pass. The late answer is still taken.
    record_failure(e, now_us, "timed out");
  }
  if (found) {
    out->kind = LOOKUP_FRESH;
    out->has_ip = true;
    out->ip = found_ip;
  } else {
    no_address(e, LOOKUP_FAILED, out);
  }
}

const char *lookup_kind_name(lookup_kind kind) {
  switch (kind) {
    case LOOKUP_DOTTED:
      return "dotted";
    case LOOKUP_KEPT:
      return "kept";
    case LOOKUP_FRESH:
      return "fresh";
    case LOOKUP_REFRESH:
      return "refresh_started";
    case LOOKUP_REFRESHING:
      return "refresh_under_way";
    case LOOKUP_KEPT_FAILED:
      return "kept_through_failure";
    case LOOKUP_FAILED:
      return "failed";
    case LOOKUP_NO_ADDRESS:
      return "no_address";
  }
  return "failed";
}
