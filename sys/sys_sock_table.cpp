// SPDX-License-Identifier: MIT
// The per-thread connection registry: at most one recorded connection per
// thread, keyed by the caller's own thread id, so a thread only ever finds,
// re-uses or frees its own entry.
//
// No lock on a request's path. Each thread has a home slot, found from its
// key; it claims a free slot with an atomic compare-and-swap of the slot's
// thread id, from its home onward, and only the owner writes a held slot's
// other fields. A thread that had to settle elsewhere marks its slot's bit
// in its home slot's `strays`, so a thread that holds nothing learns it from
// its home slot alone, on a line it normally shares with no other thread,
// and one that settled elsewhere looks only where its home's bits say. Every
// field is read and written atomically: unload, the fork child and the
// diagnostics read other threads' slots.
#include <ctime>

#include "sys/sys_socket.h"

sock_slot sock_table[SOCK_SLOT_MAX];

namespace {

constexpr int HOME_BITS = 7;
static_assert((1 << HOME_BITS) == SOCK_SLOT_MAX, "a home is a slot of the table");

constexpr sock_slot FREE_SLOT = {SYS_NO_THREAD, SYS_NO_SOCKET, 0, {}};

sys_thread_key_t owner(const sock_slot &slot) {
  return __atomic_load_n(&slot.thread_id, __ATOMIC_ACQUIRE);
}

bool is_free(const sock_slot &slot) { return owner(slot) == SYS_NO_THREAD; }

int next(int i) { return (i + 1) % SOCK_SLOT_MAX; }

// The slot owned by tid, or -1.
int find_own(sys_thread_key_t tid) {
  const int home = sys_thread_home(tid);
  if (owner(sock_table[home]) == tid) return home;
  for (int w = 0; w < SOCK_SLOT_MAX / 32; ++w) {
    // Bits of other threads of the same home come and go meanwhile; the
    // caller's own are as it left them.
    uint32_t bits = __atomic_load_n(&sock_table[home].strays[w], __ATOMIC_RELAXED);
    while (bits != 0) {
      const int i = w * 32 + __builtin_ctz(bits);
      if (owner(sock_table[i]) == tid) return i;
      bits &= bits - 1;
    }
  }
  return -1;
}

void mark_stray(int home, int i, bool held) {
  uint32_t *word = &sock_table[home].strays[i / 32];
  const uint32_t bit = 1u << (i % 32);
  if (held) {
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
  }
}

// Claims the first free slot from tid's home onward, or -1 when every slot
// is held.
int claim(sys_thread_key_t tid) {
  const int home = sys_thread_home(tid);
  int i = home;
  do {
    sys_thread_key_t expected = SYS_NO_THREAD;
    if (is_free(sock_table[i]) &&
        __atomic_compare_exchange_n(&sock_table[i].thread_id, &expected, tid, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      if (i != home) mark_stray(home, i, true);
      return i;
    }
    i = next(i);
  } while (i != home);
  return -1;
}

// Frees slot i, owned by tid: its fields first, its owner last, so that a
// thread that claims it next finds it whole.
void release(int i, sys_thread_key_t tid) {
  sock_slot &slot = sock_table[i];
  __atomic_store_n(&slot.sock, SYS_NO_SOCKET, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.reg_time, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.thread_id, SYS_NO_THREAD, __ATOMIC_RELEASE);
  const int home = sys_thread_home(tid);
  if (i != home) mark_stray(home, i, false);
}

sys_socket_t sock_of(const sock_slot &slot) {
  return __atomic_load_n(&slot.sock, __ATOMIC_RELAXED);
}

}  // namespace

int sys_thread_hash(sys_thread_key_t key, int bits) {
  // Fibonacci hashing: keys are addresses a fixed stride apart, and the top
  // bits of the product spread them.
  const uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<int>(h >> (64 - bits));
}

int sys_thread_home(sys_thread_key_t key) { return sys_thread_hash(key, HOME_BITS); }

int SYS_init_sock_table() {
  sys_lock_guard guard(sock_table_init_lock);
  for (sock_slot &slot : sock_table) slot = FREE_SLOT;
  return 0;
}

int SYS_register_sock(sys_socket_t s) {
  const sys_thread_key_t tid = sys_thread_key();
  int i = find_own(tid);
  if (i < 0) i = claim(tid);
  if (i < 0) return SYS_ERR_REGISTRY;
  __atomic_store_n(&sock_table[i].sock, s, __ATOMIC_RELAXED);
  __atomic_store_n(&sock_table[i].reg_time, static_cast<int32_t>(std::time(nullptr)),
                   __ATOMIC_RELAXED);
  return 0;
}

int SYS_find_sock(sys_socket_t *s) {
  const int i = find_own(sys_thread_key());
  if (i < 0) return SYS_ERR_GENERAL;
  *s = sock_of(sock_table[i]);
  return 0;
}

int SYS_close_sock(sys_socket_t s) {
  const sys_thread_key_t tid = sys_thread_key();
  const int i = find_own(tid);
  if (i < 0) return SYS_ERR_REGISTRY;
  release(i, tid);
  // Once the slot is free nothing else refers to the socket: it is the
  // caller's own, and no other thread can be handed its number before it is
  // closed.
  return sys_sock_close(s) == 0 ? 0 : SYS_ERR_GENERAL;
}

// The unload-side sweeps below take sock_table_lock only against each
// other; requests never take it. They free the slots of threads that are
// not inside a request, which therefore do not touch their slots meanwhile.

int SYS_close_all_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t tid = owner(sock_table[i]);
    if (tid == SYS_NO_THREAD) continue;
    sys_sock_close(sock_of(sock_table[i]));
    release(i, tid);
  }
  return 0;
}

void sys_close_idle_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t tid = owner(sock_table[i]);
    if (tid == SYS_NO_THREAD || sys_thread_inside_request(tid)) continue;
    sys_sock_close(sock_of(sock_table[i]));
    release(i, tid);
  }
}

void sys_sock_table_after_fork() {
  // The parent's other threads are not in the child, and a thread the child
  // starts may be given one of their keys.
  const sys_thread_key_t self = sys_thread_key();
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t tid = owner(sock_table[i]);
    if (tid == SYS_NO_THREAD || tid == self) continue;
    sys_sock_close(sock_of(sock_table[i]));
    release(i, tid);
  }
}
