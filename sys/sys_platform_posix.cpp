// SPDX-License-Identifier: MIT
// The platform layer on POSIX systems (Linux first).
//
// Where POSIX and Windows Sockets differ, this file makes a Linux host get
// what a Windows host gets: the readiness wait is poll() (no FD_SETSIZE
// limit), survives signals for its whole time-out and refuses a negative
// time-out like select(); send never raises SIGPIPE.
#include "sys/sys_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "sys/sys_copy_text.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(sys_lock::opaque), "sys_lock too small");
static_assert(sizeof(int) <= sizeof(sys_socket_t), "socket handle too small");

namespace {

pthread_mutex_t *mutex_of(sys_lock *lock) {
  return std::launder(reinterpret_cast<pthread_mutex_t *>(lock->opaque));
}

int fd_of(sys_socket_t s) { return static_cast<int>(s); }

// The two flavours of strerror_r: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char *strerror_result(const char *text, char *) { return text; }
[[maybe_unused]] const char *strerror_result(int rc, char *buf) {
  return rc == 0 ? buf : "Unknown error";
}

}  // namespace

void sys_lock_create(sys_lock *lock) {
  new (lock->opaque) pthread_mutex_t;
  pthread_mutex_init(mutex_of(lock), nullptr);
}
void sys_lock_delete(sys_lock *lock) { pthread_mutex_destroy(mutex_of(lock)); }
void sys_lock_enter(sys_lock *lock) { pthread_mutex_lock(mutex_of(lock)); }
void sys_lock_leave(sys_lock *lock) { pthread_mutex_unlock(mutex_of(lock)); }

// pthread_self() reads the thread pointer: no system call, and no
// thread-local variable of the library's own, which would take part of the
// static TLS reserve that every dlopened library shares.
static_assert(sizeof(pthread_t) <= sizeof(sys_thread_key_t), "thread key too small");
sys_thread_key_t sys_thread_key() { return static_cast<sys_thread_key_t>(pthread_self()); }

void sys_at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

// pthread_setcancelstate only changes a flag of the thread: no system call.
sys_cancel_guard::sys_cancel_guard() : old_state_(PTHREAD_CANCEL_ENABLE) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state_);
}
sys_cancel_guard::~sys_cancel_guard() { pthread_setcancelstate(old_state_, nullptr); }

int sys_net_start() { return 0; }

sys_socket_t sys_sock_create() {
  // Non-blocking from the start: one system call where a separate FIONBIO
  // step would take two.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? SYS_NO_SOCKET : fd;
}

int sys_sock_set_nonblocking(sys_socket_t) { return 0; }

int sys_sock_connect(sys_socket_t s, uint32_t ip_net, uint16_t port_net) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = port_net;
  addr.sin_addr.s_addr = ip_net;
  return connect(fd_of(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 ? -1 : 0;
}

namespace {

// Waits on the n descriptors of pfds for at most timeout_us microseconds
// from now, the caller's reading of sys_monotonic_us().
// A signal neither ends the wait early nor leaves EINTR behind: a time-out is
// not an error of its own, so errno is as it was before the wait unless the
// wait failed.
//
// The kernel lets a poll end late by up to a thousandth of its time-out (a
// whole millisecond a second); a long wait is therefore split so that its
// last piece is short and ends on time, to the microsecond. The pieces
// before it end early anyway, so they are whole milliseconds given to
// poll, which costs less than ppoll's exact time; the last one goes to
// ppoll.
int poll_until(pollfd *pfds, int n, int64_t timeout_us, int64_t now) {
  const int saved_errno = errno;
  const int64_t deadline = now + timeout_us;
  for (;;) {
    int64_t left = deadline - now;
    if (left < 0) left = 0;
    const bool last = left <= 64000;
    int rc;
    if (last) {
      const timespec ts{static_cast<time_t>(left / 1000000),
                        static_cast<long>(left % 1000000) * 1000};
      rc = ppoll(pfds, static_cast<nfds_t>(n), &ts, nullptr);
    } else {
      const int64_t piece_ms = (left - left / 32) / 1000;
      rc = poll(pfds, static_cast<nfds_t>(n),
                piece_ms > INT_MAX ? INT_MAX : static_cast<int>(piece_ms));
    }
    if (rc > 0 || (rc == 0 && last)) {
      if (rc == 0) errno = saved_errno;
      return rc;
    }
    if (rc < 0 && errno != EINTR) return -1;
    errno = saved_errno;
    now = sys_monotonic_us();
  }
}

}  // namespace

int sys_sock_wait(sys_socket_t s, sys_wait_dir dir, int64_t timeout_us) {
  if (timeout_us < 0) {
    errno = EINVAL;
    return -1;
  }
  pollfd pfd{fd_of(s), static_cast<short>(dir == SYS_WAIT_READ ? POLLIN : POLLOUT), 0};
  const int rc = poll_until(&pfd, 1, timeout_us, sys_monotonic_us());
  return rc > 0 ? 1 : rc;
}

int sys_sock_wait_connect(const sys_socket_t *socks, int n, int64_t from_us, int64_t timeout_us,
                          bool *done, bool *connected) {
  if (timeout_us < 0 || n < 0 || n > SYS_CONNECT_WAIT_MAX) {
    errno = EINVAL;
    return -1;
  }
  // A refused attempt reports POLLERR or POLLHUP, which poll sets whatever
  // was asked for. A socket whose connect is still under way is not
  // writable, so writable with neither of them is connected.
  pollfd pfds[SYS_CONNECT_WAIT_MAX];
  for (int i = 0; i < n; ++i) pfds[i] = pollfd{fd_of(socks[i]), POLLOUT, 0};
  const int rc = poll_until(pfds, n, timeout_us, from_us);
  if (rc >= 0) {
    for (int i = 0; i < n; ++i) {
      done[i] = pfds[i].revents != 0;
      connected[i] = pfds[i].revents == POLLOUT;
    }
  }
  return rc;
}

int sys_sock_pending_error(sys_socket_t s, int *value) {
  socklen_t len = sizeof *value;
  return getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, value, &len) < 0 ? -1 : 0;
}

bool sys_fast_open_supported() {
#if defined(TCP_FASTOPEN_CONNECT)
  return true;
#else
  return false;
#endif
}

int sys_sock_set_fast_open(sys_socket_t s) {
#if defined(TCP_FASTOPEN_CONNECT)
  const int on = 1;
  return setsockopt(fd_of(s), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) < 0 ? -1 : 0;
#else
  (void)s;
  errno = ENOPROTOOPT;
  return -1;
#endif
}

int sys_sock_handshake_done(sys_socket_t s) {
#if defined(TCP_INFO)
  tcp_info info;
  socklen_t len = sizeof info;
  if (getsockopt(fd_of(s), IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return -1;
  return info.tcpi_state == TCP_SYN_SENT ? 0 : 1;
#else
  (void)s;
  return -1;
#endif
}

int sys_sock_send(sys_socket_t s, const void *data, int len) {
  const ssize_t n = send(fd_of(s), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int sys_sock_recv(sys_socket_t s, void *data, int len) {
  const ssize_t n = recv(fd_of(s), data, static_cast<size_t>(len), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

int sys_sock_close(sys_socket_t s) { return close(fd_of(s)) < 0 ? -1 : 0; }

int sys_last_error() { return errno; }
void sys_set_last_error(int e) { errno = e; }
void sys_set_errno(int e) { errno = e; }
int sys_errno() { return errno; }

int sys_timeout_error() { return ETIMEDOUT; }

bool sys_error_not_ready(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

void sys_error_message(int e, char *buf, size_t size) {
  if (size == 0) return;
  char tmp[256];
  tmp[0] = '\0';
  sys_copy_text(buf, size, strerror_result(strerror_r(e, tmp, sizeof tmp), tmp));
}

uint32_t sys_inet_addr(const char *text) { return inet_addr(text); }

// getaddrinfo_a with SIGEV_NONE: no signal and no callback, the caller asks
// gai_error() where the request stands. A wait polls gai_error() with short
// sleeps that grow, never gai_suspend() with a time-out: glibc links a
// suspending thread's waiter entry, which lives on that thread's stack, into
// the request, and its helper thread can write through that entry after a
// timed-out gai_suspend() has returned (seen as memory corruption in the
// host). Polling leaves nothing of the waiter's with the resolver.
//
// ThreadSanitizer cannot follow the threads glibc starts for these requests
// (they are created past its interceptors, and its runtime crashes on their
// first allocation), so its builds look up synchronously, as a platform
// without the asynchronous form does.
// In the child of a fork, glibc does not always run a new request at all
// (seen about once in ten forks while the parent had one under way), so
// look-ups there are synchronous too.
#if defined(__SANITIZE_THREAD__)
constexpr bool LOOKUP_ASYNC = false;
#else
constexpr bool LOOKUP_ASYNC = true;
#endif
bool g_lookup_synchronous = false;

// Where a look-up stands: made, handed to getaddrinfo_a, or ended with its
// result in sync_error (a synchronous look-up, or one that failed to start).
enum lookup_phase : int { PHASE_MADE, PHASE_QUEUED, PHASE_ENDED };

struct sys_lookup {
  gaicb cb;
  addrinfo hints;
  char name[256];
  std::atomic<int> phase;
  int sync_error;  // valid once phase is PHASE_ENDED
};

// The first sleep of a wait, and the longest: an answer from a resolver on
// the local network comes in tens to hundreds of microseconds, and one that
// takes longer costs a waiter at most a millisecond more.
constexpr int64_t LOOKUP_POLL_FIRST_US = 20;
constexpr int64_t LOOKUP_POLL_MAX_US = 1000;

void sys_lookup_go_synchronous() { g_lookup_synchronous = true; }

sys_lookup *sys_lookup_new(const char *host) {
  const size_t len = strnlen(host, sizeof sys_lookup::name);
  if (len == sizeof sys_lookup::name) return nullptr;
  auto *l = new (std::nothrow) sys_lookup;
  if (l == nullptr) return nullptr;
  std::memset(&l->cb, 0, sizeof l->cb);
  std::memset(&l->hints, 0, sizeof l->hints);
  std::memset(l->name, 0, sizeof l->name);
  std::memcpy(l->name, host, len);
  l->hints.ai_family = AF_INET;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->name;
  l->cb.ar_request = &l->hints;
  l->sync_error = 0;
  l->phase.store(PHASE_MADE, std::memory_order_relaxed);
  return l;
}

void sys_lookup_run(sys_lookup *l) {
  if (!LOOKUP_ASYNC || g_lookup_synchronous) {
    l->sync_error = getaddrinfo(l->name, nullptr, &l->hints, &l->cb.ar_result);
    l->phase.store(PHASE_ENDED, std::memory_order_release);
    return;
  }
  gaicb *list[1] = {&l->cb};
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_NONE;
  // Marked queued only once getaddrinfo_a has returned: until the request
  // is queued, its gai_error() reads the zeroed field as a success.
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, &sev) != 0) {
    l->sync_error = SYS_LOOKUP_NOT_STARTED;
    l->phase.store(PHASE_ENDED, std::memory_order_release);
    return;
  }
  l->phase.store(PHASE_QUEUED, std::memory_order_release);
}

namespace {

// The look-up's error while it runs (EAI_INPROGRESS) or once it has ended.
int lookup_error(sys_lookup *l) {
  switch (l->phase.load(std::memory_order_acquire)) {
    case PHASE_MADE:
      return EAI_INPROGRESS;
    case PHASE_QUEUED:
      return gai_error(&l->cb);
    default:
      return l->sync_error;
  }
}

}  // namespace

bool sys_lookup_wait(sys_lookup *l, int64_t wait_us) {
  const int64_t end_us = sys_monotonic_us() + (wait_us > 0 ? wait_us : 0);
  int64_t sleep_us = LOOKUP_POLL_FIRST_US;
  // Bounded: every round either sees the end or sleeps until the bound.
  while (lookup_error(l) == EAI_INPROGRESS) {
    const int64_t left_us = end_us - sys_monotonic_us();
    if (left_us <= 0) return false;
    const int64_t us = sleep_us < left_us ? sleep_us : left_us;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    nanosleep(&ts, nullptr);
    // A quarter more each round: a late answer is seen at most a quarter
    // of the time waited after it came (and the timer slack).
    if (sleep_us < LOOKUP_POLL_MAX_US) sleep_us += sleep_us / 4;
  }
  return true;
}

sys_lookup_state sys_lookup_poll(sys_lookup *l, uint32_t *ip_net, int *error) {
  const int e = lookup_error(l);
  if (e == EAI_INPROGRESS) return SYS_LOOKUP_RUNNING;
  *error = e;
  if (e == EAI_NONAME || e == EAI_NODATA) return SYS_LOOKUP_NO_ADDRESS;
  if (e != 0) return SYS_LOOKUP_FAILED;
  for (const addrinfo *ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *ip_net = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      return SYS_LOOKUP_FOUND;
    }
  }
  *error = EAI_NODATA;
  return SYS_LOOKUP_NO_ADDRESS;
}

void sys_lookup_free(sys_lookup *l) {
  if (l->cb.ar_result != nullptr) freeaddrinfo(l->cb.ar_result);
  delete l;
}

void sys_lookup_error_text(int error, char *buf, size_t size) {
  if (size == 0) return;
  sys_copy_text(buf, size, error == SYS_LOOKUP_NOT_STARTED ? "not started" : gai_strerror(error));
}

// The runtime's environment is the process's here: its own string, whole.
const char *sys_env_get(const char *name, char * /*buf*/, size_t /*size*/, bool *cut) {
  if (cut != nullptr) *cut = false;
  return std::getenv(name);
}

size_t sys_path_prefix_bytes(const char *path, size_t max_chars) {
  return strnlen(path, max_chars);
}

std::FILE *sys_open_regular_file(const char *path) {
  // Opened without blocking and checked on the descriptor itself, so that
  // what is read is what was checked.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int why = errno;
    close(fd);
    errno = why;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE *file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

const char *sys_default_conf_dir() { return "/etc/dovi/"; }

uint32_t sys_os_thread_id() { return static_cast<uint32_t>(gettid()); }

int64_t sys_monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sys_pause_us(int us) {
  if (us <= 0) {
    sched_yield();
    return;
  }
  timespec ts{};
  ts.tv_nsec = static_cast<long>(us) * 1000;
  nanosleep(&ts, nullptr);
}

int64_t sys_wall_time_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

sys_file_t sys_file_open_append(const char *path, int *error) {
  const int saved_errno = errno;
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a
  // reader, inside the host's dlopen. A FIFO without one gives ENXIO.
  const int fd =
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = errno == ENXIO ? SYS_FILE_NOT_REGULAR : errno;
    errno = saved_errno;
    return SYS_NO_FILE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = SYS_FILE_NOT_REGULAR;
    close(fd);
    errno = saved_errno;
    return SYS_NO_FILE;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  errno = saved_errno;
  return fd;
}

sys_file_t sys_file_stderr(sys_file_kind *kind) {
  // A closed standard error is left alone: the host may be given its number
  // for a file or a socket of its own later.
  const int saved_errno = errno;
  struct stat st;
  const bool open_now = fstat(STDERR_FILENO, &st) == 0;
  errno = saved_errno;
  if (!open_now) return SYS_NO_FILE;
  *kind = S_ISREG(st.st_mode)    ? SYS_FILE_REGULAR
          : S_ISSOCK(st.st_mode) ? SYS_FILE_SOCKET
                                 : SYS_FILE_STREAM;
  return STDERR_FILENO;
}

int sys_file_write(sys_file_t f, const void *data, int len) {
  // The caller's errno is kept: a trace line written between two socket
  // calls must not change the error number the next message reports.
  const int saved_errno = errno;
  ssize_t n;
  do {
    n = write(static_cast<int>(f), data, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  errno = saved_errno;
  return n < 0 ? -1 : static_cast<int>(n);
}

static_assert(SYS_STREAM_WRITE_MAX <= PIPE_BUF, "a stream write must be one a pipe takes whole");

int sys_file_write_nowait(sys_file_t f, sys_file_kind kind, const void *data, int len) {
  const int saved_errno = errno;
  const int fd = static_cast<int>(f);
  if (len > SYS_STREAM_WRITE_MAX) len = SYS_STREAM_WRITE_MAX;
  if (kind == SYS_FILE_SOCKET) {
    // A socket says per call not to wait and not to raise SIGPIPE.
    ssize_t n;
    do {
      n = send(fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    const bool no_room = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    errno = saved_errno;
    return no_room ? 0 : n < 0 ? -1 : static_cast<int>(n);
  }
  // The stream is the host's: its flags stay as they are, so the write is
  // made only once poll says there is room. A write of at most PIPE_BUF
  // bytes to a pipe with room then goes whole, without waiting.
  pollfd pfd{fd, POLLOUT, 0};
  const int ready = poll(&pfd, 1, 0);
  if (ready <= 0 || (pfd.revents & POLLOUT) == 0 ||
      (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // No room (0), or a stream whose reader has gone (-1).
    const bool broken = ready < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    errno = saved_errno;
    return broken ? -1 : 0;
  }
  // A reader that leaves between the poll and the write raises SIGPIPE for
  // this thread. It is held off in this thread alone and, if this write
  // raised it, taken again before the mask is restored; one that was
  // already pending is the host's and stays.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(fd, data, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !pending_before) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved_errno;
  return n < 0 ? -1 : static_cast<int>(n);
}

void sys_file_close(sys_file_t f) {
  const int saved_errno = errno;
  close(static_cast<int>(f));
  errno = saved_errno;
}

bool sys_error_refused(int e) { return e == ECONNREFUSED; }
