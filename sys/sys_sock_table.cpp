// SPDX-License-Identifier: MIT
// The per-thread connection registry: at most one recorded connection per
// thread, keyed by the caller's own thread id, so a thread only ever finds,
// re-uses or frees its own entry.
#include <ctime>

#include "sys/sys_socket.h"

sock_slot sock_table[SOCK_SLOT_MAX];

namespace {

constexpr sock_slot FREE_SLOT = {SYS_NO_THREAD, SYS_NO_SOCKET, 0};

bool is_free(const sock_slot &slot) { return slot.thread_id == SYS_NO_THREAD; }

// First slot owned by tid, or -1.
int find_own(sys_thread_key_t tid) {
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    if (sock_table[i].thread_id == tid) return i;
  }
  return -1;
}

}  // namespace

int SYS_init_sock_table() {
  sys_lock_guard guard(sock_table_init_lock);
  for (sock_slot &slot : sock_table) slot = FREE_SLOT;
  return 0;
}

int SYS_register_sock(sys_socket_t s) {
  sys_lock_guard guard(sock_table_lock);
  const sys_thread_key_t tid = sys_thread_key();
  for (sock_slot &slot : sock_table) {
    if (is_free(slot) || slot.thread_id == tid) {
      slot = sock_slot{tid, s, static_cast<int32_t>(std::time(nullptr))};
      return 0;
    }
  }
  return SYS_ERR_REGISTRY;
}

int SYS_find_sock(sys_socket_t *s) {
  sys_lock_guard guard(sock_table_lock);
  const int i = find_own(sys_thread_key());
  if (i < 0) return SYS_ERR_GENERAL;
  *s = sock_table[i].sock;
  return 0;
}

int SYS_close_sock(sys_socket_t s) {
  {
    sys_lock_guard guard(sock_table_lock);
    const int i = find_own(sys_thread_key());
    if (i < 0) return SYS_ERR_REGISTRY;
    sock_table[i] = FREE_SLOT;
  }
  // The socket is closed after the lock is released. Closing a TCP socket
  // runs its shutdown exchange inside the call (on loopback the peer's side
  // of it as well), and under the lock that serialised the end of every
  // request in the process. Once the slot is free nothing else refers to
  // the socket: it is the caller's own, and no other thread can be handed
  // its number before it is closed.
  return sys_sock_close(s) == 0 ? 0 : SYS_ERR_GENERAL;
}

int SYS_close_all_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (sock_slot &slot : sock_table) {
    if (is_free(slot)) continue;
    sys_sock_close(slot.sock);
    slot = FREE_SLOT;
  }
  return 0;
}

void sys_close_idle_socks() {
  sys_lock_guard guard(sock_table_lock);
  for (sock_slot &slot : sock_table) {
    if (is_free(slot) || sys_thread_inside_request(slot.thread_id)) continue;
    sys_sock_close(slot.sock);
    slot = FREE_SLOT;
  }
}

void sys_sock_table_after_fork() {
  // The parent's other threads are not in the child, and a thread the child
  // starts may be given one of their keys.
  const sys_thread_key_t self = sys_thread_key();
  for (sock_slot &slot : sock_table) {
    if (is_free(slot) || slot.thread_id == self) continue;
    sys_sock_close(slot.sock);
    slot = FREE_SLOT;
  }
}
