// SPDX-License-Identifier: MIT
// The trace: one logfmt line per event of a call, written to standard error
// or to a file named by the DOVIRA_TRACE setting.
//
// Each call carries a trace_ctx down from the exported function (there is no
// thread-local state). With tracing off every trace point costs one test of
// ctx->on. A line is formatted in a trace_line on the caller's stack and
// written whole with one write call, under a lock of the trace's own, so the
// lines of concurrent calls never interleave. Nothing is allocated.
//
// A trace write never waits for a reader. A path is used only when it names
// a regular file (or nothing yet), and it is opened without waiting, so a
// FIFO cannot hold up the host's load. Standard error may be a pipe, a
// socket or a terminal: a line goes there only when the stream has room for
// it at once, never raising SIGPIPE in the host, and the stream's flags and
// the signal dispositions stay the host's. A line that cannot be written
// whole is dropped and counted; the next line that is written ends with
// dropped=N. A line cut short (a partial write) is ended by a newline before
// the next one, so that no two lines run together.
//
// Only calls admitted into the library trace. The unload closes the target
// under the trace's lock, once no admitted call is left; a call refused
// admission writes nothing.
//
// Every line starts with time= (UTC, RFC 3339 with milliseconds), tid= (the
// kernel's thread number), call= (the call's sequence number in the process,
// 0 for the load) and event=. A value holding a space, '"', '=' or a control
// character is double-quoted, with \" \\ \n \r \t and \xNN escapes.
#ifndef DOVI_SYS_TRACE_H
#define DOVI_SYS_TRACE_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_platform.h"

// Where the lines go, as the setting names it.
enum trace_target { TRACE_OFF, TRACE_STDERR, TRACE_FILE };

// At load: unset or empty, off; "stderr", standard error; anything else, a
// regular file opened once for appending. A file that cannot be opened, or a
// path that names anything but a regular file, leaves the trace off.
// Returns the target in force.
trace_target sys_trace_open(const char *setting);
// At unload, under the trace's lock: the trace is off from then on, and the
// file, if one was opened, is closed.
void sys_trace_close();
trace_target sys_trace_target();
// Why the last sys_trace_open left the trace off, NUL-terminated within size
// bytes: empty when it is on or was not asked for.
void sys_trace_off_reason(char *buf, size_t size);

// Serialises the trace's writes; created and deleted with the library's
// other locks (sys_lib.cpp). Never held across a wait, nor while another
// lock is taken.
extern sys_lock trace_lock;

struct trace_ctx {
  bool on = false;
  uint32_t call = 0;     // the call's sequence number, from 1
  int64_t start_us = 0;  // sys_monotonic_us() at the start of the call
};

// Starts the trace of one call: numbers it and notes its start when the
// trace is on.
void trace_call_begin(trace_ctx *t);

inline bool trace_on(const trace_ctx *t) { return t != nullptr && t->on; }
// The clock for a traced step; 0 without reading it when the trace is off.
inline int64_t trace_clock(const trace_ctx *t) { return trace_on(t) ? sys_monotonic_us() : 0; }

constexpr size_t TRACE_LINE_MAX = 2048;

// One line being formatted, from buf[1]: buf[0] is kept for the newline
// that ends a line cut short before it. A field that does not fit ends the
// line with "truncated=1".
struct trace_line {
  char buf[TRACE_LINE_MAX];
  size_t len;
  bool full;
};

// time=, tid=, call= and event=; t may be null (call=0).
void trace_line_begin(trace_line *l, const trace_ctx *t, const char *event);
void trace_field_str(trace_line *l, const char *key, const char *value);
// At most n bytes of value (which need not be terminated).
void trace_field_strn(trace_line *l, const char *key, const char *value, size_t n);
void trace_field_int(trace_line *l, const char *key, int64_t value);
void trace_field_hex32(trace_line *l, const char *key, uint32_t value);
// key=A.B.C.D:PORT from a network-order address and port.
void trace_field_addr(trace_line *l, const char *key, uint32_t ip_net, uint16_t port_net);
// key=A.B.C.D from a network-order address.
void trace_field_ip(trace_line *l, const char *key, uint32_t ip_net);
// us= since start_us.
void trace_field_us(trace_line *l, int64_t start_us);
// error= with the runtime's message for error number e.
void trace_field_errno(trace_line *l, int e);
// Ends the line and writes it, or drops it (see above).
void trace_line_write(trace_line *l);

// ---- the connection attempts -------------------------------------------------

// TRACE_OVERTAKEN: a staggered attempt still waiting when a later one connected.
enum trace_outcome { TRACE_CONNECTED, TRACE_REFUSED, TRACE_TIMEOUT, TRACE_FAILED, TRACE_OVERTAKEN };

struct trace_attempt {
  int pos = 0;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order
  trace_outcome outcome = TRACE_FAILED;
  int error = 0;         // the error number of a failed attempt
  int64_t start_us = 0;  // trace_clock() before the attempt
  // Tried after the others because it did not answer recently.
  bool deferred = false;
  // Recorded as not answering (its wait ran out, or a later attempt
  // overtook it), or as refusing; mark names the kind.
  bool marked = false;
  const char *mark = nullptr;
  // The second attempt to its server (a hedge).
  bool hedge = false;
  // The probe of a server whose retry delay has passed.
  bool probe = false;
  // Asked for Fast Open, and connected at once (the handshake follows the
  // request).
  bool fast_open = false;
  // Why a staggered attempt still under way was closed; null otherwise.
  const char *closed = nullptr;
};

// event=connect pos= addr=IP:PORT outcome= [error=] us= [deferred=1]
// [marked=1 mark=KIND] [hedge=1] [probe=1] [closed=...]
void trace_connect(const trace_ctx *t, const trace_attempt &a);
// event=hedge pos= addr=IP:PORT after_us=: a second attempt to the server
// starts, since its first has not connected after after_us.
void trace_hedge(const trace_ctx *t, int pos, uint32_t ip, uint16_t port, int64_t after_us);
// event=defer pos= addr=IP:PORT reason=...: a server passed to the back of
// the order because it did not answer recently.
void trace_defer(const trace_ctx *t, int pos, uint32_t ip, uint16_t port);

#endif
