// SPDX-License-Identifier: MIT
// The deadline of one call: taken once at entry from the call time-out
// setting and carried down beside the trace context. Every wait of the call
// asks call_deadline_wait_us for its bound, so that the whole call ends on
// time, whichever stage it is in.
#ifndef DOVI_SYS_DEADLINE_H
#define DOVI_SYS_DEADLINE_H

#include <cstdint>

struct call_deadline {
  int64_t end_us = 0;    // on sys_monotonic_us(); 0: the call has no deadline
  int32_t limit_ms = 0;  // what it was set from, for the trace
};

// The deadline of a call that starts now, from DOVIRA_CALL_TIMEOUT_MS as
// read at start-up; none when the setting is 0 (and then the clock is not
// read).
call_deadline call_deadline_start();
// A deadline limit_ms after now_us; a limit_ms of 0 or below gives none.
call_deadline call_deadline_after(int64_t now_us, int32_t limit_ms);
inline bool call_deadline_on(const call_deadline *d) { return d != nullptr && d->end_us != 0; }
// The bound of one wait: own_us, or what is left of the deadline when that is
// less (never below 0). Without a deadline own_us is returned as it is, a
// negative one too.
int64_t call_deadline_wait_us(const call_deadline *d, int64_t own_us);
// Whether the deadline is on and no time is left.
bool call_deadline_passed(const call_deadline *d);

#endif
