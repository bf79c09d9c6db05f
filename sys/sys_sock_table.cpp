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
//
// Freeing a slot parks it: its id becomes the owner's key with the lowest
// bit set (a key never has it), and the slot records nothing. The owner's
// next connection takes it back with one compare-and-swap on its own line,
// with no search and no stray bit to write. A parked slot is free for
// everyone else: a thread that finds no empty slot takes a parked one the
// same way, so exactly as many threads hold a connection at once as before.
#include "sys/sys_hash.h"
#include "sys/sys_socket.h"

sock_slot sock_table[SOCK_SLOT_MAX];

namespace {

constexpr int HOME_BITS = 7;
static_assert((1 << HOME_BITS) == SOCK_SLOT_MAX, "a home is a slot of the table");

constexpr sock_slot FREE_SLOT = {SYS_NO_THREAD, SYS_NO_SOCKET, {}};

constexpr sys_thread_key_t PARKED_BIT = 1;
// Held by a sweep for a moment while it clears a parked slot's stray bit:
// neither a key, nor parked, nor free.
constexpr sys_thread_key_t SWEEPING = SYS_NO_THREAD - 1;

sys_thread_key_t parked(sys_thread_key_t tid) { return tid | PARKED_BIT; }

bool is_parked(sys_thread_key_t id) { return id != SYS_NO_THREAD && (id & PARKED_BIT) != 0; }

sys_thread_key_t owner(const sock_slot &slot) {
  return __atomic_load_n(&slot.thread_id, __ATOMIC_ACQUIRE);
}

// The slot tid holds or has parked, or -1: its home, or one its home's bits
// name. A thread has at most one such slot (it takes its parked slot back
// before it claims another), so the first found is the one.
int find_mine(sys_thread_key_t tid) {
  const int home = sys_thread_home(tid);
  const sys_thread_key_t mine[2] = {tid, parked(tid)};
  auto is_mine = [&mine](int i) {
    const sys_thread_key_t id = owner(sock_table[i]);
    return id == mine[0] || id == mine[1];
  };
  if (is_mine(home)) return home;
  for (int w = 0; w < SOCK_SLOT_MAX / 32; ++w) {
    // Bits of other threads of the same home come and go meanwhile; the
    // caller's own are as it left them.
    uint32_t bits = __atomic_load_n(&sock_table[home].strays[w], __ATOMIC_RELAXED);
    while (bits != 0) {
      const int i = w * 32 + __builtin_ctz(bits);
      if (is_mine(i)) return i;
      bits &= bits - 1;
    }
  }
  return -1;
}

// Whether slot i, found by find_mine, is held by tid rather than parked.
bool held_by(int i, sys_thread_key_t tid) { return i >= 0 && owner(sock_table[i]) == tid; }

void mark_stray(int home, int i, bool held) {
  uint32_t *word = &sock_table[home].strays[i / 32];
  const uint32_t bit = 1u << (i % 32);
  if (held) {
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELAXED);
  }
}

bool take(int i, sys_thread_key_t from, sys_thread_key_t to) {
  return __atomic_compare_exchange_n(&sock_table[i].thread_id, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

// Claims the first empty slot from tid's home onward, else the first parked
// one; -1 when every slot is held.
int claim(sys_thread_key_t tid) {
  const int home = sys_thread_home(tid);
  for (int pass = 0; pass < 2; ++pass) {
    const bool parked_too = pass == 1;
    int i = home;
    do {
      const sys_thread_key_t id = owner(sock_table[i]);
      const bool takeable = id == SYS_NO_THREAD || (parked_too && is_parked(id));
      if (takeable && take(i, id, tid)) {
        // A parked slot taken from another thread: its bit in that thread's
        // home goes (the slot is held by tid until tid parks it, so the
        // other cannot set the bit again meanwhile).
        const sys_thread_key_t before = id & ~PARKED_BIT;
        if (is_parked(id) && before != tid && i != sys_thread_home(before)) {
          mark_stray(sys_thread_home(before), i, false);
        }
        if (i != home) mark_stray(home, i, true);
        return i;
      }
      i = sys_probe_next(i, SOCK_SLOT_MAX);
    } while (i != home);
  }
  return -1;
}

// Parks slot i, held by tid: its fields first, its id last, so that a
// thread that takes it next finds it whole.
void park(int i, sys_thread_key_t tid) {
  sock_slot &slot = sock_table[i];
  __atomic_store_n(&slot.sock, SYS_NO_SOCKET, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.thread_id, parked(tid), __ATOMIC_RELEASE);
}

sys_socket_t sock_of(const sock_slot &slot) {
  return __atomic_load_n(&slot.sock, __ATOMIC_RELAXED);
}

// Frees slot i, whose id was `id` (a key or a parked one), for good: a
// sweep's step. The slot is taken from that id by compare-and-swap and held
// while its socket is read and its bit goes, so that no thread can settle
// there meanwhile; a slot whose id changed since it was read stays as it
// is. A held slot's socket is closed.
void free_slot(int i, sys_thread_key_t id) {
  sock_slot &slot = sock_table[i];
  if (!take(i, id, SWEEPING)) return;
  if (!is_parked(id)) sys_sock_close(sock_of(slot));
  __atomic_store_n(&slot.sock, SYS_NO_SOCKET, __ATOMIC_RELAXED);
  const sys_thread_key_t tid = id & ~PARKED_BIT;
  const int home = sys_thread_home(tid);
  if (i != home) mark_stray(home, i, false);
  __atomic_store_n(&slot.thread_id, SYS_NO_THREAD, __ATOMIC_RELEASE);
}

}  // namespace

bool sys_sock_slot_held(const sock_slot &slot) {
  const sys_thread_key_t id = owner(slot);
  return id != SYS_NO_THREAD && id != SWEEPING && !is_parked(id);
}

int sys_thread_hash(sys_thread_key_t key, int bits) {
  return sys_hash_bits(static_cast<uint64_t>(key), bits);
}

int sys_thread_home(sys_thread_key_t key) { return sys_thread_hash(key, HOME_BITS); }

int SYS_init_sock_table() {
  sys_lock_guard guard(sock_table_init_lock);
  for (sock_slot &slot : sock_table) slot = FREE_SLOT;
  return 0;
}

int sys_register_sock_in(sys_socket_t s, int mine) {
  const sys_thread_key_t tid = sys_thread_key();
  // Its own slot, held (the entry is replaced) or parked (taken back, unless
  // another thread took it meanwhile); else a new one. Only the thread
  // itself gives itself a slot, so one it did not have earlier in the
  // request it does not have now.
  int i = mine == SYS_SLOT_UNKNOWN ? find_mine(tid) : mine;
  if (i >= 0 && !held_by(i, tid) && !take(i, parked(tid), tid)) i = -1;
  if (i < 0) i = claim(tid);
  if (i < 0) return -1;
  __atomic_store_n(&sock_table[i].sock, s, __ATOMIC_RELAXED);
  return i;
}

int SYS_register_sock(sys_socket_t s) {
  return sys_register_sock_in(s, SYS_SLOT_UNKNOWN) >= 0 ? 0 : SYS_ERR_REGISTRY;
}

int sys_find_sock_in(sys_socket_t *s, int *mine) {
  const sys_thread_key_t tid = sys_thread_key();
  const int i = find_mine(tid);
  *mine = i;
  if (!held_by(i, tid)) return SYS_ERR_GENERAL;
  *s = sock_of(sock_table[i]);
  return 0;
}

int SYS_find_sock(sys_socket_t *s) {
  int mine = -1;
  return sys_find_sock_in(s, &mine);
}

int sys_close_sock_in(int slot, sys_socket_t s) {
  park(slot, sys_thread_key());
  // Once the slot is free nothing else refers to the socket: it is the
  // caller's own, and no other thread can be handed its number before it is
  // closed.
  return sys_sock_close(s) == 0 ? 0 : SYS_ERR_GENERAL;
}

int SYS_close_sock(sys_socket_t s) {
  const sys_thread_key_t tid = sys_thread_key();
  const int i = find_mine(tid);
  if (!held_by(i, tid)) return SYS_ERR_REGISTRY;
  return sys_close_sock_in(i, s);
}

// The unload-side sweeps below take sock_table_lock only against each
// other; requests never take it. They free the slots of threads that are
// not inside a request, which therefore do not touch their slots meanwhile,
// and every parked slot.

int SYS_close_all_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t id = owner(sock_table[i]);
    if (id == SYS_NO_THREAD || id == SWEEPING) continue;
    free_slot(i, id);
  }
  return 0;
}

void sys_close_idle_socks() {
  if (!sys_requests_hold()) return;
  {
    sys_lock_guard guard(sock_table_lock);
    for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
      const sys_thread_key_t id = owner(sock_table[i]);
      if (id == SYS_NO_THREAD || id == SWEEPING) continue;
      if (!is_parked(id) && sys_thread_inside_request(id)) continue;
      free_slot(i, id);
    }
  }
  sys_requests_release();
}

void sys_sock_table_after_fork() {
  // The parent's other threads are not in the child, and a thread the child
  // starts may be given one of their keys.
  const sys_thread_key_t self = sys_thread_key();
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    const sys_thread_key_t id = owner(sock_table[i]);
    if (id == SYS_NO_THREAD || id == SWEEPING || id == self || id == parked(self)) continue;
    free_slot(i, id);
  }
}
