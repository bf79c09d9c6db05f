// SPDX-License-Identifier: MIT
// The whole-number settings the library reads at load, listed with their
// ranges and the value each keeps when it is unset or cannot be used, so
// that the load trace and the diagnostics judge every one by one rule: a
// value is used as written only when it is whole decimal digits within its
// range; anything else keeps the fallback and is reported.
#ifndef DOVI_SYS_SETTING_LIST_H
#define DOVI_SYS_SETTING_LIST_H

#include <cstdint>

#include "sys/sys_socket.h"

struct sys_int_setting {
  const char *name;  // the environment variable
  int32_t max;       // the range is 0 to max
  int32_t fallback;  // in force when unset or unusable
  const char *unit;  // "s", "ms" or "" (a switch)
  const int32_t *value;
  const sys_setting_state *state;
};

// The list, in the order the diagnostics show it; *count its length.
const sys_int_setting *sys_int_settings(int *count);

// Why text, read for s, was not used: "is out of range (0 to 3600)" for
// whole digits beyond the range, "cannot be read (a whole number from 0 to
// 3600)" for anything else; NUL-terminated within size bytes.
void sys_int_setting_problem(const sys_int_setting &s, const char *text, char *buf, size_t size);

#endif
