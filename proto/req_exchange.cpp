// SPDX-License-Identifier: MIT
#include "proto/req_exchange.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "proto/byte_order.h"
#include "proto/msg_format.h"
#include "sys/sys_call_table.h"
#include "sys/sys_connect.h"
#include "sys/sys_deadline.h"
#include "sys/sys_err_text.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

const char FAIL_FILLER[FAIL_FILLER_LEN + 1] =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aa";

void req_write_filler(uint8_t *buf, uint32_t n) {
  std::memcpy(buf, FAIL_FILLER, n < sizeof FAIL_FILLER ? n : sizeof FAIL_FILLER);
}

namespace {

// The connection of one exchange, released on every exit after the
// connection step made one.
struct exchange_conn {
  sys_socket_t sock = SYS_NO_SOCKET;
  int call_entry = SYS_CALL_NONE;  // where the call holds it
  bool recorded = false;           // the connection step recorded it

  void release() {
    if (sock == SYS_NO_SOCKET) return;
    if (!recorded) {
      // A connection the full table could not record is closed here.
      sys_sock_close(sock);
    } else if (call_entry == SYS_CALL_NONE) {
      SYS_close_sock(sock);
    } else {
      sys_call_release(call_entry, sock);
    }
    sock = SYS_NO_SOCKET;
  }
};

// Ends the probe that the connection step kept open beside the server that
// served the call, once the exchange is over.
struct probe_settler {
  connect_progress *progress;
  const trace_ctx *trace;
  const call_deadline *deadline;
  probe_settler(const probe_settler &) = delete;
  probe_settler &operator=(const probe_settler &) = delete;
  ~probe_settler() { SYS_settle_probe(progress, trace, deadline, true); }
};

// One transfer as its trace line tells it: event=send or event=recv, the
// bytes asked for, and the system message when the transfer failed. A wait
// that ran out gives outcome=timeout with the bound it waited; marked=1 when
// the server was marked as giving no reply. A failed receive also tells how
// many bytes had come (got >= 0): a peer that closed before the first byte
// of its reply is told from one that stopped halfway.
struct transfer_line {
  const char *event;
  const char *part;  // null: none
  int32_t bytes;
  int64_t start_us;
  bool ok;
  const char *error;
  const transfer_report *rep = nullptr;
  bool marked = false;
  int32_t got = -1;
};

void trace_transfer(const trace_ctx *t, const transfer_line &x) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, x.event);
  if (x.part != nullptr) trace_field_str(&l, "part", x.part);
  trace_field_int(&l, "bytes", x.bytes);
  const bool timed_out = !x.ok && x.rep != nullptr && x.rep->timed_out;
  trace_field_str(&l, "outcome", x.ok ? "ok" : (timed_out ? "timeout" : "failed"));
  if (timed_out) trace_field_int(&l, "waited_us", x.rep->waited_us);
  if (!x.ok) trace_field_str(&l, "error", x.error);
  if (x.marked) trace_field_int(&l, "marked", 1);
  if (!x.ok && x.got >= 0) trace_field_int(&l, "got", x.got);
  trace_field_us(&l, x.start_us);
  trace_line_write(&l);
}

// event=resend: the request goes to the next server, since this one gave no
// reply (reason=no_reply), or never completed the handshake of a Fast Open
// connection that carried the request (reason=not_connected).
void trace_resend(const trace_ctx *t, const connect_progress &p, const char *reason) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "resend");
  trace_field_int(&l, "after_pos", p.pos);
  trace_field_addr(&l, "after_addr", p.ip, p.port);
  trace_field_str(&l, "reason", reason);
  trace_line_write(&l);
}

// Why a reply's header could not be read, or null when it was: a cipher
// text whose length no key could give, one that fails the cipher's checks
// (most often another key), or a plaintext too short for a header.
const char *unread_reason(const msg_reply &reply, uint32_t n) {
  if (reply.header_read) return nullptr;
  if (n % 8 != 0 || n < 16) return "bad_cipher_length";
  if (!reply.decrypted) return "undecryptable";
  return "short_plaintext";
}

// event=reply: the decrypted header and the verdict on it.
void trace_reply(const trace_ctx *t, const uint8_t *plain, const msg_reply &reply, int verdict,
                 uint32_t cipher_len, const char *verdict_text) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "reply");
  trace_field_int(&l, "cipher_bytes", cipher_len);
  if (reply.header_read) {
    const msg_head h = msg_read_head(plain);
    trace_field_hex32(&l, "version", h.version);
    trace_field_int(&l, "msg_type", h.msg_type);
    trace_field_int(&l, "operation", static_cast<int32_t>(h.operation));
    trace_field_int(&l, "result", static_cast<int32_t>(h.result));
    trace_field_int(&l, "extra", static_cast<int32_t>(h.extra));
    trace_field_int(&l, "body_len", h.body_len);
  }
  trace_field_str(&l, "verdict",
                  verdict_text != nullptr ? verdict_text : dovi_status_verdict_name(verdict));
  trace_line_write(&l);
}

// One exchange under way: the call, the servers it may try and where it
// stands among them, its connection, and the reply frame as it comes in.
struct exchange {
  req_call *call = nullptr;
  uint32_t capacity = 0;  // of the host's reply buffer
  // Given when the call has no gateway address: true until a server
  // connects.
  bool *not_connected = nullptr;
  svr_table snapshot;
  uint8_t frame[MSG_MAX];
  int32_t frame_len = 0;
  connect_progress progress;
  exchange_conn conn;
  // The failure of a server that gave no reply, kept while the request goes
  // to the next one: the call reports it if no other server takes the
  // request.
  char unanswered_text[256];
  bool unanswered = false;
  // The reply frame lands in one area: the first receive takes the length
  // and whatever of the cipher text has come with it, the rest (if any)
  // follows. Both receives wait first, since a reply is still on its way.
  uint8_t incoming[FRAME_LEN_BYTES + MSG_MAX];
  int got = 0;

  bool without_gateway() const { return not_connected != nullptr; }
  bool unconnected() const { return not_connected != nullptr && *not_connected; }
};

// Ends the exchange with a failure: the connection goes, the reply buffer
// gets the filler, and the code's text is appended to the error text.
int32_t fail(exchange &x, int32_t code) {
  const req_call &c = *x.call;
  x.conn.release();
  const uint32_t n = x.capacity < FAIL_FILLER_LEN ? x.capacity : FAIL_FILLER_LEN;
  req_write_filler(c.reply_buf, n);
  *c.reply_len = n;
  err_text_append(c.err_text, c.err_size, dovi_status_text(code));
  return code;
}

// A failed transfer: a wait that the call's deadline ended names its stage.
int32_t fail_in(exchange &x, int32_t code, req_stage stage, const transfer_report &tr) {
  if (tr.timed_out && tr.cut_short) x.call->report.deadline_stage = stage;
  return fail(x, code);
}

// How one server's turn ended: its reply began, it gave none and the request
// goes to the next server, or the exchange is over.
enum turn_end { TURN_REPLIED, TURN_RESEND, TURN_ENDED };

// The connection step of a turn. False when no server connected, with the
// exchange's result in *rc.
bool connect_turn(exchange &x, int32_t *rc) {
  req_call &c = *x.call;
  x.conn.call_entry = x.progress.call_entry;
  if (SYS_connect_svr(&x.conn.sock, &x.snapshot, c.err_text, c.err_size, &x.conn.recorded, &c.trace,
                      &c.deadline, &x.progress) == 0) {
    if (x.unconnected()) {
      *x.not_connected = false;
      std::memset(c.reply_buf, 0, x.capacity);
    }
    return true;
  }
  x.conn.sock = SYS_NO_SOCKET;  // a failed connect leaves nothing of its own open
  if (x.unanswered) {
    if (x.progress.deadline_ended) c.report.deadline_stage = REQ_STAGE_RECV;
    err_text_set(c.err_text, c.err_size, x.unanswered_text);
    *rc = fail(x, DOVI_ERR_RECV);
  } else {
    if (x.progress.deadline_ended) c.report.deadline_stage = REQ_STAGE_CONNECT;
    if (x.unconnected()) {
      std::memset(c.err_text, 0, c.err_size);
      *rc = -1;
    } else {
      *rc = fail(x, DOVI_ERR_CONNECT);
    }
  }
  return false;
}

// The request goes to the next server: the connection goes, and the error
// text is cleared whole, as the argument step cleared it, so that an
// accepted reply from the next server leaves every byte zero.
turn_end resend(exchange &x, const char *reason) {
  req_call &c = *x.call;
  trace_resend(&c.trace, x.progress, reason);
  ++c.report.resends;
  std::memset(c.err_text, 0, c.err_size);
  x.conn.release();
  return TURN_RESEND;
}

// Receives the reply frame's length, with whatever of the cipher text has
// come with it. A server that sent no byte of it is judged by the
// connection step's module, which marks it; the request then goes to the
// next server when that module's policy allows.
turn_end receive_length(exchange &x, int32_t *rc) {
  req_call &c = *x.call;
  transfer_report len_rep;
  const int64_t t0 = trace_clock(&c.trace);
  x.got = SYS_recv_some(x.conn.sock, x.incoming, static_cast<int32_t>(FRAME_LEN_BYTES),
                        static_cast<int32_t>(sizeof x.incoming), c.err_text, c.err_size,
                        &c.deadline, &len_rep);
  transfer_line line{"recv", "length", FRAME_LEN_BYTES, t0, true, c.err_text};
  if (x.got >= static_cast<int>(FRAME_LEN_BYTES)) {
    trace_transfer(&c.trace, line);
    return TURN_REPLIED;
  }
  line.ok = false;
  line.rep = &len_rep;
  line.got = len_rep.moved;
  const connection_silence silence =
      SYS_connection_unanswered(&x.progress, x.conn.sock, len_rep, &line.marked);
  trace_transfer(&c.trace, line);
  // Fast Open is in force only where requests are resent.
  if (silence == SILENCE_NOT_CONNECTED) return resend(x, "not_connected");
  if (silence != SILENCE_NO_REPLY || !SYS_connection_resend(&x.progress, &c.deadline)) {
    *rc = fail_in(x, DOVI_ERR_RECV, REQ_STAGE_RECV, len_rep);
    return TURN_ENDED;
  }
  err_text_set(x.unanswered_text, sizeof x.unanswered_text, c.err_text);
  x.unanswered = true;
  return resend(x, "no_reply");
}

// Sends the request on the turn's connection and takes the start of the
// reply.
turn_end send_request(exchange &x, int32_t *rc) {
  req_call &c = *x.call;
  if (x.frame_len < 0) {
    *rc = fail(x, DOVI_ERR_SEND);
    return TURN_ENDED;
  }
  transfer_report sent_rep;
  const int64_t t0 = trace_clock(&c.trace);
  const bool sent = SYS_send_n(x.conn.sock, x.frame, x.frame_len, c.err_text, c.err_size,
                               &c.deadline, &sent_rep) == x.frame_len;
  trace_transfer(&c.trace, {"send", nullptr, x.frame_len, t0, sent, c.err_text, &sent_rep});
  if (!sent) {
    *rc = fail_in(x, DOVI_ERR_SEND, REQ_STAGE_SEND, sent_rep);
    return TURN_ENDED;
  }
  return receive_length(x, rc);
}

// Receives the rest of the cipher text that the frame's length (n)
// announces. False when it does not come, with the exchange's result in
// *rc.
bool receive_cipher(exchange &x, uint32_t n, int32_t *rc) {
  req_call &c = *x.call;
  const int64_t t0 = trace_clock(&c.trace);
  if (n > MSG_MAX) {
    trace_transfer(&c.trace, {"recv", "cipher", static_cast<int32_t>(n), t0, false,
                              "announced length above 512"});
    *rc = fail(x, DOVI_ERR_FRAME_LEN);
    return false;
  }
  const auto missing = static_cast<int32_t>(FRAME_LEN_BYTES + n) - x.got;
  transfer_report cipher_rep;
  const bool got_cipher =
      missing <= 0 || SYS_recv_some(x.conn.sock, x.incoming + x.got, missing, missing, c.err_text,
                                    c.err_size, &c.deadline, &cipher_rep) == missing;
  trace_transfer(
      &c.trace, {"recv", "cipher", static_cast<int32_t>(n), t0, got_cipher, c.err_text, &cipher_rep,
                 false, x.got - static_cast<int32_t>(FRAME_LEN_BYTES) + cipher_rep.moved});
  if (!got_cipher) {
    *rc = fail_in(x, DOVI_ERR_RECV, REQ_STAGE_RECV, cipher_rep);
    return false;
  }
  return true;
}

// A body that does not fit the host's buffer is never copied past it; the
// reason comes first, so that a host can tell its own small buffer from a
// bad length sent by the server.
int32_t refuse_body(exchange &x, const uint8_t *plain, const msg_reply &reply, uint32_t n) {
  const req_call &c = *x.call;
  trace_reply(&c.trace, plain, reply, DOVI_OK, n, "body_exceeds_buffer");
  char reason[96];
  std::snprintf(reason, sizeof reason,
                "reply body of %u bytes does not fit the reply buffer of %u bytes, ",
                static_cast<unsigned>(reply.body_len), static_cast<unsigned>(x.capacity));
  err_text_set(c.err_text, c.err_size, reason);
  return fail(x, DOVI_ERR_BODY_LEN);
}

// Reads and judges the reply of n cipher bytes: its verdict, whether its
// body fits the host's buffer, and the copy of the body into it.
int32_t judge_reply(exchange &x, uint32_t n, uint32_t operation) {
  const req_call &c = *x.call;
  uint8_t plain[MSG_MAX];
  msg_reply reply;
  const int verdict =
      msg_parse_reply(x.incoming + FRAME_LEN_BYTES, n, operation, c.key, plain, &reply);
  if (reply.header_read) *c.extra_buf = static_cast<int32_t>(reply.extra);
  if (verdict == DOVI_OK && reply.body_len > x.capacity) return refuse_body(x, plain, reply, n);
  trace_reply(&c.trace, plain, reply, verdict, n, unread_reason(reply, n));
  if (verdict != DOVI_OK) return fail(x, verdict);

  std::memcpy(c.reply_buf, reply.body, reply.body_len);
  *c.reply_len = reply.body_len;
  x.conn.release();
  return reply.result;
}

}  // namespace

int32_t req_svr_msg(req_call *call, uint32_t msg_type, int32_t operation, const uint8_t *body,
                    uint32_t body_len, bool *not_connected) {
  const uint32_t timestamp = static_cast<uint32_t>(std::time(nullptr));
  exchange x;
  x.call = call;
  x.capacity = *call->reply_len;
  x.not_connected = not_connected;
  // Without a gateway the reply buffer is left alone until a server is
  // connected: the failure then is the call's own, which writes only the
  // filler.
  if (!x.without_gateway()) std::memset(call->reply_buf, 0, x.capacity);
  call->report = req_report{};

  if (x.without_gateway()) {
    *not_connected = true;
    if (!sys_snapshot_without_gateway(&x.snapshot)) return -1;
  } else if (SYS_read_svr_conf(&x.snapshot, call->err_text, call->err_size) != 0) {
    return fail(x, DOVI_ERR_READ_CONF);
  }

  x.frame_len = msg_build_request(msg_type, static_cast<uint32_t>(operation), timestamp, body,
                                  body_len, call->key, x.frame);
  x.progress.keep_probe = true;
  x.progress.call_entry = call->call_entry;
  const probe_settler settle_probe{&x.progress, &call->trace, &call->deadline};

  // One server at a time takes the request, until one begins a reply.
  int32_t rc = 0;
  for (;;) {
    if (!connect_turn(x, &rc)) return rc;
    const turn_end end = send_request(x, &rc);
    if (end == TURN_ENDED) return rc;
    if (end == TURN_REPLIED) break;
  }
  SYS_connection_answered(&x.progress);

  const uint32_t n = load_be32(x.incoming);
  if (!receive_cipher(x, n, &rc)) return rc;
  return judge_reply(x, n, static_cast<uint32_t>(operation));
}
