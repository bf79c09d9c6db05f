// SPDX-License-Identifier: MIT
// Looking into and filling the call table from a test.
#ifndef DOVI_TEST_CALL_TABLE_VIEW_H
#define DOVI_TEST_CALL_TABLE_VIEW_H

#include "sys/sys_call_table.h"

namespace dovi_test {

// Entry i as another thread's outside a call (key + 4 * i), recording
// sock + i (sock_step 1) or sock for every entry (sock_step 0).
inline void fill_call_table(sys_thread_key_t key, sys_socket_t sock, int sock_step = 0) {
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    call_entry &e = call_table[i];
    e.owner = (key + 4 * static_cast<sys_thread_key_t>(i)) | CALL_HOLDS;
    e.conn = sock + sock_step * i;
    for (sys_socket_t &a : e.attempts) a = SYS_NO_SOCKET;
  }
}

// How many entries record a connection or hold an attempt.
inline int call_table_holding() {
  int n = 0;
  for (const call_entry &e : call_table) {
    bool holds = __atomic_load_n(&e.conn, __ATOMIC_RELAXED) != SYS_NO_SOCKET;
    for (const sys_socket_t &a : e.attempts) {
      holds = holds || __atomic_load_n(&a, __ATOMIC_RELAXED) != SYS_NO_SOCKET;
    }
    n += holds;
  }
  return n;
}

// How many entries record a connection.
inline int call_table_recorded() {
  int n = 0;
  for (const call_entry &e : call_table)
    n += __atomic_load_n(&e.conn, __ATOMIC_RELAXED) != SYS_NO_SOCKET;
  return n;
}

// Whether the thread with this key is inside a call with an entry.
inline bool call_table_has_call_of(sys_thread_key_t key) {
  for (const call_entry &e : call_table) {
    if (__atomic_load_n(&e.owner, __ATOMIC_SEQ_CST) == (key | CALL_INSIDE)) return true;
  }
  return false;
}

}  // namespace dovi_test

#endif
