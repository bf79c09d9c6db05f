// SPDX-License-Identifier: MIT
// The request exchange: one request frame out, one reply frame in, on one
// connection to the first reachable server of the server table.
#ifndef DOVI_PROTO_REQ_EXCHANGE_H
#define DOVI_PROTO_REQ_EXCHANGE_H

#include <cstddef>
#include <cstdint>

#include "proto/req_call.h"
#include "sys/sys_status.h"

// The failure codes are dovi_status's DOVI_ERR_* (sys/sys_status.h).

// What every failure leaves in the reply buffer: 96 letters 'a', held as a
// 97-byte text.
constexpr uint32_t FAIL_FILLER_LEN = 96;
extern const char FAIL_FILLER[FAIL_FILLER_LEN + 1];

// Copies n bytes (at most 97) of the filler text into buf.
void req_write_filler(uint8_t *buf, uint32_t n);

// Runs one exchange for call: the request of msg_type and operation with
// body, and its reply into the call's buffers. Returns the reply's result,
// or a failure code with its text appended to the call's error text. Its
// steps are traced through the call's trace, every wait ends by its
// deadline, and its report is filled in.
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
int32_t req_svr_msg(req_call *call, uint32_t msg_type, int32_t operation, const uint8_t *body,
                    uint32_t body_len, bool *not_connected = nullptr);

#endif
