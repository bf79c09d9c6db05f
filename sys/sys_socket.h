// SPDX-License-Identifier: MIT
// The socket library: timed transfers and the socket time-out, the server
// table and its configuration file, connection with failover, the
// per-thread connection registry, and the library's start-up and shutdown.
//
// Results: 0 for success, -1 general failure, -2 configuration failure,
// -4 registry failure; SYS_send_n and SYS_recv_n return the requested length
// on success. Every operation that writes an error text replaces its content
// and never writes more than err_size bytes, terminator included.
#ifndef DOVI_SYS_SOCKET_H
#define DOVI_SYS_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_platform.h"

constexpr int SVR_MAX = 10;
constexpr int SOCK_SLOT_MAX = 128;
constexpr int SYS_PATH_MAX = 255;
constexpr int SYS_SOCK_TIMEOUT_DEFAULT = 5;
constexpr int SYS_ERR_GENERAL = -1;
constexpr int SYS_ERR_CONF = -2;
constexpr int SYS_ERR_REGISTRY = -4;
// Size of the start-up error text: room for the loader's longest message.
constexpr size_t SYS_START_ERR_SIZE = 512;

extern const char SYS_CONF_FILE_NAME[];  // "sys_svr.conf"

// ---- locks -----------------------------------------------------------------

extern sys_lock timeout_lock;
extern sys_lock svr_table_lock;
extern sys_lock sock_table_lock;
extern sys_lock sock_table_init_lock;

// Holds one lock for the life of the guard; the only way the library takes
// a lock.
class sys_lock_guard {
 public:
  explicit sys_lock_guard(sys_lock &lock) : lock_(lock) { sys_lock_enter(&lock_); }
  ~sys_lock_guard() { sys_lock_leave(&lock_); }
  sys_lock_guard(const sys_lock_guard &) = delete;
  sys_lock_guard &operator=(const sys_lock_guard &) = delete;

 private:
  sys_lock &lock_;
};

// ---- socket operations with time-outs --------------------------------------

// The socket time-out in whole seconds; written only at start-up.
extern int32_t sock_timeout;

int SYS_init_timeout();
int SYS_get_errno();
int SYS_send_n(sys_socket_t s, const void *data, int32_t len, char *err_text, size_t err_size);
int SYS_recv_n(sys_socket_t s, void *buf, int32_t len, char *err_text, size_t err_size);
// Receives what has arrived, up to `most` bytes, until at least `least` are
// in; returns the count (least to most), or -1 as SYS_recv_n. Each receive
// follows a readiness wait, the first one included: it takes an answer that
// is still on its way, in as few receives as the data allows. A `least` of
// 0 or below is returned at once.
int SYS_recv_some(sys_socket_t s, void *buf, int32_t least, int32_t most, char *err_text,
                  size_t err_size);

// ---- server table ----------------------------------------------------------

struct svr_table {
  uint32_t ip[SVR_MAX];    // network byte order, as inet_addr gives it
  uint16_t port[SVR_MAX];  // network byte order
  int32_t count;           // positions visited from slot 0
  int32_t loaded;          // non-zero once loaded or registered
};

// The process-wide table, guarded by svr_table_lock.
extern svr_table g_svr_table;

int SYS_set_svr_addr(const char *addr, uint16_t port, int slot);
int SYS_read_svr_conf(svr_table *snapshot, char *err_text, size_t err_size);
void SYS_select_svr(uint32_t *ip, uint16_t *port, const svr_table *snapshot, int pos);
// Builds the configuration file's path into path (SYS_PATH_MAX + 1 bytes);
// returns false when the full path does not fit and was cut.
bool sys_conf_path(char *path);

// ---- connection with failover ----------------------------------------------

// On success *recorded tells whether the socket is recorded in the registry
// for the calling thread; one that is not must be closed by the caller.
int SYS_connect_svr(sys_socket_t *s, const svr_table *snapshot, char *err_text, size_t err_size,
                    bool *recorded);

// ---- per-thread connection registry ----------------------------------------

struct sock_slot {
  sys_thread_id_t thread_id;
  sys_socket_t sock;
  int32_t reg_time;
};

extern sock_slot sock_table[SOCK_SLOT_MAX];

int SYS_init_sock_table();
int SYS_register_sock(sys_socket_t s);
int SYS_find_sock(sys_socket_t *s);
int SYS_close_sock(sys_socket_t s);
int SYS_close_all_socks();

// ---- start-up and shutdown -------------------------------------------------

void SYS_lib_init();
// The whole start-up and shutdown sequences, in their order.
void sys_lib_load();
void sys_lib_unload();

#endif
