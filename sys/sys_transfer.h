// SPDX-License-Identifier: MIT
// Socket operations with time-outs: whole sends and receives on a
// non-blocking socket, each wait bounded by the socket time-out and the
// call's deadline. SYS_send_n and SYS_recv_n return the requested length on
// success and -1 on failure, with the system message in err_text (replaced,
// never more than err_size bytes, terminator included).
#ifndef DOVI_SYS_TRANSFER_H
#define DOVI_SYS_TRANSFER_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_platform.h"

struct call_deadline;

constexpr int SYS_SOCK_TIMEOUT_DEFAULT = 5;

// The socket time-out in whole seconds; written only at start-up.
extern int32_t sock_timeout;
extern sys_lock timeout_lock;  // sock_timeout while it is read or set

// Copies the socket layer's last error (sys_last_error) into errno and
// returns it.
int SYS_get_errno();

// What became of one transfer, for the exchange and its trace.
struct transfer_report {
  int32_t moved = 0;       // bytes moved, also when it failed
  bool timed_out = false;  // a wait ran out
  bool cut_short = false;  // ... and the call's deadline made it shorter than the time-out
  int64_t waited_us = 0;   // the bound of the wait that ran out
};

// Each wait is bounded by sock_timeout, or by what is left of deadline (may
// be null) when that is less. A wait that runs out sets the platform's
// time-out error before the text is built from it. report (may be null)
// tells what happened.
int SYS_send_n(sys_socket_t s, const void *data, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline = nullptr, transfer_report *report = nullptr);
int SYS_recv_n(sys_socket_t s, void *buf, int32_t len, char *err_text, size_t err_size,
               const call_deadline *deadline = nullptr, transfer_report *report = nullptr);
// Receives what has arrived, up to `most` bytes, until at least `least` are
// in; returns the count (least to most), or -1 as SYS_recv_n. Each receive
// follows a readiness wait, the first one included: it takes an answer that
// is still on its way, in as few receives as the data allows. A `least` of
// 0 or below is returned at once. *received (when given) is how many bytes
// are in buf, also after a failure.
int SYS_recv_some(sys_socket_t s, void *buf, int32_t least, int32_t most, char *err_text,
                  size_t err_size, const call_deadline *deadline = nullptr,
                  transfer_report *report = nullptr);

#endif
