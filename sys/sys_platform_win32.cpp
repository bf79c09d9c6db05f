// SPDX-License-Identifier: MIT
// The platform layer on 32-bit Windows: Windows Sockets 2, critical sections,
// the process environment and the wide file calls, and the C runtime's errno.
//
// Socket handles are SOCKET values (UINT_PTR) carried in sys_socket_t;
// INVALID_SOCKET is all bits set, which is SYS_NO_SOCKET. The registry's
// thread keys are thread environment block addresses (sys_thread_key):
// page-aligned, never all bits set; the trace shows GetCurrentThreadId.

// winsock2.h must come before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "sys/sys_copy_text.h"
#include "sys/sys_platform.h"
#include "sys/sys_wsa_error_text.h"

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(sys_lock::opaque), "sys_lock too small");
static_assert(sizeof(SOCKET) <= sizeof(sys_socket_t), "socket handle too small");
static_assert(static_cast<sys_socket_t>(INVALID_SOCKET) == SYS_NO_SOCKET,
              "INVALID_SOCKET must read as SYS_NO_SOCKET");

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

// The same number serves as the registry key: reading it is no system call.
// The thread's environment block: page-aligned, and the thread's own for as
// long as it runs. The compiler takes the header's segment read at a small
// offset for an access through a null pointer, and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
sys_thread_key_t sys_thread_key() { return reinterpret_cast<sys_thread_key_t>(NtCurrentTeb()); }
#pragma GCC diagnostic pop
void sys_at_fork(void (*)(), void (*)(), void (*)()) {}

// Windows has no cancellation of a thread at a wait: TerminateThread ends
// it wherever it is, and nothing of the library can run after that.
sys_cancel_guard::sys_cancel_guard() : old_state_(0) {}
sys_cancel_guard::~sys_cancel_guard() = default;

namespace {

INIT_ONCE g_net_once = INIT_ONCE_STATIC_INIT;
int g_net_start_error = 0;

// Runs once per load of the library, on the first thread that needs the
// socket layer, outside the loader lock: WSAStartup may load further DLLs.
BOOL CALLBACK start_net(PINIT_ONCE, PVOID, PVOID *) {
  // ws2_32 stays loaded for the life of the process. A host that unloads
  // and loads this library again would otherwise take ws2_32 down with it,
  // and under Wine every socket of the next load then fails (10038).
  HMODULE ws2 = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"ws2_32.dll", &ws2);
  // The description record is only the answer of this one call. The
  // matching WSACleanup is never made: it may not run in DllMain, and the
  // pinned socket layer lives as long as the process anyway.
  WSADATA data;
  g_net_start_error = WSAStartup(MAKEWORD(2, 2), &data);
  return TRUE;
}

}  // namespace

int sys_net_start() {
  InitOnceExecuteOnce(&g_net_once, start_net, nullptr, nullptr);
  if (g_net_start_error == 0) return 0;
  WSASetLastError(g_net_start_error);
  return -1;
}

sys_socket_t sys_sock_create() {
  if (sys_net_start() != 0) return SYS_NO_SOCKET;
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

// select() with the one socket in the requested set and no other set, for
// whole seconds and the rest in microseconds. A negative time-out (from a
// negative SYS_SOCKET_TIMEOUT) is handed to select() as it is: the design
// gives it no meaning of its own and leaves the answer to the socket layer.
// Wine answers at once, as a time-out; this code assumes nothing either way.
int sys_sock_wait(sys_socket_t s, sys_wait_dir dir, int64_t timeout_us) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock_of(s), &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout_us / 1000000);
  tv.tv_usec = static_cast<long>(timeout_us % 1000000);
  const int rc = select(0, dir == SYS_WAIT_READ ? &set : nullptr,
                        dir == SYS_WAIT_WRITE ? &set : nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

// Windows Sockets reports a refused connection only in the exception set, so
// the wait watches it beside the write set: a refusal ends the attempt at
// once instead of after the whole time-out. A negative time-out times out at
// once, as select() itself would answer it.
int sys_sock_wait_connect(const sys_socket_t *socks, int n, int64_t /*from_us*/, int64_t timeout_us,
                          bool *done, bool *connected) {
  if (n < 0 || n > SYS_CONNECT_WAIT_MAX) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  if (timeout_us < 0) return 0;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < n; ++i) {
    FD_SET(sock_of(socks[i]), &writable);
    FD_SET(sock_of(socks[i]), &failed);
  }
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout_us / 1000000);
  tv.tv_usec = static_cast<long>(timeout_us % 1000000);
  const int rc = select(0, nullptr, &writable, &failed, &tv);
  if (rc == SOCKET_ERROR) return -1;
  int ended = 0;
  // The pending error is read for every attempt that ended: the wait does
  // not tell a connection apart from a failure here.
  for (int i = 0; i < n; ++i) {
    done[i] = FD_ISSET(sock_of(socks[i]), &writable) || FD_ISSET(sock_of(socks[i]), &failed);
    connected[i] = false;
    if (done[i]) ++ended;
  }
  return ended;
}

int sys_sock_pending_error(sys_socket_t s, int *value) {
  int len = sizeof *value;
  const int rc =
      getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(value), &len);
  return rc == SOCKET_ERROR ? -1 : 0;
}

// Fast Open on Windows needs ConnectEx with an overlapped structure that
// outlives closesocket; not done yet.
bool sys_fast_open_supported() { return false; }

int sys_sock_set_fast_open(sys_socket_t) {
  WSASetLastError(WSAENOPROTOOPT);
  return -1;
}

int sys_sock_handshake_done(sys_socket_t) { return -1; }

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

int sys_timeout_error() { return WSAETIMEDOUT; }

bool sys_error_not_ready(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }

// The runtime has no message for the socket layer's numbers (10000 and up):
// those come from the library's own table.
void sys_error_message(int e, char *buf, size_t size) {
  if (size == 0) return;
  char tmp[256];
  if (e >= WSABASEERR) {
    sys_wsa_error_text(e, tmp, sizeof tmp);
  } else if (strerror_s(tmp, sizeof tmp, e) != 0) {
    sys_copy_text(tmp, sizeof tmp, "Unknown error");
  }
  sys_copy_text(buf, size, tmp);
}

uint32_t sys_inet_addr(const char *text) { return inet_addr(text); }

// The look-up: GetAddrInfoExW with an OVERLAPPED whose event every wait
// watches (WaitForSingleObject bounds it; the call's own time-out argument
// is not relied on). The overlapped form and its result function came with
// Windows 8, so both are found at run time. Without them (Windows 7 and
// older) the look-up is the blocking gethostbyname, run on the system's
// thread pool, which sets the same event when it ends; where nothing can be
// handed to the pool, the run makes the blocking look-up itself.
//
// A pool callback keeps the DLL mapped while it runs: it holds a reference
// to the module, taken before it is submitted and given back by the pool
// once the callback has returned (FreeLibraryWhenCallbackReturns). A host's
// FreeLibrary meanwhile leaves the library loaded, and its unload then runs
// on the pool thread when the look-up ends.
struct sys_lookup {
  OVERLAPPED overlapped;  // hEvent: made with the look-up, set when it ends
  ADDRINFOEXW hints;
  ADDRINFOEXW *result;
  HANDLE handle;
  HMODULE module;  // the reference a pool callback holds
  char host[256];
  wchar_t name[256];
  bool wide;            // name holds the host's name in UTF-16
  volatile LONG async;  // the overlapped call is used
  // Set (release) once sync_error and sync_ip hold the answer of a blocking
  // look-up, or of an overlapped call that ended at once.
  volatile LONG sync_ended;
  int sync_error;
  uint32_t sync_ip;
  // The owners of the memory and the event: the library, and a pool
  // callback while it runs. The last one to let go frees them.
  volatile LONG refs;
};

namespace {

using get_addr_info_ex_fn = int(WSAAPI *)(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW *,
                                          PADDRINFOEXW *, timeval *, LPOVERLAPPED,
                                          LPLOOKUPSERVICE_COMPLETION_ROUTINE, LPHANDLE);
using overlapped_result_fn = int(WSAAPI *)(LPOVERLAPPED);
using free_addr_info_ex_fn = void(WSAAPI *)(PADDRINFOEXW);

struct lookup_functions {
  get_addr_info_ex_fn start;
  overlapped_result_fn result;
  free_addr_info_ex_fn free;
};

bool find_lookup_functions(lookup_functions *f) {
#ifdef DOVI_TEST_FORCE_WIN7_LOOKUP
  // A test build that plays a Windows without the overlapped look-up.
  *f = lookup_functions{};
  return false;
#else
  HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
  if (ws2 == nullptr) return false;
  // The cast through FARPROC is how GetProcAddress is meant to be used.
  f->start = reinterpret_cast<get_addr_info_ex_fn>(
      reinterpret_cast<void *>(GetProcAddress(ws2, "GetAddrInfoExW")));
  f->result = reinterpret_cast<overlapped_result_fn>(
      reinterpret_cast<void *>(GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
  f->free = reinterpret_cast<free_addr_info_ex_fn>(
      reinterpret_cast<void *>(GetProcAddress(ws2, "FreeAddrInfoExW")));
  return f->start != nullptr && f->result != nullptr && f->free != nullptr;
#endif
}

void end_sync(sys_lookup *l, int error) {
  l->sync_error = error;
  InterlockedExchange(&l->sync_ended, 1);
}

bool sync_ended(sys_lookup *l) { return InterlockedCompareExchange(&l->sync_ended, 0, 0) != 0; }

// Windows Sockets keeps gethostbyname's result per thread, so each calling
// thread reads its own.
void lookup_blocking(sys_lookup *l) {
  const hostent *h = gethostbyname(l->host);
  if (h == nullptr) {
    end_sync(l, WSAGetLastError());
    return;
  }
  if (h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
      h->h_addr_list[0] == nullptr) {
    end_sync(l, WSANO_DATA);
    return;
  }
  std::memcpy(&l->sync_ip, h->h_addr_list[0], 4);
  end_sync(l, 0);
}

void release(sys_lookup *l) {
  if (InterlockedDecrement(&l->refs) != 0) return;
  if (l->result != nullptr) {
    lookup_functions f{};
    if (find_lookup_functions(&f)) f.free(l->result);
  }
  if (l->overlapped.hEvent != nullptr) CloseHandle(l->overlapped.hEvent);
  HeapFree(GetProcessHeap(), 0, l);
}

// On a pool thread. Nothing of the look-up is touched once it is let go:
// the library may have freed its part as soon as the answer was set.
VOID CALLBACK lookup_on_pool(PTP_CALLBACK_INSTANCE instance, PVOID context) {
  auto *l = static_cast<sys_lookup *>(context);
  const HMODULE module = l->module;
  lookup_blocking(l);
  SetEvent(l->overlapped.hEvent);
  release(l);
  FreeLibraryWhenCallbackReturns(instance, module);
}

// Hands the blocking look-up to the system's thread pool; false when it
// cannot take it.
bool submit_to_pool(sys_lookup *l) {
  // Any address inside this module names it; the reference is the pool
  // callback's to give back.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&g_net_once), &module)) {
    return false;
  }
  l->module = module;
  InterlockedIncrement(&l->refs);
  if (TrySubmitThreadpoolCallback(lookup_on_pool, l, nullptr)) return true;
  InterlockedDecrement(&l->refs);
  // The host's own reference is held while it is inside a call.
  FreeLibrary(module);
  return false;
}

}  // namespace

sys_lookup *sys_lookup_new(const char *host) {
  const size_t len = strnlen(host, sizeof sys_lookup::host);
  if (len == sizeof sys_lookup::host) return nullptr;
  // From the process heap, not the C++ runtime's operator new: its nothrow
  // form would bring the runtime's exception and thread support into the DLL.
  auto *l =
      static_cast<sys_lookup *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(sys_lookup)));
  if (l == nullptr) return nullptr;
  l->refs = 1;
  std::memcpy(l->host, host, len);
  l->wide = MultiByteToWideChar(CP_UTF8, 0, host, -1, l->name, 256) != 0;
  // Manual reset: every waiter sees it set. Without it, the run makes the
  // blocking look-up itself, and other threads' waits poll for its end.
  l->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return l;
}

void sys_lookup_run(sys_lookup *l) {
  // A failed start shows as the resolver's own error below.
  sys_net_start();
  const HANDLE event = l->overlapped.hEvent;
  lookup_functions f{};
  if (event != nullptr && l->wide && find_lookup_functions(&f)) {
    l->hints.ai_family = AF_INET;
    l->hints.ai_socktype = SOCK_STREAM;
    // Marked before the start: the event may be set before it returns.
    InterlockedExchange(&l->async, 1);
    // Every namespace, as gethostbyname and getaddrinfo ask: a name that
    // only the local network knows resolves the same on every Windows.
    const int rc = f.start(l->name, nullptr, NS_ALL, nullptr, &l->hints, &l->result, nullptr,
                           &l->overlapped, nullptr, &l->handle);
    // Ended at once: its result is in l->result all the same.
    if (rc != WSA_IO_PENDING) {
      end_sync(l, rc);
      SetEvent(event);
    }
    return;
  }
  if (event != nullptr && submit_to_pool(l)) return;
  lookup_blocking(l);
  if (event != nullptr) SetEvent(event);
}

bool sys_lookup_wait(sys_lookup *l, int64_t wait_us) {
  if (sync_ended(l)) return true;
  if (l->overlapped.hEvent != nullptr) {
    const int64_t ms = wait_us > 0 ? (wait_us + 999) / 1000 : 0;
    const DWORD bound =
        ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(l->overlapped.hEvent, bound) == WAIT_OBJECT_0;
  }
  // No event: a blocking look-up that another thread runs to its end.
  const int64_t end_us = sys_monotonic_us() + (wait_us > 0 ? wait_us : 0);
  DWORD sleep_ms = 1;
  for (;;) {
    const int64_t left_us = end_us - sys_monotonic_us();
    if (left_us <= 0) return false;
    const DWORD left_ms = static_cast<DWORD>((left_us + 999) / 1000);
    Sleep(sleep_ms < left_ms ? sleep_ms : left_ms);
    if (sleep_ms < 8) sleep_ms *= 2;
    if (sync_ended(l)) return true;
  }
}

sys_lookup_state sys_lookup_poll(sys_lookup *l, uint32_t *ip_net, int *error) {
  const bool ended = sync_ended(l);
  const bool async = InterlockedCompareExchange(&l->async, 0, 0) != 0;
  if (!ended && !async) return SYS_LOOKUP_RUNNING;
  int e = l->sync_error;
  if (!ended) {
    if (WaitForSingleObject(l->overlapped.hEvent, 0) != WAIT_OBJECT_0) return SYS_LOOKUP_RUNNING;
    lookup_functions f{};
    e = find_lookup_functions(&f) ? f.result(&l->overlapped) : WSAEINVAL;
    if (e == WSAEINPROGRESS) return SYS_LOOKUP_RUNNING;
  }
  *error = e;
  if (e == WSAHOST_NOT_FOUND || e == WSANO_DATA) return SYS_LOOKUP_NO_ADDRESS;
  if (e != 0) return SYS_LOOKUP_FAILED;
  if (!async) {
    *ip_net = l->sync_ip;
    return SYS_LOOKUP_FOUND;
  }
  // The header names the next-pointer's type with another spelling of the
  // same structure.
  for (const ADDRINFOEXW *ai = l->result; ai != nullptr;
       ai = reinterpret_cast<const ADDRINFOEXW *>(ai->ai_next)) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *ip_net = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      return SYS_LOOKUP_FOUND;
    }
  }
  *error = WSANO_DATA;
  return SYS_LOOKUP_NO_ADDRESS;
}

void sys_lookup_free(sys_lookup *l) { release(l); }

// Windows has no fork, so nothing ever asks for this.
void sys_lookup_go_synchronous() {}

void sys_lookup_error_text(int error, char *buf, size_t size) {
  if (size == 0) return;
  if (error == SYS_LOOKUP_NOT_STARTED) {
    sys_copy_text(buf, size, "not started");
    return;
  }
  const char *name = error == WSAHOST_NOT_FOUND ? "host not found"
                     : error == WSANO_DATA      ? "no address for the name"
                     : error == WSATRY_AGAIN    ? "temporary failure in name resolution"
                                                : nullptr;
  if (name != nullptr) {
    std::snprintf(buf, size, "%s (%d)", name, error);
  } else {
    std::snprintf(buf, size, "Windows Sockets error %d", error);
  }
}

namespace {

// The largest value read from the environment, in UTF-16 units; longer
// values are cut.
constexpr int ENV_WIDE_MAX = 1024;
// UTF-8 takes at most three bytes for one UTF-16 unit.
constexpr int ENV_UTF8_MAX = ENV_WIDE_MAX * 3;

// UTF-8 to UTF-16 into wide (room units, NUL included); false when the text
// is not UTF-8 or does not fit.
bool widen(const char *text, wchar_t *wide, int room) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, room) > 0;
}

// A path as the wide file calls take it; false for one that no file can have.
struct wide_path {
  wchar_t text[ENV_WIDE_MAX + 16];
  bool ok;
  explicit wide_path(const char *path) : text{}, ok(widen(path, text, ENV_WIDE_MAX + 16)) {}
};

}  // namespace

const char *sys_env_get(const char *name, char *buf, size_t size, bool *cut) {
  if (cut != nullptr) *cut = false;
  wchar_t wide_name[64];
  if (size == 0 || !widen(name, wide_name, 64)) return nullptr;
  wchar_t wide[ENV_WIDE_MAX + 1];
  // 0 with ERROR_ENVVAR_NOT_FOUND is an unset variable; 0 without it an
  // empty one, which the process environment (unlike the runtime's copy) can
  // hold.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wide_name, wide, ENV_WIDE_MAX + 1);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
  bool whole = true;
  if (n > ENV_WIDE_MAX) {
    // Too long for the buffer, which then holds nothing: read it whole from
    // the process heap (load only; no runtime allocator, no exception), and
    // keep its start.
    whole = false;
    const HANDLE heap = GetProcessHeap();
    auto *all = static_cast<wchar_t *>(HeapAlloc(heap, 0, n * sizeof(wchar_t)));
    if (all == nullptr) return nullptr;
    const DWORD got = GetEnvironmentVariableW(wide_name, all, n);
    if (got != 0 && got < n) std::memcpy(wide, all, ENV_WIDE_MAX * sizeof(wchar_t));
    HeapFree(heap, 0, all);
    if (got == 0 || got >= n) return nullptr;
    n = ENV_WIDE_MAX;
    // A surrogate pair is one character: it is not split.
    if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  }
  char utf8[ENV_UTF8_MAX + 1];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), utf8, ENV_UTF8_MAX,
                                        nullptr, nullptr);
  if (n != 0 && bytes <= 0) return nullptr;
  size_t kept = static_cast<size_t>(bytes < 0 ? 0 : bytes);
  if (kept > size - 1) {
    whole = false;
    kept = size - 1;
    // Back to the start of the character that did not fit whole.
    while (kept > 0 && (static_cast<unsigned char>(utf8[kept]) & 0xC0) == 0x80) --kept;
  }
  std::memcpy(buf, utf8, kept);
  buf[kept] = '\0';
  if (cut != nullptr) *cut = !whole;
  return buf;
}

size_t sys_path_prefix_bytes(const char *path, size_t max_chars) {
  size_t i = 0;
  for (size_t chars = 0; path[i] != '\0'; ++chars) {
    if (chars == max_chars) break;
    ++i;
    while ((static_cast<unsigned char>(path[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::FILE *sys_open_regular_file(const char *path) {
  const wide_path wide(path);
  if (!wide.ok) {
    errno = EINVAL;
    return nullptr;
  }
  // Devices (CON, NUL, COM1, ...) and directories are refused; only a
  // plain file on disk is read.
  const DWORD attrs = GetFileAttributesW(wide.text);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return nullptr;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 || (attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    errno = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EINVAL;
    return nullptr;
  }
  std::FILE *file = _wfopen(wide.text, L"rb");
  if (file == nullptr) return nullptr;
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
    std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
  return file;
}

const char *sys_default_conf_dir() { return "c:\\sys\\"; }

uint32_t sys_os_thread_id() { return GetCurrentThreadId(); }

void sys_pause_us(int us) {
  // Sleep's unit is a millisecond; Sleep(0) only yields.
  Sleep(us <= 0 ? 0 : static_cast<DWORD>((us + 999) / 1000));
}

int64_t sys_monotonic_us() {
  LARGE_INTEGER now, freq;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&freq);
  // Split to keep the product in range for counters of any frequency.
  const int64_t whole = now.QuadPart / freq.QuadPart;
  const int64_t part = now.QuadPart % freq.QuadPart;
  return whole * 1000000 + part * 1000000 / freq.QuadPart;
}

int64_t sys_wall_time_ms() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01; 11644473600 s lie between 1601 and 1970.
  return ticks / 10000 - 11644473600000LL;
}

// The trace must not change the error numbers the socket library reports:
// Windows Sockets keeps its last error in the thread's last-error value,
// which file calls also set.
namespace {
struct saved_errors {
  DWORD last = GetLastError();
  int runtime = errno;
  ~saved_errors() {
    SetLastError(last);
    errno = runtime;
  }
};
}  // namespace

sys_file_t sys_file_open_append(const char *path, int *error) {
  const saved_errors keep;
  const wide_path wide(path);
  if (!wide.ok) {
    *error = EINVAL;
    return SYS_NO_FILE;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, also with other writers. Opening a named pipe or a console
  // does not wait, but writing to one can: only a file on disk is kept.
  // FILE_SHARE_DELETE lets a log rotator rename or delete the file while it
  // is open, as on POSIX: the handle goes on writing to the renamed file, and
  // a deleted one stays until the handle is closed.
  const HANDLE h = CreateFileW(wide.text, FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *error = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
             : e == ERROR_ACCESS_DENIED                             ? EACCES
             : e == ERROR_PIPE_BUSY                                 ? SYS_FILE_NOT_REGULAR
                                                                    : EIO;
    return SYS_NO_FILE;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = SYS_FILE_NOT_REGULAR;
    return SYS_NO_FILE;
  }
  return reinterpret_cast<sys_file_t>(h);
}

sys_file_t sys_file_stderr(sys_file_kind *kind) {
  const saved_errors keep;
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return SYS_NO_FILE;
  *kind = GetFileType(h) == FILE_TYPE_DISK ? SYS_FILE_REGULAR : SYS_FILE_STREAM;
  return reinterpret_cast<sys_file_t>(h);
}

int sys_file_write(sys_file_t f, const void *data, int len) {
  const saved_errors keep;
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(f), data, static_cast<DWORD>(len), &written, nullptr)) {
    return -1;
  }
  return static_cast<int>(written);
}

int sys_file_write_nowait(sys_file_t f, sys_file_kind, const void *data, int len) {
  // A pipe handle's mode belongs to the host and a console write has no
  // readiness test, so standard error on Windows is written as a file is.
  if (len > SYS_STREAM_WRITE_MAX) len = SYS_STREAM_WRITE_MAX;
  return sys_file_write(f, data, len);
}

void sys_file_close(sys_file_t f) {
  const saved_errors keep;
  CloseHandle(reinterpret_cast<HANDLE>(f));
}

bool sys_error_refused(int e) { return e == WSAECONNREFUSED; }
