// SPDX-License-Identifier: MIT
// The platform layer: the few operating-system services the socket library
// needs, under names of our own. One implementation per platform
// (sys_platform_posix.cpp, sys_platform_win32.cpp); nothing above this layer
// includes a system networking or threading header.
//
// Error numbers: every socket operation here leaves its error number where
// sys_last_error() finds it, as the platform's socket layer does.
#ifndef DOVI_SYS_PLATFORM_H
#define DOVI_SYS_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A socket handle. -1 never names a real socket.
using sys_socket_t = std::intptr_t;
constexpr sys_socket_t SYS_NO_SOCKET = -1;

// The key under which the connection registry records a thread: an
// identifier the C library already holds for the calling thread (its own
// handle on POSIX), so asking for it costs no system call. Two live threads
// never share one; all bits set never names a real thread.
using sys_thread_key_t = std::uintptr_t;
constexpr sys_thread_key_t SYS_NO_THREAD = ~static_cast<sys_thread_key_t>(0);

// A process-wide mutual-exclusion lock in static storage. Its content
// belongs to the platform implementation.
struct sys_lock {
  alignas(16) unsigned char opaque[64];
};

void sys_lock_create(sys_lock *lock);
void sys_lock_delete(sys_lock *lock);
void sys_lock_enter(sys_lock *lock);
void sys_lock_leave(sys_lock *lock);

// The calling thread's registry key; no system call, no allocation.
sys_thread_key_t sys_thread_key();
// Runs fn in the child of every fork() from now on, on its only thread.
// A platform without fork does nothing.
void sys_at_fork_child(void (*fn)());

// Starting and stopping the socket layer (version 2.2 where it has one).
// Return 0 on success; a platform without such a step does nothing.
int sys_net_start();
int sys_net_stop();

// TCP/IPv4 stream socket, or SYS_NO_SOCKET. Where the platform can do it in
// the same call (POSIX), the socket is already non-blocking and
// close-on-exec.
sys_socket_t sys_sock_create();
// Makes s non-blocking: 0 or -1. Nothing to do (0, no system call) where
// sys_sock_create already did it.
int sys_sock_set_nonblocking(sys_socket_t s);
// connect to ip:port, both in network byte order. 0 or -1.
int sys_sock_connect(sys_socket_t s, uint32_t ip_net, uint16_t port_net);

enum sys_wait_dir { SYS_WAIT_READ, SYS_WAIT_WRITE };
// Waits until s is readable or writable, for at most timeout_s seconds.
// 1 ready, 0 timed out, -1 failure. A negative time-out fails at once on
// POSIX (EINVAL, as select() does there); on Windows it is passed to select()
// unchanged and the socket layer's answer is taken as it comes.
int sys_sock_wait(sys_socket_t s, sys_wait_dir dir, int32_t timeout_s);
// The connection wait over the n sockets of the attempts under way (n at
// most SYS_CONNECT_WAIT_MAX), for at most timeout_us microseconds: sets
// done[i] for each socket whose connection attempt has ended, connected or
// failed (a failure that the socket layer reports only as an exception counts
// too). Returns how many ended, 0 when the time ran out, -1 on failure. A
// negative time-out never waits: it fails at once (POSIX) or times out at
// once (Windows Sockets).
constexpr int SYS_CONNECT_WAIT_MAX = 16;
int sys_sock_wait_connect(const sys_socket_t *socks, int n, int64_t timeout_us, bool *done);
// Reads the pending error (SO_ERROR) into *value. 0 or -1.
int sys_sock_pending_error(sys_socket_t s, int *value);
// Number of bytes moved, or -1. Sending never raises a signal.
int sys_sock_send(sys_socket_t s, const void *data, int len);
int sys_sock_recv(sys_socket_t s, void *data, int len);
// 0 or -1.
int sys_sock_close(sys_socket_t s);

// The calling thread's last socket error number.
int sys_last_error();
// Makes e the calling thread's last socket error again, as sys_last_error()
// reports it; used to take back the "not ready yet" of a transfer that was
// tried before any wait.
void sys_set_last_error(int e);
// Makes e the calling thread's runtime errno.
void sys_set_errno(int e);
// The calling thread's runtime errno.
int sys_errno();
// Whether e means "not ready yet": try the transfer again, or go on to the
// connection wait.
bool sys_error_not_ready(int e);
// The runtime's message for error number e, NUL-terminated within size bytes.
// Thread-safe.
void sys_error_message(int e, char *buf, size_t size);

// inet_addr: dotted text of one to four parts (decimal, octal, hex) to a
// network-order address; the all-ones value for anything else.
uint32_t sys_inet_addr(const char *text);

// ---- look-up -----------------------------------------------------------------

// One asynchronous look-up of a host's IPv4 address through the platform's
// own resolver (hosts file and name-service configuration, as a blocking
// look-up would use). Its request, name, hints and result are allocated
// when it starts and belong to the platform's resolver until it ends: the
// resolver never writes into the library's own storage and runs no code of
// the library's. A look-up cannot be cancelled; one still under way must
// not be freed, and may be left allocated for good.
struct sys_lookup;

enum sys_lookup_state {
  SYS_LOOKUP_RUNNING,
  SYS_LOOKUP_FOUND,       // *ip_net holds the first IPv4 address
  SYS_LOOKUP_NO_ADDRESS,  // a definite answer: the name has no IPv4 address
  SYS_LOOKUP_FAILED,      // any other failure; it may pass
};

// Starts a look-up of host; null when the platform could not start one
// (a failure that may pass). Where the platform has no asynchronous form,
// the look-up runs to its end here, unbounded.
sys_lookup *sys_lookup_start(const char *host);
// Waits at most wait_us microseconds (0 or less: not at all) for the look-up
// to end; true when it has ended. Several threads may wait on one look-up.
bool sys_lookup_wait(sys_lookup *l, int64_t wait_us);
// Where the look-up stands, without waiting; once it has ended, *ip_net (on
// SYS_LOOKUP_FOUND) and *error (the platform's own code) are set.
sys_lookup_state sys_lookup_poll(sys_lookup *l, uint32_t *ip_net, int *error);
// Frees a look-up that has ended.
void sys_lookup_free(sys_lookup *l);
// The platform's text for a look-up's error code, NUL-terminated within
// size bytes. Thread-safe.
void sys_lookup_error_text(int error, char *buf, size_t size);
// In the child of a fork, on its only thread: look-ups started from now on
// run synchronously where the asynchronous form cannot be trusted there.
void sys_lookup_forked();

// Opens path for reading as text when it names a regular file; null
// otherwise. A FIFO would block the open until a writer comes, and a device
// such as /dev/zero never ends, so neither may reach the reader.
std::FILE *sys_open_regular_file(const char *path);

// ---- for the trace -----------------------------------------------------------

// The kernel's number for the calling thread, as a debugger or ps shows it.
// Asked of the system on every call: only the trace uses it.
uint32_t sys_os_thread_id();

// Microseconds from a fixed point in the past; never goes back.
int64_t sys_monotonic_us();
// Milliseconds since 1970-01-01 UTC.
int64_t sys_wall_time_ms();

// A file the library writes to. -1 never names one.
using sys_file_t = std::intptr_t;
constexpr sys_file_t SYS_NO_FILE = -1;

// Opens path for appending, creating it readable and writable by its owner
// alone where the platform has such permissions. SYS_NO_FILE on failure.
sys_file_t sys_file_open_append(const char *path);
// The process's standard error; never closed by the library.
sys_file_t sys_file_stderr();
// Writes len bytes with one system call (a write to a file opened for
// appending lands whole at its end). The number written, or -1.
int sys_file_write(sys_file_t f, const void *data, int len);
void sys_file_close(sys_file_t f);

// Whether e means the peer refused the connection.
bool sys_error_refused(int e);

// Directory prefix of the configuration file when SYS_CONF_PATH is unset,
// including its trailing separator.
const char *sys_default_conf_dir();

// The library's load and unload steps. They are defined by the library
// proper; the platform's entry binding (sys_entry_*.cpp) calls them when the
// operating system loads or unloads the shared library. Windows gives the
// process-detach notification of an exiting process after its other threads
// are gone; a POSIX exit() runs the destructor with them still running.
void dovi_library_load();
void dovi_library_unload();
// The unload step where other threads may still be inside a request.
void dovi_library_unload_beside_requests();

#endif
