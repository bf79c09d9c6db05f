// SPDX-License-Identifier: MIT
// Every setting the library reads from the environment, in one table: its
// variable, its kind, its range or longest usable text, the value in force
// when it is unset or cannot be used, and where its value lands. The load
// reads each once through this table, and the load trace and the
// diagnostics report from it.
//
// The rules by kind:
// - a whole number (or a switch, 0 to 1) is used as written only when it is
//   whole decimal digits within 0 to max; anything else keeps the fallback
//   and is remembered as unreadable;
// - the socket time-out in seconds is read the way atoi reads it: unset,
//   empty, 0 or no digits leave the fallback; a negative value is kept;
// - a text, a path or a key is handed to its user as the platform gives it,
//   with whether it had to be cut; its user judges it.
#ifndef DOVI_SYS_SETTING_LIST_H
#define DOVI_SYS_SETTING_LIST_H

#include <cstddef>
#include <cstdint>

#include "sys/sys_setting_state.h"
#include "sys/sys_status.h"

enum sys_setting_id {
  SYS_SET_RETRY_DELAY,
  SYS_SET_CONNECT_STAGGER,
  SYS_SET_CONNECT_HEDGE,
  SYS_SET_RESEND_UNANSWERED,
  SYS_SET_CALL_TIMEOUT,
  SYS_SET_FAST_OPEN,
  SYS_SET_LOOKUP_TTL,
  SYS_SET_SOCKET_TIMEOUT,
  SYS_SET_GATEWAY_HOST,
  SYS_SET_CIPHER_KEY,
  SYS_SET_TRACE,
  SYS_SET_CONF_PATH,
  SYS_SET_COUNT
};

enum sys_setting_kind {
  SYS_KIND_WHOLE,         // whole decimal digits, 0 to max
  SYS_KIND_SWITCH,        // 0 or 1, read as a whole number
  SYS_KIND_ATOI_SECONDS,  // read as atoi reads it
  SYS_KIND_TEXT,          // a host name
  SYS_KIND_PATH,          // a file or a directory
  SYS_KIND_KEY,           // hex digits
};

struct sys_setting {
  sys_setting_id id;
  const char *name;  // the environment variable
  sys_setting_kind kind;
  int32_t max;       // numbers: the range is 0 to max; texts: the longest usable, in bytes
  int32_t fallback;  // numbers: in force when unset or unusable
  const char *unit;  // "s", "ms" or "" (a switch, a text)
  int32_t *value;    // numbers: where the value lands
  sys_setting_state *state;
  // The load trace's key for the value, and the one that names a value
  // that could not be read; null for those the trace shows on their own.
  const char *trace_key;
  const char *trace_unreadable_key;
  // An unusable value is listed among the diagnostics' warnings by the one
  // rule below (the others have their own wording).
  bool listed;
};

// The table, in the order the trace and the diagnostics show it; *count its
// length (SYS_SET_COUNT). sys_setting_of(id) is the entry of id.
const sys_setting *sys_settings(int *count);
const sys_setting &sys_setting_of(sys_setting_id id);

// Reads every number setting once, at load, into its place: the globals
// g_failover, g_call, g_lookup and sock_timeout are filled as before.
void sys_settings_load();

// Reads the text of a text, path or key setting into buf (size bytes, as
// the platform copies it) and records whether it was set; null when unset.
// *cut is set when the text did not fit.
const char *sys_setting_text(sys_setting_id id, char *buf, size_t size, bool *cut = nullptr);

// What became of a setting at its last reading.
sys_setting_state sys_setting_state_of(sys_setting_id id);

// Why text, read for s, was not used: "is out of range (0 to 3600)" for
// whole digits beyond the range, "cannot be read (a whole number from 0 to
// 3600)" for anything else; NUL-terminated within size bytes.
void sys_int_setting_problem(const sys_setting &s, const char *text, char *buf, size_t size);

#endif
