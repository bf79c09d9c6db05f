// SPDX-License-Identifier: MIT
// The call table: one entry per thread, claimed when the thread's call is
// admitted and kept for it afterwards. An entry holds every socket of the
// thread's call from the moment it is opened: the attempts of a connection
// step under way (staggered, hedged, a kept probe) and the connection the
// step recorded. It is also the per-thread connection registry: the
// registry's operations find, record and free the calling thread's
// connection in its entry.
//
// Who touches an entry: its owner, and a sweep (the unload's, the idle
// sweep at exit, the fork child's) only after taking the entry from its
// owner with one compare-and-swap of the owner word. An entry whose owner is
// inside a call is never taken, except by the full unload (no call is in
// flight then) and in a fork child (its owner did not come along), so no
// sweep can close a socket that a running call uses.
#ifndef DOVI_SYS_CALL_TABLE_H
#define DOVI_SYS_CALL_TABLE_H

#include "sys/sys_platform.h"

// The table's entries: as many threads as this are inside a call and
// recorded at once; a call beyond them works unrecorded.
constexpr int SOCK_SLOT_MAX = 128;
// The sockets of a connection step under way that an entry holds beside the
// recorded connection.
constexpr int CALL_ATTEMPT_MAX = SYS_CONNECT_WAIT_MAX;

// Where a call stands in the table, as admission gave it: an entry's index,
// or one of these.
constexpr int SYS_CALL_UNRECORDED = -1;  // admitted, but every entry was taken
constexpr int SYS_CALL_NONE = -2;        // not inside a call (a direct registry user)

// One entry, on cache lines of its own: a call writes only its own entry.
struct alignas(64) call_entry {
  // SYS_NO_THREAD: free. A thread's key: the entry is that thread's, outside
  // a call, and holds nothing; with CALL_HOLDS set, it holds a connection
  // registered outside a call. The key with CALL_INSIDE set: that thread is
  // inside a call.
  sys_thread_key_t owner;
  sys_socket_t conn;  // the recorded connection, or SYS_NO_SOCKET
  sys_socket_t attempts[CALL_ATTEMPT_MAX];
};
// Keys are addresses of at least four bytes' alignment (a thread block, a
// thread's descriptor), so their two lowest bits are free for these.
constexpr sys_thread_key_t CALL_INSIDE = 1;
constexpr sys_thread_key_t CALL_HOLDS = 2;
constexpr sys_thread_key_t CALL_FLAGS = CALL_INSIDE | CALL_HOLDS;

// Read and written with atomic operations only while other threads run.
extern call_entry call_table[SOCK_SLOT_MAX];

// The entry from which a thread's search starts: its key spread over the
// table.
int sys_call_home(sys_thread_key_t key);

// ---- admission -------------------------------------------------------------

// Admits the calling thread's call: *entry is its entry (claimed or taken
// back), or SYS_CALL_UNRECORDED when every entry belongs to another thread.
// False once an unload has released the library's state: the call must
// then touch none of it. A call that meets an unload looking for calls in
// flight pauses until its verdict.
bool sys_request_enter(int *entry);
// Ends the call; any socket still in its entry is closed.
void sys_request_leave(int entry);
// True when no call is in flight; from then on none is admitted.
bool sys_requests_stop();
// Holds admission closed (a call that comes meanwhile waits), false when an
// unload holds it or has ended it; sys_requests_release opens it again.
bool sys_requests_hold();
void sys_requests_release();
// Admission opens and no call is counted in: at load.
void sys_requests_reset();

// Counts one call in for the life of the guard.
class sys_request_guard {
 public:
  sys_request_guard() : admitted_(sys_request_enter(&entry_)) {}
  ~sys_request_guard() {
    if (admitted_) sys_request_leave(entry_);
  }
  sys_request_guard(const sys_request_guard &) = delete;
  sys_request_guard &operator=(const sys_request_guard &) = delete;
  bool admitted() const { return admitted_; }
  int entry() const { return entry_; }

 private:
  int entry_ = SYS_CALL_UNRECORDED;
  bool admitted_;
};

// ---- a call's sockets ------------------------------------------------------
// `entry` is what admission gave; the functions do nothing with an
// unrecorded call's entry but what they say of its socket.

// An attempt's socket was opened, or is closed now.
void sys_call_attempt_opened(int entry, sys_socket_t s);
void sys_call_attempt_closed(int entry, sys_socket_t s);
// Closes what a thread that ended inside a call left in the entry the
// calling thread now has (the system gave it the same key): a reply still
// on its way there would be taken as this call's.
void sys_call_close_left(int entry);
// The attempt s connected: it becomes the entry's recorded connection.
// False for an unrecorded call.
bool sys_call_record(int entry, sys_socket_t s);
// Frees the recorded connection and closes s: 0, or -1 when closing failed.
int sys_call_release(int entry, sys_socket_t s);

// ---- the registry's operations ---------------------------------------------

extern sys_lock sock_table_lock;       // the sweeps, against each other
extern sys_lock sock_table_init_lock;  // the table while it is emptied

int SYS_init_sock_table();
int SYS_register_sock(sys_socket_t s);
int SYS_find_sock(sys_socket_t *s);
int SYS_close_sock(sys_socket_t s);
int SYS_close_all_socks();
// Closes and frees the entries of the threads that are outside a call.
// Admission is held closed while it runs. Does nothing while an unload
// holds admission.
void sys_close_idle_socks();
// In the child of a fork: closes every socket held in the entries of the
// parent's other threads (the child's copies) and frees them, and forgets
// their calls. Takes no lock.
void sys_call_table_after_fork();

#endif
