// SPDX-License-Identifier: MIT
#include "proto/req_exchange.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "proto/byte_order.h"
#include "proto/msg_format.h"
#include "sys/sys_call_settings.h"
#include "sys/sys_call_table.h"
#include "sys/sys_connect.h"
#include "sys/sys_deadline.h"
#include "sys/sys_err_text.h"
#include "sys/sys_failover_record.h"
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

// event=send or event=recv: the bytes asked for, and the system message when
// the transfer failed (the text the transfer left in err_text). A wait that
// ran out gives outcome=timeout with the bound it waited; marked=1 when the
// server was marked as giving no reply. A failed receive also tells how
// many bytes had come (got >= 0): a peer that closed before the first byte
// of its reply is told from one that stopped halfway.
void trace_transfer(const trace_ctx *t, const char *event, const char *part, int32_t bytes, bool ok,
                    int64_t start_us, const char *err_text, const transfer_report *rep = nullptr,
                    bool marked = false, int32_t got = -1) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, event);
  if (part != nullptr) trace_field_str(&l, "part", part);
  trace_field_int(&l, "bytes", bytes);
  const bool timed_out = !ok && rep != nullptr && rep->timed_out;
  trace_field_str(&l, "outcome", ok ? "ok" : (timed_out ? "timeout" : "failed"));
  if (timed_out) trace_field_int(&l, "waited_us", rep->waited_us);
  if (!ok) trace_field_str(&l, "error", err_text);
  if (marked) trace_field_int(&l, "marked", 1);
  if (!ok && got >= 0) trace_field_int(&l, "got", got);
  trace_field_us(&l, start_us);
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

}  // namespace

int32_t req_svr_msg(uint32_t msg_type, int32_t operation, const uint8_t *body, uint32_t body_len,
                    uint8_t *reply_buf, uint32_t *reply_len, char *err_text, size_t err_size,
                    int32_t *extra_buf, const uint8_t key[16], const trace_ctx *trace,
                    const call_deadline *deadline, req_report *report, bool *not_connected,
                    int call_entry) {
  const uint32_t timestamp = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t capacity = *reply_len;
  // Without a gateway the reply buffer is left alone until a server is
  // connected: the failure then is the call's own, which writes only the
  // filler.
  const bool without_gateway = not_connected != nullptr;
  if (!without_gateway) std::memset(reply_buf, 0, capacity);
  req_report own_report;
  req_report &rep = report != nullptr ? *report : own_report;
  rep = req_report{};

  exchange_conn conn;
  auto fail = [&](int32_t code) {
    conn.release();
    const uint32_t n = capacity < FAIL_FILLER_LEN ? capacity : FAIL_FILLER_LEN;
    req_write_filler(reply_buf, n);
    *reply_len = n;
    err_text_append(err_text, err_size, dovi_status_text(code));
    return code;
  };
  // A failed wait ended by the call's deadline names its stage.
  auto fail_in = [&](int32_t code, req_stage stage, const transfer_report &tr) {
    if (tr.timed_out && tr.cut_short) rep.deadline_stage = stage;
    return fail(code);
  };

  svr_table snapshot;
  if (without_gateway) {
    *not_connected = true;
    if (!sys_snapshot_without_gateway(&snapshot)) return -1;
  } else if (SYS_read_svr_conf(&snapshot, err_text, err_size) != 0) {
    return fail(DOVI_ERR_READ_CONF);
  }

  uint8_t frame[MSG_MAX];
  const int32_t frame_len = msg_build_request(msg_type, static_cast<uint32_t>(operation), timestamp,
                                              body, body_len, key, frame);
  connect_progress progress;
  progress.call_entry = call_entry;
  progress.keep_probe = true;
  const probe_settler settle_probe{&progress, trace, deadline};
  // The failure of a server that gave no reply, kept while the request goes
  // to the next one: the call reports it if no other server takes the
  // request.
  char unanswered_text[256];
  bool unanswered = false;
  uint8_t incoming[FRAME_LEN_BYTES + MSG_MAX];
  int got = 0;

  for (;;) {
    conn.call_entry = progress.call_entry;
    if (SYS_connect_svr(&conn.sock, &snapshot, err_text, err_size, &conn.recorded, trace, deadline,
                        &progress) != 0) {
      conn.sock = SYS_NO_SOCKET;  // a failed connect leaves nothing of its own open
      if (unanswered) {
        if (progress.deadline_ended) rep.deadline_stage = REQ_STAGE_RECV;
        err_text_set(err_text, err_size, unanswered_text);
        return fail(DOVI_ERR_RECV);
      }
      if (progress.deadline_ended) rep.deadline_stage = REQ_STAGE_CONNECT;
      if (without_gateway && *not_connected) {
        std::memset(err_text, 0, err_size);
        return -1;
      }
      return fail(DOVI_ERR_CONNECT);
    }
    if (without_gateway && *not_connected) {
      *not_connected = false;
      std::memset(reply_buf, 0, capacity);
    }

    if (frame_len < 0) return fail(DOVI_ERR_SEND);
    transfer_report sent_rep;
    int64_t t0 = trace_clock(trace);
    const bool sent = SYS_send_n(conn.sock, frame, frame_len, err_text, err_size, deadline,
                                 &sent_rep) == frame_len;
    trace_transfer(trace, "send", nullptr, frame_len, sent, t0, err_text, &sent_rep);
    if (!sent) return fail_in(DOVI_ERR_SEND, REQ_STAGE_SEND, sent_rep);

    // The reply frame lands in one area: the first receive takes the length
    // and whatever of the cipher text has come with it, the rest (if any)
    // follows. Both receives wait first, since a reply is still on its way.
    transfer_report len_rep;
    t0 = trace_clock(trace);
    got = SYS_recv_some(conn.sock, incoming, static_cast<int32_t>(FRAME_LEN_BYTES),
                        static_cast<int32_t>(sizeof incoming), err_text, err_size, deadline,
                        &len_rep);
    if (got >= static_cast<int>(FRAME_LEN_BYTES)) {
      trace_transfer(trace, "recv", "length", FRAME_LEN_BYTES, true, t0, err_text);
      break;
    }
    // No byte of the reply: the server accepted and did not answer, within
    // the time-out or the time the call's deadline left it. A deadline that
    // left it no time at all says nothing about the server.
    const bool known = progress.port != 0;
    // A Fast Open connection that got no byte may never have connected: its
    // SYN, which carried the request, went unanswered or was refused. That
    // is a connection failure of its server, and the request goes on to the
    // next one (Fast Open is in force only where requests are resent).
    if (progress.fast_open && len_rep.moved == 0 && known) {
      const bool refused = sys_error_refused(sys_errno());
      if (refused || sys_sock_handshake_done(conn.sock) == 0) {
        const bool marked = sys_failover_mark(progress.ip, progress.port,
                                              refused ? FAILOVER_REFUSED : FAILOVER_NO_CONNECT);
        trace_transfer(trace, "recv", "length", FRAME_LEN_BYTES, false, t0, err_text, &len_rep,
                       marked, 0);
        trace_resend(trace, progress, "not_connected");
        ++rep.resends;
        std::memset(err_text, 0, err_size);
        conn.release();
        continue;
      }
    }
    const bool no_reply =
        len_rep.moved == 0 && known && !(len_rep.timed_out && len_rep.waited_us == 0);
    const bool marked =
        no_reply && sys_failover_mark(progress.ip, progress.port, FAILOVER_NO_REPLY);
    trace_transfer(trace, "recv", "length", FRAME_LEN_BYTES, false, t0, err_text, &len_rep, marked,
                   len_rep.moved);
    if (len_rep.moved > 0 && known) sys_failover_answered(progress.ip, progress.port);
    const bool resend = no_reply && g_call.resend_unanswered != 0 &&
                        progress.next < progress.positions && !call_deadline_passed(deadline);
    if (!resend) return fail_in(DOVI_ERR_RECV, REQ_STAGE_RECV, len_rep);
    err_text_set(unanswered_text, sizeof unanswered_text, err_text);
    unanswered = true;
    // Cleared whole, as the argument step cleared it: an accepted reply from
    // the next server leaves every byte zero.
    std::memset(err_text, 0, err_size);
    trace_resend(trace, progress, "no_reply");
    ++rep.resends;
    conn.release();
  }
  if (progress.port != 0) sys_failover_answered(progress.ip, progress.port);

  const uint32_t n = load_be32(incoming);
  int64_t t0 = trace_clock(trace);
  if (n > MSG_MAX) {
    trace_transfer(trace, "recv", "cipher", static_cast<int32_t>(n), false, t0,
                   "announced length above 512");
    return fail(DOVI_ERR_FRAME_LEN);
  }
  const auto missing = static_cast<int32_t>(FRAME_LEN_BYTES + n) - got;
  transfer_report cipher_rep;
  const bool got_cipher =
      missing <= 0 || SYS_recv_some(conn.sock, incoming + got, missing, missing, err_text, err_size,
                                    deadline, &cipher_rep) == missing;
  trace_transfer(trace, "recv", "cipher", static_cast<int32_t>(n), got_cipher, t0, err_text,
                 &cipher_rep, false,
                 got - static_cast<int32_t>(FRAME_LEN_BYTES) + cipher_rep.moved);
  if (!got_cipher) return fail_in(DOVI_ERR_RECV, REQ_STAGE_RECV, cipher_rep);
  const uint8_t *cipher = incoming + FRAME_LEN_BYTES;

  uint8_t plain[MSG_MAX];
  msg_reply reply;
  const int verdict =
      msg_parse_reply(cipher, n, static_cast<uint32_t>(operation), key, plain, &reply);
  if (reply.header_read) *extra_buf = static_cast<int32_t>(reply.extra);
  if (verdict == DOVI_OK && reply.body_len > capacity) {
    // A body that does not fit the caller's buffer is never copied past it;
    // the reason comes first, so that a host can tell its own small buffer
    // from a bad length sent by the server.
    trace_reply(trace, plain, reply, verdict, n, "body_exceeds_buffer");
    char reason[96];
    std::snprintf(reason, sizeof reason,
                  "reply body of %u bytes does not fit the reply buffer of %u bytes, ",
                  static_cast<unsigned>(reply.body_len), static_cast<unsigned>(capacity));
    err_text_set(err_text, err_size, reason);
    return fail(DOVI_ERR_BODY_LEN);
  }
  trace_reply(trace, plain, reply, verdict, n, unread_reason(reply, n));
  if (verdict != DOVI_OK) return fail(verdict);

  std::memcpy(reply_buf, reply.body, reply.body_len);
  *reply_len = reply.body_len;
  conn.release();
  return reply.result;
}
