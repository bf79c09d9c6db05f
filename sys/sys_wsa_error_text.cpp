// SPDX-License-Identifier: MIT
#include "sys/sys_wsa_error_text.h"

#include <cstdio>

namespace {

// Finds a socket error number in a constant table by linear search and formats the matching row,
// or a generic phrase, into the caller's buffer. Each row carries its own number because the
// numbers have gaps (10004 is followed by 10009), so a row cannot be reached by index. The table
// needs no set-up, and concurrent calls share only read-only data.
struct wsa_error {
  int number;
  // Printed as it stands between the brackets of the message, so a change here changes what
  // callers see.
  const char *name;
  const char *text;
};

// In order of number.
const wsa_error WSA_ERRORS[] = {
    {10004, "WSAEINTR", "interrupted function call"},
    {10009, "WSAEBADF", "bad file handle"},
    {10013, "WSAEACCES", "permission denied"},
    {10014, "WSAEFAULT", "bad address"},
    {10022, "WSAEINVAL", "invalid argument"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "resource temporarily unavailable"},
    {10036, "WSAEINPROGRESS", "operation now in progress"},
    {10037, "WSAEALREADY", "operation already in progress"},
    {10038, "WSAENOTSOCK", "not a socket"},
    {10039, "WSAEDESTADDRREQ", "destination address required"},
    {10040, "WSAEMSGSIZE", "message too long"},
    {10041, "WSAEPROTOTYPE", "protocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT", "bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "operation not supported"},
    {10046, "WSAEPFNOSUPPORT", "protocol family not supported"},
    {10047, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, "WSAEADDRINUSE", "address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "cannot assign requested address"},
    {10050, "WSAENETDOWN", "network is down"},
    {10051, "WSAENETUNREACH", "network is unreachable"},
    {10052, "WSAENETRESET", "network dropped connection on reset"},
    {10053, "WSAECONNABORTED", "connection aborted"},
    {10054, "WSAECONNRESET", "connection reset by peer"},
    {10055, "WSAENOBUFS", "no buffer space available"},
    {10056, "WSAEISCONN", "socket is already connected"},
    {10057, "WSAENOTCONN", "socket is not connected"},
    {10058, "WSAESHUTDOWN", "cannot send after socket shutdown"},
    {10059, "WSAETOOMANYREFS", "too many references"},
    {10060, "WSAETIMEDOUT", "connection timed out"},
    {10061, "WSAECONNREFUSED", "connection refused"},
    {10062, "WSAELOOP", "cannot translate name"},
    {10063, "WSAENAMETOOLONG", "name too long"},
    {10064, "WSAEHOSTDOWN", "host is down"},
    {10065, "WSAEHOSTUNREACH", "no route to host"},
    {10066, "WSAENOTEMPTY", "directory not empty"},
    {10067, "WSAEPROCLIM", "too many processes"},
    {10068, "WSAEUSERS", "user quota exceeded"},
    {10069, "WSAEDQUOT", "disk quota exceeded"},
    {10070, "WSAESTALE", "stale handle"},
    {10071, "WSAEREMOTE", "item is remote"},
    {10091, "WSASYSNOTREADY", "network subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED", "socket layer version not supported"},
    {10093, "WSANOTINITIALISED", "socket layer not started"},
    {10101, "WSAEDISCON", "graceful shutdown in progress"},
    {10109, "WSATYPE_NOT_FOUND", "class type not found"},
    {11001, "WSAHOST_NOT_FOUND", "host not found"},
    {11002, "WSATRY_AGAIN", "host not found, try again"},
    {11003, "WSANO_RECOVERY", "non-recoverable name server failure"},
    {11004, "WSANO_DATA", "no address for this name"},
};

}  // namespace

// The result is cut to fit rather than refused: 10060 gives "connection timed out (WSAETIMEDOUT
// 10060)", of which a 16-byte buffer keeps "connection time" and the terminator. Nothing is
// returned, so a caller cannot tell a cut text or an unlisted number from the call itself.
void sys_wsa_error_text(int e, char *buf, size_t size) {
  // With no room even for the terminator, buf is left untouched.
  if (size == 0) return;
  // The scan compares row by row and does not rely on the sorting; if a number were listed twice,
  // the first row would win.
  for (const wsa_error &w : WSA_ERRORS) {
    if (w.number == e) {
      std::snprintf(buf, size, "%s (%s %d)", w.text, w.name, w.number);
      return;
    }
  }
  // Reached by gaps in the table as well as by zero or negative numbers: 10005 reads "socket error
  // 10005".
  std::snprintf(buf, size, "socket error %d", e);
}
