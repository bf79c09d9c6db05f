// SPDX-License-Identifier: MIT
#include "proto/req_exchange.h"

#include <cstring>
#include <ctime>

#include "proto/byte_order.h"
#include "proto/msg_format.h"
#include "sys/sys_err_text.h"
#include "sys/sys_socket.h"

const char FAIL_FILLER[FAIL_FILLER_LEN + 1] =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aa";

void req_write_filler(uint8_t *buf, uint32_t n) {
  std::memcpy(buf, FAIL_FILLER, n < sizeof FAIL_FILLER ? n : sizeof FAIL_FILLER);
}

namespace {

struct exit_text {
  int32_t code;
  const char *text;
};

constexpr exit_text EXIT_TEXTS[] = {
    {REQ_ERR_VERSION_CODE, "Version error"},
    {REQ_ERR_MSG_TYPE_CODE, "msg head:msg_type error"},
    {REQ_ERR_OPERATION_CODE, "msg head:operation error"},
    {REQ_ERR_RECV_CODE, ", recv encrypt msg head error"},
    {REQ_ERR_BODY_LEN_CODE, "msg head:to game svr msg len error"},
    {REQ_ERR_FRAME_LEN_CODE, ", recv msg len overload error"},
    {REQ_ERR_READ_CONF_CODE, ",read svr conf error"},
    {REQ_ERR_CONNECT_CODE, ", connect server error"},
    {REQ_ERR_SEND_CODE, ", send encrypt msg error"},
};

const char *text_of(int32_t code) {
  for (const exit_text &e : EXIT_TEXTS) {
    if (e.code == code) return e.text;
  }
  return "";
}

// The connection of one exchange, released on every exit after the
// connection step.
struct exchange_conn {
  sys_socket_t sock = SYS_NO_SOCKET;
  bool connect_ran = false;
  bool recorded = false;

  void release() {
    if (!connect_ran) return;
    SYS_close_sock(sock);
    // A connection the full registry could not record is not found by
    // SYS_close_sock, so it is closed here.
    if (!recorded && sock != SYS_NO_SOCKET) sys_sock_close(sock);
  }
};

}  // namespace

int32_t req_svr_msg(uint32_t msg_type, int32_t operation, const uint8_t *body, uint32_t body_len,
                    uint8_t *reply_buf, uint32_t *reply_len, char *err_text, size_t err_size,
                    int32_t *extra_buf, const uint8_t key[16]) {
  const uint32_t timestamp = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t capacity = *reply_len;
  std::memset(reply_buf, 0, capacity);

  exchange_conn conn;
  auto fail = [&](int32_t code) {
    conn.release();
    const uint32_t n = capacity < FAIL_FILLER_LEN ? capacity : FAIL_FILLER_LEN;
    req_write_filler(reply_buf, n);
    *reply_len = n;
    err_text_append(err_text, err_size, text_of(code));
    return code;
  };

  svr_table snapshot;
  if (SYS_read_svr_conf(&snapshot, err_text, err_size) != 0) return fail(REQ_ERR_READ_CONF_CODE);

  conn.connect_ran = true;
  if (SYS_connect_svr(&conn.sock, &snapshot, err_text, err_size, &conn.recorded) != 0) {
    conn.recorded = true;  // a failed connect leaves nothing of its own open
    return fail(REQ_ERR_CONNECT_CODE);
  }

  uint8_t frame[MSG_MAX];
  const int32_t frame_len = msg_build_request(msg_type, static_cast<uint32_t>(operation), timestamp,
                                              body, body_len, key, frame);
  if (frame_len < 0 || SYS_send_n(conn.sock, frame, frame_len, err_text, err_size) != frame_len) {
    return fail(REQ_ERR_SEND_CODE);
  }

  // The reply frame lands in one area: the first receive takes the length
  // and whatever of the cipher text has come with it, the rest (if any)
  // follows. Both receives wait first, since a reply is still on its way.
  uint8_t incoming[FRAME_LEN_BYTES + MSG_MAX];
  const int got = SYS_recv_some(conn.sock, incoming, static_cast<int32_t>(FRAME_LEN_BYTES),
                                static_cast<int32_t>(sizeof incoming), err_text, err_size);
  if (got < static_cast<int>(FRAME_LEN_BYTES)) return fail(REQ_ERR_RECV_CODE);
  const uint32_t n = load_be32(incoming);
  if (n > MSG_MAX) return fail(REQ_ERR_FRAME_LEN_CODE);
  const auto missing = static_cast<int32_t>(FRAME_LEN_BYTES + n) - got;
  if (missing > 0 &&
      SYS_recv_some(conn.sock, incoming + got, missing, missing, err_text, err_size) != missing) {
    return fail(REQ_ERR_RECV_CODE);
  }
  const uint8_t *cipher = incoming + FRAME_LEN_BYTES;

  uint8_t plain[MSG_MAX];
  msg_reply reply;
  const int verdict =
      msg_parse_reply(cipher, n, static_cast<uint32_t>(operation), key, plain, &reply);
  if (reply.header_read) *extra_buf = static_cast<int32_t>(reply.extra);
  if (verdict != MSG_ACCEPTED) return fail(verdict);
  // A body that does not fit the caller's buffer is never copied past it.
  if (reply.body_len > capacity) return fail(REQ_ERR_BODY_LEN_CODE);

  std::memcpy(reply_buf, reply.body, reply.body_len);
  *reply_len = reply.body_len;
  conn.release();
  return reply.result;
}
