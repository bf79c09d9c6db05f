// SPDX-License-Identifier: MIT
// Requests in flight. A process's exit() runs the POSIX unload step while
// other threads may still be inside a request; that step must then neither
// close a socket such a request is using nor delete a lock it may still
// take. Every request counts itself in for its whole run and notes its
// thread's key, so that the unload step can tell which recorded connections
// belong to threads inside a request.
//
// Lock-free on purpose: entering and leaving cost one atomic update each
// plus a claim of the first free entry, with no lock and no system call.
#include <atomic>

#include "sys/sys_socket.h"

namespace {

// Low bits: requests in flight. GONE: an unload found none and released the
// library's state; from then on no request may use it.
constexpr uint32_t GONE = 0x80000000u;
std::atomic<uint32_t> g_state;

// Keys of the threads inside a request, SYS_NO_THREAD where free. A request
// that finds no free entry counts in g_unnamed instead.
std::atomic<sys_thread_key_t> g_inside[SOCK_SLOT_MAX];
std::atomic<uint32_t> g_unnamed;

}  // namespace

void sys_in_flight_reset() {
  for (auto &entry : g_inside) entry.store(SYS_NO_THREAD);
  g_unnamed.store(0);
  g_state.store(0);
}

bool sys_request_enter(int *entry) {
  if ((g_state.fetch_add(1) & GONE) != 0) {
    g_state.fetch_sub(1);
    return false;
  }
  const sys_thread_key_t key = sys_thread_key();
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    sys_thread_key_t expected = SYS_NO_THREAD;
    if (g_inside[i].load(std::memory_order_relaxed) == SYS_NO_THREAD &&
        g_inside[i].compare_exchange_strong(expected, key)) {
      *entry = i;
      return true;
    }
  }
  g_unnamed.fetch_add(1);
  *entry = -1;
  return true;
}

void sys_request_leave(int entry) {
  if (entry >= 0) {
    g_inside[entry].store(SYS_NO_THREAD);
  } else {
    g_unnamed.fetch_sub(1);
  }
  g_state.fetch_sub(1);
}

bool sys_requests_stop() {
  uint32_t none = 0;
  return g_state.compare_exchange_strong(none, GONE);
}

bool sys_thread_inside_request(sys_thread_key_t key) {
  // A request without an entry could be any thread's.
  if (g_unnamed.load() != 0) return true;
  for (const auto &entry : g_inside) {
    if (entry.load() == key) return true;
  }
  return false;
}

void sys_in_flight_after_fork() {
  // The child's only thread is the one that called fork(), outside the
  // library; the requests of the parent's other threads did not come along.
  const uint32_t gone = g_state.load() & GONE;
  sys_in_flight_reset();
  g_state.store(gone);
}
