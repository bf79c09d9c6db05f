// SPDX-License-Identifier: MIT
// The platform layer on 32-bit Windows: Windows Sockets 2, critical sections
// and the C runtime's errno and message texts.
//
// Socket handles are SOCKET values (UINT_PTR) carried in sys_socket_t;
// INVALID_SOCKET is all bits set, which is SYS_NO_SOCKET. Thread ids are
// GetCurrentThreadId values: multiples of four, never all bits set.

// winsock2.h must come before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "sys/sys_platform.h"

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(sys_lock::opaque), "sys_lock too small");
static_assert(sizeof(SOCKET) <= sizeof(sys_socket_t), "socket handle too small");
static_assert(static_cast<sys_socket_t>(INVALID_SOCKET) == SYS_NO_SOCKET,
              "INVALID_SOCKET must read as SYS_NO_SOCKET");
static_assert(sizeof(DWORD) <= sizeof(sys_thread_id_t), "thread id too small");

namespace {

CRITICAL_SECTION *section_of(sys_lock *lock) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION *>(lock->opaque));
}

SOCKET sock_of(sys_socket_t s) { return static_cast<SOCKET>(s); }

}  // namespace

void sys_lock_create(sys_lock *lock) {
  new (lock->opaque) CRITICAL_SECTION;
  InitializeCriticalSection(section_of(lock));
}
void sys_lock_delete(sys_lock *lock) { DeleteCriticalSection(section_of(lock)); }
void sys_lock_enter(sys_lock *lock) { EnterCriticalSection(section_of(lock)); }
void sys_lock_leave(sys_lock *lock) { LeaveCriticalSection(section_of(lock)); }

sys_thread_id_t sys_thread_id() { return GetCurrentThreadId(); }

int sys_net_start() {
  // The description record is only the answer of this one call.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

int sys_net_stop() { return WSACleanup() == 0 ? 0 : -1; }

sys_socket_t sys_sock_create() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? SYS_NO_SOCKET : static_cast<sys_socket_t>(s);
}

int sys_sock_set_nonblocking(sys_socket_t s) {
  u_long on = 1;
  return ioctlsocket(sock_of(s), FIONBIO, &on) == SOCKET_ERROR ? -1 : 0;
}

int sys_sock_connect(sys_socket_t s, uint32_t ip_net, uint16_t port_net) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = port_net;
  addr.sin_addr.s_addr = ip_net;
  const int rc = connect(sock_of(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  return rc == SOCKET_ERROR ? -1 : 0;
}

// select() with the one socket in the requested set and no other set. A
// refused connection shows only in the exception set, which is not given, so
// the connection wait runs its full time-out then. A negative time-out is
// handed to select() unchanged; Windows Sockets (and Wine) answer it at once,
// as a time-out.
int sys_sock_wait(sys_socket_t s, sys_wait_dir dir, int32_t timeout_s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock_of(s), &set);
  timeval tv;
  tv.tv_sec = timeout_s;
  tv.tv_usec = 0;
  const int rc = select(0, dir == SYS_WAIT_READ ? &set : nullptr,
                        dir == SYS_WAIT_WRITE ? &set : nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

int sys_sock_pending_error(sys_socket_t s, int *value) {
  int len = sizeof *value;
  const int rc =
      getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(value), &len);
  return rc == SOCKET_ERROR ? -1 : 0;
}

int sys_sock_send(sys_socket_t s, const void *data, int len) {
  const int n = send(sock_of(s), static_cast<const char *>(data), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int sys_sock_recv(sys_socket_t s, void *data, int len) {
  const int n = recv(sock_of(s), static_cast<char *>(data), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int sys_sock_close(sys_socket_t s) { return closesocket(sock_of(s)) == SOCKET_ERROR ? -1 : 0; }

int sys_last_error() { return WSAGetLastError(); }
void sys_set_last_error(int e) {
  WSASetLastError(e);
  errno = e;
}
void sys_set_errno(int e) { errno = e; }
int sys_errno() { return errno; }

bool sys_error_not_ready(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }

// The runtime has no message for the socket layer's numbers (10000 and up):
// those read "Unknown error".
void sys_error_message(int e, char *buf, size_t size) {
  if (size == 0) return;
  char tmp[256];
  if (strerror_s(tmp, sizeof tmp, e) != 0) std::strcpy(tmp, "Unknown error");
  const size_t n = strnlen(tmp, size - 1);
  std::memmove(buf, tmp, n);
  buf[n] = '\0';
}

uint32_t sys_inet_addr(const char *text) { return inet_addr(text); }

// Windows Sockets keeps the result of gethostbyname per thread, so each
// calling thread reads its own.
int sys_resolve_ipv4(const char *host, uint32_t *ip_net) {
  const hostent *h = gethostbyname(host);
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
      h->h_addr_list[0] == nullptr) {
    return -1;
  }
  std::memcpy(ip_net, h->h_addr_list[0], 4);
  return 0;
}

std::FILE *sys_open_regular_file(const char *path) {
  // Devices (CON, NUL, COM1, ...) and directories are refused; only a
  // plain file on disk is read.
  const DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    return nullptr;
  }
  std::FILE *file = std::fopen(path, "r");
  if (file == nullptr) return nullptr;
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

const char *sys_default_conf_dir() { return "c:\\sys\\"; }
