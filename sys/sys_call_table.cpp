// SPDX-License-Identifier: MIT
// The call table (see sys_call_table.h).
//
// No lock on a call's path. A thread's entry is found from its home entry
// onward (linear probing): admission takes back the entry the thread had,
// or claims the first free one, with one compare-and-swap of the owner
// word. A thread that calls again finds its entry where it left it, so a
// call writes only its own entry's lines. When no entry is free, an entry
// kept for another thread outside a call, holding no socket, is taken over;
// when none is left either, the call is unrecorded: it is counted in a
// shared counter, and each of its admissions scans the table.
//
// Admission is exact without a shared counter for recorded calls: a call
// sets its owner word's inside bit and then reads the unload's mark; the
// unload sets its mark and then reads every owner word; all four accesses
// are sequentially consistent, so at least one side sees the other.
//
// A sweep takes an entry by swapping its owner word for SWEEPING, only from
// a value that shows no call inside (the full unload and the fork child
// aside, where none can run), closes what the entry holds and frees it. An
// owner's write to an entry it keeps outside a call (a registry operation
// used directly) takes the same word first, so the two never meet; the word
// it gives back tells whether the entry then holds a connection, so that a
// takeover (a compare-and-swap from a bare key) never takes one that does.
#include "sys/sys_call_table.h"

#include <atomic>

#include "sys/sys_hash.h"
#include "sys/sys_lock.h"
#include "sys/sys_status.h"

call_entry call_table[SOCK_SLOT_MAX];
sys_lock sock_table_lock;       // sweeps against each other
sys_lock sock_table_init_lock;  // the table being emptied

namespace {

constexpr int HOME_BITS = 7;
static_assert((1 << HOME_BITS) == SOCK_SLOT_MAX, "a home is an entry of the table");

// Held by a sweep while it empties an entry: neither a key nor free.
constexpr sys_thread_key_t SWEEPING = SYS_NO_THREAD - 1;

// The unload's mark. STOPPING: an unload is looking for calls in flight (or
// an idle sweep runs); a call that meets it waits for the verdict. GONE: an
// unload found none and released the library's state.
enum mark : uint32_t { OPEN = 0, STOPPING = 1, GONE = 2 };
alignas(64) std::atomic<uint32_t> g_mark;
// Calls in flight that found no entry.
alignas(64) std::atomic<uint32_t> g_unrecorded;

// The entry after i, searching from a home onward.
int next_entry(int i) { return i + 1 < SOCK_SLOT_MAX ? i + 1 : 0; }

sys_thread_key_t owner(int i) { return __atomic_load_n(&call_table[i].owner, __ATOMIC_SEQ_CST); }

bool take(int i, sys_thread_key_t from, sys_thread_key_t to) {
  return __atomic_compare_exchange_n(&call_table[i].owner, &from, to, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

void set_owner(int i, sys_thread_key_t to) {
  __atomic_store_n(&call_table[i].owner, to, __ATOMIC_SEQ_CST);
}

bool is_key(sys_thread_key_t w) { return w != SYS_NO_THREAD && w != SWEEPING; }
bool is_inside(sys_thread_key_t w) { return is_key(w) && (w & CALL_INSIDE) != 0; }

sys_socket_t load_sock(const sys_socket_t *field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}
void store_sock(sys_socket_t *field, sys_socket_t s) {
  __atomic_store_n(field, s, __ATOMIC_RELAXED);
}

bool holds_nothing(const call_entry &e) {
  if (load_sock(&e.conn) != SYS_NO_SOCKET) return false;
  for (const sys_socket_t &a : e.attempts) {
    if (load_sock(&a) != SYS_NO_SOCKET) return false;
  }
  return true;
}

// Closes every socket entry i holds, each field emptied before its socket
// is closed.
void close_held(int i) {
  call_entry &e = call_table[i];
  auto close_field = [](sys_socket_t *field) {
    const sys_socket_t s = load_sock(field);
    if (s == SYS_NO_SOCKET) return;
    store_sock(field, SYS_NO_SOCKET);
    sys_sock_close(s);
  };
  close_field(&e.conn);
  for (sys_socket_t &a : e.attempts) close_field(&a);
}

// Frees entry i, whose owner word was w, closing what it holds; nothing when
// the word changed since it was read.
void sweep(int i, sys_thread_key_t w) {
  if (!take(i, w, SWEEPING)) return;
  close_held(i);
  set_owner(i, SYS_NO_THREAD);
}

// The entry of the thread with this key (inside a call or not), or -1:
// searched from its home onward, past free entries too, since a sweep may
// have freed one on the way to it.
int find_own(sys_thread_key_t key) {
  int i = sys_call_home(key);
  for (int n = 0; n < SOCK_SLOT_MAX; ++n, i = next_entry(i)) {
    const sys_thread_key_t w = owner(i);
    if (is_key(w) && (w & ~CALL_FLAGS) == key) return i;
  }
  return -1;
}

// Gives the thread with this key an entry whose owner word is key | inside:
// its own (taken back from outside a call, or kept inside one by a thread
// that ended there), else the first free one from its home, else one kept
// for another thread outside a call that holds nothing. -1 when none. The
// owner word alone tells what an entry outside a call holds, so taking one
// over is a single compare-and-swap from a bare key. *left tells whether
// the entry may hold sockets already: the thread's own, kept inside a call
// or holding a registration.
int settle(sys_thread_key_t key, bool *left) {
  const sys_thread_key_t in = key | CALL_INSIDE;
  const int home = sys_call_home(key);
  int i = home;
  *left = false;
  for (int n = 0; n < SOCK_SLOT_MAX; ++n, i = next_entry(i)) {
    const sys_thread_key_t w = owner(i);
    *left = w == in || w == (key | CALL_HOLDS);
    if (w == in) return i;
    const bool own = is_key(w) && (w & ~CALL_HOLDS) == key;
    if ((own || w == SYS_NO_THREAD) && take(i, w, in)) return i;
    *left = false;
    if (w == SYS_NO_THREAD) break;  // taken meanwhile: the free entries are further on
  }
  for (int k = 0; k < SOCK_SLOT_MAX; ++k, i = next_entry(i)) {
    const sys_thread_key_t w = owner(i);
    const bool kept_empty = is_key(w) && (w & CALL_FLAGS) == 0;
    if ((kept_empty || w == SYS_NO_THREAD) && take(i, w, in)) return i;
  }
  return -1;
}

// Takes the calling thread's own entry for a registry operation used
// outside a call (its owner word then shows it inside); -1 when it has none.
// *outside tells whether the word must be given back with give_back.
int own_entry(bool *outside) {
  const sys_thread_key_t key = sys_thread_key();
  const int i = find_own(key);
  *outside = false;
  if (i < 0) return i;
  const sys_thread_key_t w = owner(i);
  if (w == (key | CALL_INSIDE)) return i;
  if ((w & CALL_INSIDE) != 0 || !take(i, w, key | CALL_INSIDE)) return -1;
  *outside = true;
  return i;
}

// The owner word of entry i kept for the thread with this key outside a
// call: it tells whether the entry holds anything.
sys_thread_key_t kept_word(int i, sys_thread_key_t key) {
  return holds_nothing(call_table[i]) ? key : key | CALL_HOLDS;
}

void give_back(int i, bool outside) {
  if (outside) set_owner(i, kept_word(i, sys_thread_key()));
}

bool any_inside() {
  if (g_unrecorded.load() != 0) return true;
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    if (is_inside(owner(i))) return true;
  }
  return false;
}

void leave(int entry, bool close_what_is_left) {
  if (entry < 0) {
    g_unrecorded.fetch_sub(1, std::memory_order_release);
    return;
  }
  // A release store: an unload that reads the word afterwards also sees the
  // entry's sockets as the call left them. Closed, the entry holds nothing.
  const sys_thread_key_t key = owner(entry) & ~CALL_FLAGS;
  if (close_what_is_left) close_held(entry);
  const sys_thread_key_t kept = close_what_is_left ? key : kept_word(entry, key);
  __atomic_store_n(&call_table[entry].owner, kept, __ATOMIC_RELEASE);
}

}  // namespace

int sys_call_home(sys_thread_key_t key) {
  return sys_hash_bits(static_cast<uint64_t>(key), HOME_BITS);
}

// ---- admission -------------------------------------------------------------

void sys_requests_reset() {
  g_unrecorded.store(0);
  g_mark.store(OPEN);
}

bool sys_request_enter(int *entry) {
  const sys_thread_key_t key = sys_thread_key();
  bool left = false;
  const int i = settle(key, &left);
  *entry = i >= 0 ? i : SYS_CALL_UNRECORDED;
  if (i < 0) g_unrecorded.fetch_add(1);

  // The unload's look at the entries is a short loop over them, but the
  // thread running it may lose its processor meanwhile: the wait yields at
  // first, then sleeps in steps that grow to a millisecond.
  uint32_t m = g_mark.load();
  for (int pause_us = 0; m == STOPPING; pause_us = pause_us < 1000 ? pause_us * 2 + 10 : 1000) {
    sys_pause_us(pause_us);
    m = g_mark.load();
  }
  if (m == GONE) {
    leave(*entry, false);  // the socket layer is released: nothing is closed
    return false;
  }
  // A thread that ended inside a call left its sockets in the entry this
  // thread now has (the system gave it the same key): a reply still on its
  // way there would be taken as this call's.
  if (left) close_held(i);
  return true;
}

void sys_request_leave(int entry) { leave(entry, true); }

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

// ---- a call's sockets ------------------------------------------------------

namespace {

// Replaces the first attempt field of the entry that holds `from` with `to`.
void swap_attempt(int entry, sys_socket_t from, sys_socket_t to) {
  if (entry < 0) return;
  for (sys_socket_t &a : call_table[entry].attempts) {
    if (load_sock(&a) == from) {
      store_sock(&a, to);
      return;
    }
  }
}

}  // namespace

void sys_call_attempt_opened(int entry, sys_socket_t s) { swap_attempt(entry, SYS_NO_SOCKET, s); }

void sys_call_attempt_closed(int entry, sys_socket_t s) { swap_attempt(entry, s, SYS_NO_SOCKET); }

bool sys_call_record(int entry, sys_socket_t s) {
  if (entry < 0) return false;
  sys_call_attempt_closed(entry, s);
  store_sock(&call_table[entry].conn, s);
  return true;
}

int sys_call_release(int entry, sys_socket_t s) {
  if (entry >= 0) store_sock(&call_table[entry].conn, SYS_NO_SOCKET);
  // Once the entry no longer holds it, nothing else refers to the socket: it
  // is the caller's own, and no other thread can be handed its number
  // before it is closed.
  return sys_sock_close(s) == 0 ? 0 : DOVI_SYS_FAILED;
}

// ---- the registry's operations ---------------------------------------------

int SYS_init_sock_table() {
  sys_lock_guard guard(sock_table_init_lock);
  for (call_entry &e : call_table) {
    e.owner = SYS_NO_THREAD;
    e.conn = SYS_NO_SOCKET;
    for (sys_socket_t &a : e.attempts) a = SYS_NO_SOCKET;
  }
  return 0;
}

int SYS_register_sock(sys_socket_t s) {
  bool outside = false;
  int i = own_entry(&outside);
  if (i < 0) {
    // A first registration outside a call: the entry stays the thread's
    // when it leaves.
    bool left = false;
    i = settle(sys_thread_key(), &left);
    if (i < 0) return DOVI_SYS_REGISTRY;
    outside = true;
  }
  store_sock(&call_table[i].conn, s);
  give_back(i, outside);
  return 0;
}

int SYS_find_sock(sys_socket_t *s) {
  const int i = find_own(sys_thread_key());
  if (i < 0) return DOVI_SYS_FAILED;
  const sys_socket_t held = load_sock(&call_table[i].conn);
  if (held == SYS_NO_SOCKET) return DOVI_SYS_FAILED;
  *s = held;
  return 0;
}

int SYS_close_sock(sys_socket_t s) {
  bool outside = false;
  const int i = own_entry(&outside);
  if (i < 0) return DOVI_SYS_REGISTRY;
  const bool held = load_sock(&call_table[i].conn) != SYS_NO_SOCKET;
  const int rc = held ? sys_call_release(i, s) : DOVI_SYS_REGISTRY;
  give_back(i, outside);
  return rc;
}

// The sweeps below take sock_table_lock only against each other; calls
// never take it.

int SYS_close_all_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t w = owner(i);
    if (is_key(w)) sweep(i, w);
  }
  return 0;
}

void sys_close_idle_socks() {
  if (!sys_requests_hold()) return;
  {
    sys_lock_guard guard(sock_table_lock);
    for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
      const sys_thread_key_t w = owner(i);
      if (is_key(w) && !is_inside(w)) sweep(i, w);
    }
  }
  sys_requests_release();
}

void sys_call_table_after_fork() {
  // The child's only thread is the one that called fork(), outside the
  // library: the parent's other threads, their calls and an unload that was
  // looking at them did not come along, and a thread the child starts may
  // be given one of their keys.
  const sys_thread_key_t self = sys_thread_key();
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t w = owner(i);
    if (w == SYS_NO_THREAD || (w != SWEEPING && (w & ~CALL_FLAGS) == self)) continue;
    close_held(i);
    set_owner(i, SYS_NO_THREAD);
  }
  const bool gone = g_mark.load() == GONE;
  sys_requests_reset();
  if (gone) g_mark.store(GONE);
}
