// SPDX-License-Identifier: MIT
// The two exported functions and their shared body: argument tests, the
// buffer conventions, the gateway look-up and registration, the request body.
#include "api/dovi_client_api.h"

#include <cstring>

#include "api/api_settings.h"
#include "api/req_netbar_lv.h"
#include "proto/byte_order.h"
#include "proto/cipher_key.h"
#include "proto/msg_format.h"
#include "proto/req_exchange.h"
#include "sys/sys_call_table.h"
#include "sys/sys_copy_text.h"
#include "sys/sys_deadline.h"
#include "sys/sys_dotted.h"
#include "sys/sys_err_text.h"
#include "sys/sys_lib.h"
#include "sys/sys_lookup.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

// The library's failure statuses are the public codes.
static_assert(DOVI_ERR_VERSION == REQ_ERR_VERSION && DOVI_ERR_MSG_TYPE == REQ_ERR_MSG_TYPE &&
                  DOVI_ERR_OPERATION == REQ_ERR_OPERATION && DOVI_ERR_RECV == REQ_ERR_RECV &&
                  DOVI_ERR_BODY_LEN == REQ_ERR_BODY_LEN &&
                  DOVI_ERR_FRAME_LEN == REQ_ERR_FRAME_LEN &&
                  DOVI_ERR_READ_CONF == REQ_ERR_READ_CONF && DOVI_ERR_CONNECT == REQ_ERR_CONNECT &&
                  DOVI_ERR_SEND == REQ_ERR_SEND,
              "the public codes");

namespace {

constexpr uint32_t REQUEST_BODY_LEN = 8;
constexpr uint32_t SPARE_EXTRA_LEN = 1024;

const char NULL_POINTER_TEXT[] = "NULL pointer Error!!";
const char BUFF_SIZE_TEXT[] = "buff size less than 97";
const char DNS_TEXT[] = "Can't get IP from DNS svr!!";
const char BAD_KEY_TEXT[] = "DOVIRA_CIPHER_KEY must be 32 hex digits";

// What the host asks of one call beside its buffers.
struct host_query {
  int32_t operation;
  uint32_t query_value;
  const char *client_ip;
  bool ext_form;  // the long form, which takes the extra value
};

// A failed argument test: the old text is kept and the message appended to
// it; the reply buffer gets as much of the filler text as its capacity
// allows, up to the 96 letters. A capacity of 97 or less is kept as the
// stated length; a larger one becomes 96, as after any other failure.
int32_t argument_failure(const req_call &call) {
  if (call.err_text != nullptr && call.err_size > sizeof NULL_POINTER_TEXT - 1) {
    err_text_append(call.err_text, call.err_size, NULL_POINTER_TEXT);
  }
  if (call.reply_buf != nullptr && call.reply_len != nullptr) {
    if (*call.reply_len <= REPLY_BUF_MIN) {
      req_write_filler(call.reply_buf, *call.reply_len);
    } else {
      req_write_filler(call.reply_buf, FAIL_FILLER_LEN);
      *call.reply_len = FAIL_FILLER_LEN;
    }
  }
  return -1;
}

// A failure of the call's own steps after the argument tests.
int32_t own_failure(const req_call &call, const char *text) {
  req_write_filler(call.reply_buf, FAIL_FILLER_LEN);
  *call.reply_len = FAIL_FILLER_LEN;
  err_text_append(call.err_text, call.err_size, text);
  return -1;
}

void trace_start(const trace_ctx *t, const host_query &q) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "start");
  trace_field_int(&l, "op", q.operation);
  trace_field_int(&l, "value", q.query_value);
  trace_field_str(&l, "client", q.client_ip != nullptr ? q.client_ip : "(null)");
  trace_field_str(&l, "form", q.ext_form ? "ext" : "short");
  trace_line_write(&l);
}

// event=lookup: what the look-up gave this call, and how long it waited.
void trace_lookup(const trace_ctx *t, const char *host, const lookup_outcome &o, int64_t start_us) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "lookup");
  trace_field_str(&l, "host", host != nullptr ? host : "(too long)");
  trace_field_str(&l, "result", lookup_kind_name(o.kind));
  if (o.has_ip) {
    trace_field_ip(&l, "addr", o.ip);
    if (o.kind != LOOKUP_DOTTED) trace_field_int(&l, "age_ms", o.age_us / 1000);
  }
  if (o.reason[0] != '\0') trace_field_str(&l, "reason", o.reason);
  trace_field_int(&l, "waited_us", o.waited_us);
  trace_field_us(&l, start_us);
  trace_line_write(&l);
}

const char *stage_name(req_stage stage) {
  switch (stage) {
    case REQ_STAGE_LOOKUP:
      return "lookup";
    case REQ_STAGE_CONNECT:
      return "connect";
    case REQ_STAGE_SEND:
      return "send";
    case REQ_STAGE_RECV:
      return "recv";
    default:
      return "none";
  }
}

// event=done, with the call's result and its error text, as the host gets
// them, and the deadline with the stage it ended when it ended the call.
int32_t trace_done(const req_call &call, int32_t code) {
  const trace_ctx *t = &call.trace;
  if (!trace_on(t)) return code;
  const req_report &report = call.report;
  trace_line l;
  trace_line_begin(&l, t, "done");
  trace_field_int(&l, "code", code);
  trace_field_us(&l, t->start_us);
  if (report.deadline_stage != REQ_STAGE_NONE) {
    trace_field_int(&l, "deadline_ms", call.deadline.limit_ms);
    trace_field_str(&l, "deadline_stage", stage_name(report.deadline_stage));
  }
  if (report.resends > 0) trace_field_int(&l, "resends", report.resends);
  trace_field_strn(&l, "text", call.err_text, call.err_text != nullptr ? call.err_size : 0);
  trace_line_write(&l);
  return code;
}

// The gateway's address, looked up for this call. False when the call ends
// here, failing with the look-up's text. `admitted` is false for a call that
// came after an unload released the socket layer: it fails where a library
// without one fails, at the look-up, and tries no other server.
bool look_up_gateway(req_call *call, bool admitted, lookup_outcome *found) {
  const char *host = gateway_host();
  const int64_t lookup_start = trace_clock(&call->trace);
  if (!admitted || host == nullptr || !sys_lib_net_started()) {
    std::memset(found, 0, sizeof *found);
    found->kind = LOOKUP_FAILED;
    sys_copy_text(found->reason, sizeof found->reason,
                  host == nullptr ? "the name is longer than 255 characters"
                                  : "the socket layer is not running");
    trace_lookup(&call->trace, host, *found, lookup_start);
    return false;
  }
  // The look-up waits no longer than any other wait, nor past the deadline.
  sys_lookup_host(host, call_deadline_wait_us(&call->deadline, int64_t{sock_timeout} * 1000000),
                  found);
  trace_lookup(&call->trace, host, *found, lookup_start);
  if (!found->has_ip && call_deadline_passed(&call->deadline)) {
    call->report.deadline_stage = REQ_STAGE_LOOKUP;
    return false;
  }
  // With the cache off, a failed look-up ends the call; otherwise the call
  // goes on to the other servers of the table.
  if (!found->has_ip && g_lookup.ttl_s == 0) return false;
  if (found->has_ip) {
    char dotted[SYS_DOTTED_SIZE];
    sys_dotted_ipv4(found->ip, dotted);
    SYS_set_svr_addr(dotted, GATEWAY_PORT, 0);
  }
  return true;
}

int32_t common_body(const host_query &q, req_call *call, uint32_t *extra_len, bool admitted) {
  if (q.client_ip == nullptr || call->reply_buf == nullptr || call->reply_len == nullptr ||
      call->err_text == nullptr || call->err_size < ERR_TEXT_MIN || call->extra_buf == nullptr) {
    return argument_failure(*call);
  }
  std::memset(call->err_text, 0, call->err_size);

  if (*call->reply_len < REPLY_BUF_MIN) {
    req_write_filler(call->reply_buf, *call->reply_len);
    err_text_append(call->err_text, call->err_size, BUFF_SIZE_TEXT);
    return -1;
  }

  call->key = cipher_key();
  if (call->key == nullptr) return own_failure(*call, BAD_KEY_TEXT);

  lookup_outcome found;
  if (!look_up_gateway(call, admitted, &found)) return own_failure(*call, DNS_TEXT);

  uint8_t body[REQUEST_BODY_LEN];
  store_be32(body, q.query_value);
  const uint32_t client_net = sys_addr_value(q.client_ip);
  std::memcpy(body + 4, &client_net, 4);

  bool not_connected = false;
  const int32_t rc = req_svr_msg(call, MSG_TYPE_REQUEST, q.operation, body, REQUEST_BODY_LEN,
                                 found.has_ip ? nullptr : &not_connected);
  if (not_connected) {
    // Without an address the whole call counts as the look-up's.
    if (call->report.deadline_stage != REQ_STAGE_NONE) {
      call->report.deadline_stage = REQ_STAGE_LOOKUP;
    }
    return own_failure(*call, DNS_TEXT);
  }
  if (extra_len != nullptr) *extra_len = sizeof(int32_t);
  return rc;
}

// The shared body of the two exported functions.
int32_t call_common(const host_query &q, req_call *call, uint32_t *extra_len) {
  // The host's cancellation of this thread waits until the call is over: a
  // cancelled wait would leave the connection recorded for the thread.
  const sys_cancel_guard no_cancel;
  // The whole call counts as in flight, so that an unload that meets it
  // (a POSIX exit() from another thread) leaves its socket and the locks
  // alone; a call refused admission does not trace either.
  const sys_request_guard in_flight;
  call->call_entry = in_flight.entry();
  call->deadline = call_deadline_start();
  if (in_flight.admitted()) trace_call_begin(&call->trace);
  trace_start(&call->trace, q);
  const int32_t rc = common_body(q, call, extra_len, in_flight.admitted());
  return trace_done(*call, rc);
}

// A call over the host's buffers, as the exports take them.
req_call host_call(uint8_t *reply_buf, uint32_t *reply_len, char *err_text, uint32_t err_size,
                   int32_t *extra_buf) {
  req_call call;
  call.reply_buf = reply_buf;
  call.reply_len = reply_len;
  call.err_text = err_text;
  call.err_size = err_size;
  call.extra_buf = extra_buf;
  return call;
}

}  // namespace

extern "C" {

DOVI_EXPORT int32_t DOVI_CALL DOVIRA_api_req_netbar_lv(int32_t operation, uint32_t query_value,
                                                       const char *client_ip, uint8_t *reply_buf,
                                                       uint32_t *reply_len, char *err_text,
                                                       uint32_t err_size) {
  // The short form has no place for the extra value; it lands in a spare
  // area that is dropped on return.
  int32_t spare_extra[SPARE_EXTRA_LEN / sizeof(int32_t)] = {};
  uint32_t spare_extra_len = SPARE_EXTRA_LEN;
  req_call call = host_call(reply_buf, reply_len, err_text, err_size, spare_extra);
  return call_common({operation, query_value, client_ip, false}, &call, &spare_extra_len);
}

// The exported signature has nine arguments.
// NOLINTNEXTLINE(readability-function-size)
DOVI_EXPORT int32_t DOVI_CALL DOVIRA_api_req_netbar_lv_ext(int32_t operation, uint32_t query_value,
                                                           const char *client_ip,
                                                           uint8_t *reply_buf, uint32_t *reply_len,
                                                           char *err_text, uint32_t err_size,
                                                           int32_t *extra_buf,
                                                           uint32_t *extra_len) {
  req_call call = host_call(reply_buf, reply_len, err_text, err_size, extra_buf);
  return call_common({operation, query_value, client_ip, true}, &call, extra_len);
}

}  // extern "C"

const DOVIRA_api_req_netbar_lv_ext_fn req_netbar_lv_common = DOVIRA_api_req_netbar_lv_ext;
