// SPDX-License-Identifier: MIT
// Requests in flight. A process's exit() runs the POSIX unload step while
// other threads may still be inside a request; that step must then neither
// close a socket such a request is using nor delete a lock it may still
// take. Every request marks itself in for its whole run under its thread's
// key, so that the unload step can tell which recorded connections belong
// to threads inside a request.
//
// Each thread marks itself in an entry found from its key (its home, or the
// next free one), each entry on a cache line of its own, so that requests of
// different threads write different lines. Admission is exact without a
// shared counter: a request sets its entry and then reads the unload's mark;
// the unload sets its mark and then reads every entry; all four accesses are
// sequentially consistent, so at least one side sees the other.
#include <atomic>

#include "sys/sys_socket.h"

namespace {

// The unload's mark. STOPPING: an unload is looking for requests in flight;
// a request that meets it waits for the verdict. GONE: an unload found none
// and released the library's state; from then on no request may use it.
enum mark : uint32_t { OPEN = 0, STOPPING = 1, GONE = 2 };
alignas(64) std::atomic<uint32_t> g_mark;

struct alignas(64) flight_entry {
  std::atomic<sys_thread_key_t> key;  // SYS_NO_THREAD where free
};
// A host may keep every one of its threads inside a request; four times
// the registry's size keeps the entries mostly free even then, so a request
// nearly always finds its home entry free and leaves the others' lines alone.
constexpr int FLIGHT_BITS = 9;
constexpr int FLIGHT_MAX = 1 << FLIGHT_BITS;
flight_entry g_inside[FLIGHT_MAX];

// Requests that found every entry taken.
alignas(64) std::atomic<uint32_t> g_unnamed;

void leave(int entry) {
  if (entry >= 0) {
    g_inside[entry].key.store(SYS_NO_THREAD, std::memory_order_release);
  } else {
    g_unnamed.fetch_sub(1, std::memory_order_release);
  }
}

bool any_inside() {
  if (g_unnamed.load() != 0) return true;
  for (const flight_entry &e : g_inside) {
    if (e.key.load() != SYS_NO_THREAD) return true;
  }
  return false;
}

}  // namespace

void sys_in_flight_reset() {
  for (flight_entry &e : g_inside) e.key.store(SYS_NO_THREAD);
  g_unnamed.store(0);
  g_mark.store(OPEN);
}

bool sys_request_enter(int *entry) {
  const sys_thread_key_t key = sys_thread_key();
  const int home = sys_thread_hash(key, FLIGHT_BITS);
  *entry = -1;
  int i = home;
  do {
    sys_thread_key_t expected = SYS_NO_THREAD;
    if (g_inside[i].key.load(std::memory_order_relaxed) == SYS_NO_THREAD &&
        g_inside[i].key.compare_exchange_strong(expected, key)) {
      *entry = i;
      break;
    }
    i = sys_probe_next(i, FLIGHT_MAX);
  } while (i != home);
  if (*entry < 0) g_unnamed.fetch_add(1);

  // The unload's look at the entries is a short loop over them, but the
  // thread running it may lose its processor meanwhile: the wait yields at
  // first, then sleeps in steps that grow to a millisecond.
  uint32_t m = g_mark.load();
  for (int pause_us = 0; m == STOPPING; pause_us = pause_us < 1000 ? pause_us * 2 + 10 : 1000) {
    sys_pause_us(pause_us);
    m = g_mark.load();
  }
  if (m == GONE) {
    leave(*entry);
    return false;
  }
  return true;
}

void sys_request_leave(int entry) { leave(entry); }

bool sys_requests_stop() {
  uint32_t open = OPEN;
  if (!g_mark.compare_exchange_strong(open, STOPPING)) return false;
  if (any_inside()) {
    g_mark.store(OPEN);
    return false;
  }
  g_mark.store(GONE);
  return true;
}

bool sys_requests_hold() {
  uint32_t open = OPEN;
  return g_mark.compare_exchange_strong(open, STOPPING);
}

void sys_requests_release() { g_mark.store(OPEN); }

bool sys_thread_inside_request(sys_thread_key_t key) {
  // A request without an entry could be any thread's.
  if (g_unnamed.load() != 0) return true;
  for (const flight_entry &e : g_inside) {
    if (e.key.load() == key) return true;
  }
  return false;
}

void sys_in_flight_after_fork() {
  // The child's only thread is the one that called fork(), outside the
  // library; the requests of the parent's other threads did not come along,
  // and neither did an unload that was looking at them.
  const bool gone = g_mark.load() == GONE;
  sys_in_flight_reset();
  if (gone) g_mark.store(GONE);
}
