// SPDX-License-Identifier: MIT
#include "sys/sys_deadline.h"

#include "sys/sys_call_settings.h"
#include "sys/sys_platform.h"

call_deadline call_deadline_start() {
  const int32_t limit_ms = g_call.call_timeout_ms;
  return limit_ms > 0 ? call_deadline_after(sys_monotonic_us(), limit_ms) : call_deadline{};
}

call_deadline call_deadline_after(int64_t now_us, int32_t limit_ms) {
  call_deadline d;
  if (limit_ms <= 0) return d;
  d.end_us = now_us + int64_t{limit_ms} * 1000;
  // The clock could read so low that the end lands on the value that means
  // "none".
  if (d.end_us == 0) d.end_us = 1;
  d.limit_ms = limit_ms;
  return d;
}

int64_t call_deadline_wait_us(const call_deadline *d, int64_t own_us) {
  if (!call_deadline_on(d)) return own_us;
  int64_t left = d->end_us - sys_monotonic_us();
  if (left < 0) left = 0;
  return left < own_us ? left : own_us;
}

bool call_deadline_passed(const call_deadline *d) {
  return call_deadline_on(d) && sys_monotonic_us() >= d->end_us;
}
