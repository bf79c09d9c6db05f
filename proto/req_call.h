// SPDX-License-Identifier: MIT
// One call as it travels from the exported function down through the
// exchange: the host's buffers and error text, the trace, the deadline, the
// report and the key. Made once at the call's entry and passed down by
// pointer, so that a step takes the call and the few things it works on.
#ifndef DOVI_PROTO_REQ_CALL_H
#define DOVI_PROTO_REQ_CALL_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_call_table.h"
#include "sys/sys_deadline.h"
#include "sys/sys_trace.h"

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

struct req_call {
  // The host's buffers: *reply_len holds reply_buf's capacity on entry and
  // the number of bytes written on return; extra_buf takes the reply's
  // extra value.
  uint8_t *reply_buf = nullptr;
  uint32_t *reply_len = nullptr;
  int32_t *extra_buf = nullptr;
  // The host's error text, err_size bytes with its terminator.
  char *err_text = nullptr;
  size_t err_size = 0;
  const uint8_t *key = nullptr;  // the cipher's 16 bytes
  trace_ctx trace;               // off unless the entry begins it
  call_deadline deadline;        // none unless the entry starts it
  req_report report;
  // The call's entry in the call table, as admission gave it (an index, or
  // SYS_CALL_UNRECORDED); SYS_CALL_NONE for an exchange run outside a call.
  int call_entry = SYS_CALL_NONE;
};

#endif
