// SPDX-License-Identifier: MIT
// The request exchange: one request frame out, one reply frame in, on one
// connection to the first reachable server of the server table.
#ifndef DOVI_PROTO_REQ_EXCHANGE_H
#define DOVI_PROTO_REQ_EXCHANGE_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_status.h"

struct trace_ctx;
struct call_deadline;

// The failure codes are dovi_status's DOVI_ERR_* (sys/sys_status.h).

// What every failure leaves in the reply buffer: 96 letters 'a', held as a
// 97-byte text.
constexpr uint32_t FAIL_FILLER_LEN = 96;
extern const char FAIL_FILLER[FAIL_FILLER_LEN + 1];

// Copies n bytes (at most 97) of the filler text into buf.
void req_write_filler(uint8_t *buf, uint32_t n);

// The stages of a call that a deadline can end.
enum req_stage {
  REQ_STAGE_NONE,
  REQ_STAGE_LOOKUP,
  REQ_STAGE_CONNECT,
  REQ_STAGE_SEND,
  REQ_STAGE_RECV
};

// What an exchange tells its caller beside the result.
struct req_report {
  // The stage whose failure the call reports, when the call's deadline ended
  // it; REQ_STAGE_NONE otherwise.
  req_stage deadline_stage = REQ_STAGE_NONE;
  int resends = 0;  // how often the request was sent again after no reply
};

// Runs one exchange. reply_len holds the capacity of reply_buf on entry and
// the number of bytes written on return. Returns the reply's result, or a
// failure code with its text appended to err_text. Its steps are traced
// through trace (null: not traced), every wait ends by deadline (null: no
// deadline), and report (may be null) is filled in.
//
// A server that accepted the connection and sent no byte of its reply is
// marked in the failover record; with DOVIRA_RESEND_UNANSWERED the same
// request then goes to the next server of the call's order, one at a time,
// until one answers or none is left (the call then reports the failure that
// the unanswered server gave). A server that sent part of a reply has read
// the request, and nothing is sent again after it.
//
// With not_connected given, the call has no gateway address: the other
// servers of a loaded table are tried, nothing is registered, and when none
// connects *not_connected is set and -1 returned with the reply buffer
// untouched and the error text cleared. Once connected, the exchange goes on
// as usual.
int32_t req_svr_msg(uint32_t msg_type, int32_t operation, const uint8_t *body, uint32_t body_len,
                    uint8_t *reply_buf, uint32_t *reply_len, char *err_text, size_t err_size,
                    int32_t *extra_buf, const uint8_t key[16], const trace_ctx *trace = nullptr,
                    const call_deadline *deadline = nullptr, req_report *report = nullptr,
                    bool *not_connected = nullptr, int call_entry = -2);

#endif
