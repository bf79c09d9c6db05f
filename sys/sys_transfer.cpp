// SPDX-License-Identifier: MIT
// Socket operations with time-outs: the socket time-out setting, the error
// number bridge, and exact-length transfers over non-blocking sockets with a
// bounded readiness wait before every transfer call.
#include <climits>
#include <cstdlib>

#include "sys/sys_err_text.h"
#include "sys/sys_socket.h"

int32_t sock_timeout = SYS_SOCK_TIMEOUT_DEFAULT;

namespace {

const char PEER_CLOSED_TEXT[] = "connection closed by peer in SYS_recv_n() ";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a decimal integer the way atoi does (leading white space, one sign,
// digits up to the first non-digit, 0 without digits), saturating instead of
// overflowing.
int32_t read_decimal(const char *text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

enum transfer_dir { SEND, RECV };

// The common loop of SYS_send_n and SYS_recv_n.
int transfer_n(transfer_dir dir, sys_socket_t s, uint8_t *data, int32_t len, char *err_text,
               size_t err_size) {
  const int32_t timeout = sock_timeout;
  if (len <= 0) return len;

  int32_t done = 0;
  while (done < len) {
    const int ready = sys_sock_wait(s, dir == SEND ? SYS_WAIT_WRITE : SYS_WAIT_READ, timeout);
    SYS_get_errno();
    if (ready <= 0) {
      err_text_set_errno(err_text, err_size);
      return -1;
    }
    const int n = dir == SEND ? sys_sock_send(s, data + done, len - done)
                              : sys_sock_recv(s, data + done, len - done);
    SYS_get_errno();
    if (dir == RECV && n == 0) {
      err_text_set(err_text, err_size, PEER_CLOSED_TEXT);
      return -1;
    }
    if (n > 0) {
      done += n;
    } else if (n < 0 && !sys_error_not_ready(sys_errno())) {
      err_text_set_errno(err_text, err_size);
      return -1;
    }
  }
  return len;
}

}  // namespace

int SYS_init_timeout() {
  sys_lock_guard guard(timeout_lock);
  const char *text = std::getenv("SYS_SOCKET_TIMEOUT");
  if (text != nullptr) sock_timeout = read_decimal(text);
  if (sock_timeout == 0) sock_timeout = SYS_SOCK_TIMEOUT_DEFAULT;
  return 0;
}

int SYS_get_errno() {
  const int e = sys_last_error();
  sys_set_errno(e);
  return e;
}

int SYS_send_n(sys_socket_t s, const void *data, int32_t len, char *err_text, size_t err_size) {
  // The transfer never writes through data; the shared loop just takes one
  // pointer type for both directions.
  return transfer_n(SEND, s, static_cast<uint8_t *>(const_cast<void *>(data)), len, err_text,
                    err_size);
}

int SYS_recv_n(sys_socket_t s, void *buf, int32_t len, char *err_text, size_t err_size) {
  return transfer_n(RECV, s, static_cast<uint8_t *>(buf), len, err_text, err_size);
}
