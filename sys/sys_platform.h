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

// The calling thread's registry key; no system call, no allocation. Its
// lowest bit is always clear (the registry uses that bit), and no live
// thread shares it.
sys_thread_key_t sys_thread_key();
// Runs prepare in the thread that calls fork() before the fork, then parent
// in that thread of the parent and child on the child's only thread, for
// every fork() from now on. A platform without fork does nothing.
void sys_at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Holds off the host's cancellation of the calling thread for the life of
// the guard (an exported call): a cancellation requested meanwhile takes
// effect at the thread's next cancellation point after the call. No system
// call; a platform without thread cancellation does nothing.
class sys_cancel_guard {
 public:
  sys_cancel_guard();
  ~sys_cancel_guard();
  sys_cancel_guard(const sys_cancel_guard &) = delete;
  sys_cancel_guard &operator=(const sys_cancel_guard &) = delete;

 private:
  int old_state_;
};

// Starts the socket layer (version 2.2 where it has one), once for the life
// of the loaded library, on its first use: the operations below that open a
// socket or look a name up call it themselves, since the socket layer must
// not be started while the loader runs the library's load step. 0 when the
// layer runs; a failed start is not tried again: it returns -1 with the
// start's error number as the last socket error, and so does every socket
// or look-up operation after it. A platform without such a step does nothing.
int sys_net_start();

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
// Waits until s is readable or writable, for at most timeout_us
// microseconds. 1 ready, 0 timed out, -1 failure. A time-out leaves the last
// socket error as it was. A negative time-out fails at once on POSIX (EINVAL,
// as select() does there); on Windows it is passed to select() unchanged and
// the socket layer's answer is taken as it comes.
int sys_sock_wait(sys_socket_t s, sys_wait_dir dir, int64_t timeout_us);
// The connection wait over the n sockets of the attempts under way (n at
// most SYS_CONNECT_WAIT_MAX), for at most timeout_us microseconds: sets
// done[i] for each socket whose connection attempt has ended, connected or
// failed (a failure that the socket layer reports only as an exception counts
// too). Returns how many ended, 0 when the time ran out, -1 on failure. A
// negative time-out never waits: it fails at once (POSIX) or times out at
// once (Windows Sockets). The time-out counts from from_us, a reading of
// sys_monotonic_us() the caller took just before, so that the POSIX wait
// reads no clock of its own; Windows Sockets counts it from the call.
// connected[i] is set where the wait itself showed that attempt connected,
// so that its pending error need not be read; where it is not set, the
// pending error tells.
constexpr int SYS_CONNECT_WAIT_MAX = 16;
int sys_sock_wait_connect(const sys_socket_t *socks, int n, int64_t from_us, int64_t timeout_us,
                          bool *done, bool *connected);
// Reads the pending error (SO_ERROR) into *value. 0 or -1.
int sys_sock_pending_error(sys_socket_t s, int *value);
// Asks for TCP Fast Open on a socket not yet connected: with a cookie from
// an earlier connection, its connect returns at once and the first send
// goes in the SYN. 0, or -1 where the platform does not do it (Windows for
// now).
int sys_sock_set_fast_open(sys_socket_t s);
bool sys_fast_open_supported();
// Whether the connection's handshake has completed: 1 yes, 0 its SYN is
// still unanswered, -1 unknown (where the platform cannot tell).
int sys_sock_handshake_done(sys_socket_t s);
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
// The platform's error number for a wait that ran out (ETIMEDOUT, or
// WSAETIMEDOUT under Windows Sockets).
int sys_timeout_error();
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

// One look-up of a host's IPv4 address through the platform's own resolver
// (hosts file and name-service configuration, as a blocking look-up would
// use). Its request, name, hints and result are allocated when it is made
// and belong to the platform's resolver from the moment it runs until it
// ends: the resolver never writes into the library's own storage and runs no
// code of the library's. A look-up cannot be cancelled; one that has run and
// not ended must not be freed, and may be left allocated for good.
//
// Making a look-up (sys_lookup_new) only allocates it, so that a caller can
// reserve it under a lock; running it (sys_lookup_run) is done outside every
// lock. Where the platform has an asynchronous form, the run only starts it;
// where it has none, or the form cannot be used (a fork child), the run is
// the whole look-up, on the calling thread, bounded by the resolver's own
// time-outs only. Either way, other threads may wait for the look-up and ask
// where it stands while it runs, each within its own bound.
struct sys_lookup;

enum sys_lookup_state {
  SYS_LOOKUP_RUNNING,     // made and not yet run, or running
  SYS_LOOKUP_FOUND,       // *ip_net holds the first IPv4 address
  SYS_LOOKUP_NO_ADDRESS,  // a definite answer: the name has no IPv4 address
  SYS_LOOKUP_FAILED,      // any other failure; it may pass
};

// The error of a look-up that the platform could not start (no thread, no
// memory): a failure that may pass. sys_lookup_error_text calls it "not
// started".
constexpr int SYS_LOOKUP_NOT_STARTED = -100000;

// Makes a look-up of host without running it; null when there is no memory
// for it or the name is longer than 255 bytes.
sys_lookup *sys_lookup_new(const char *host);
// Runs a look-up made by sys_lookup_new, once; see above for how long it
// takes. A failure to start ends the look-up with SYS_LOOKUP_NOT_STARTED.
void sys_lookup_run(sys_lookup *l);
// Waits at most wait_us microseconds (0 or less: not at all) for the look-up
// to end; true when it has ended. Several threads may wait on one look-up,
// before, while and after it runs. No waiter leaves anything of its own with
// the resolver once the wait returns.
bool sys_lookup_wait(sys_lookup *l, int64_t wait_us);
// Where the look-up stands, without waiting; once it has ended, *ip_net (on
// SYS_LOOKUP_FOUND) and *error (the platform's own code) are set.
sys_lookup_state sys_lookup_poll(sys_lookup *l, uint32_t *ip_net, int *error);
// Frees a look-up that has ended, or one that was never run.
void sys_lookup_free(sys_lookup *l);
// The platform's text for a look-up's error code, NUL-terminated within
// size bytes. Thread-safe.
void sys_lookup_error_text(int error, char *buf, size_t size);
// Runs every look-up from now on in the synchronous form, on platforms
// where the asynchronous one cannot be trusted in the child of a fork.
// Called there, on the child's only thread.
void sys_lookup_go_synchronous();

// ---- settings and paths ------------------------------------------------------

// The value of the environment variable name, or null when it is unset.
// Windows reads the process environment itself (wide), so that a value the
// host set with SetEnvironmentVariable counts whatever C runtime it uses, and
// hands it back in UTF-8 in buf, NUL-terminated within size bytes: a longer
// value is cut at a character boundary, and *cut (where given) says so. POSIX
// hands back the C library's own string, whole (*cut false). Called at load
// only; the result is read before the environment can change.
const char *sys_env_get(const char *name, char *buf, size_t size, bool *cut = nullptr);

// The number of bytes that the first max_chars characters of path take: a
// character is a byte on POSIX and a UTF-8 sequence on Windows.
size_t sys_path_prefix_bytes(const char *path, size_t max_chars);

// Paths are UTF-8 on Windows and opened with the wide file calls; POSIX takes
// them byte for byte.
//
// Opens path for reading as text when it names a regular file; null
// otherwise. A FIFO would block the open until a writer comes, and a device
// such as /dev/zero never ends, so neither may reach the reader. On null,
// errno says why (EISDIR for a directory, EINVAL for another kind of file).
std::FILE *sys_open_regular_file(const char *path);

// ---- for the trace -----------------------------------------------------------

// The kernel's number for the calling thread, as a debugger or ps shows it.
// Asked of the system on every call: only the trace uses it.
uint32_t sys_os_thread_id();

// Microseconds from a fixed point in the past; never goes back.
int64_t sys_monotonic_us();
// Gives up the processor for about `us` microseconds (0: only yields it).
void sys_pause_us(int us);
// Milliseconds since 1970-01-01 UTC.
int64_t sys_wall_time_ms();

// A file the library writes to. -1 never names one.
using sys_file_t = std::intptr_t;
constexpr sys_file_t SYS_NO_FILE = -1;

// What a file the library writes to turned out to be when it was opened.
enum sys_file_kind {
  SYS_FILE_REGULAR,  // a file on disk: a write never waits for a reader
  SYS_FILE_STREAM,   // a pipe, terminal or device: a write could wait
  SYS_FILE_SOCKET,   // a socket: a write could wait
};
// The reason sys_file_open_append gives for a path that exists but names
// no regular file.
constexpr int SYS_FILE_NOT_REGULAR = -1;

// Opens path for appending when it names a regular file, or nothing yet (the
// file is then created, readable and writable by its owner alone where the
// platform has such permissions). The open never waits: a FIFO, a device, a
// socket, a named pipe or a console is refused with *error set to
// SYS_FILE_NOT_REGULAR. SYS_NO_FILE on failure, with *error set to the
// error number or SYS_FILE_NOT_REGULAR.
sys_file_t sys_file_open_append(const char *path, int *error);
// The process's standard error and what it is; never closed by the library,
// and its flags are never changed (it is the host's).
sys_file_t sys_file_stderr(sys_file_kind *kind);
// Writes at most len bytes with one system call (a write to a file opened
// for appending lands whole at its end). The number written, or -1.
int sys_file_write(sys_file_t f, const void *data, int len);
// Writes to a stream or socket of the given kind without waiting, with one
// system call: the number of bytes that went at once (a socket may take a
// part), 0 when there is no room now, -1 when the reader has gone. At most
// SYS_STREAM_WRITE_MAX bytes, which a pipe takes whole or not at all. Never
// raises a signal in the host and changes neither the stream's flags nor
// any signal disposition.
constexpr int SYS_STREAM_WRITE_MAX = 4096;
int sys_file_write_nowait(sys_file_t f, sys_file_kind kind, const void *data, int len);
void sys_file_close(sys_file_t f);

// Whether e means the peer refused the connection.
bool sys_error_refused(int e);

// Directory prefix of the configuration file when SYS_CONF_PATH is unset,
// including its trailing separator.
const char *sys_default_conf_dir();

#endif
