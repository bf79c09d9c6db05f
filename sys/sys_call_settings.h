// SPDX-License-Identifier: MIT
// The settings of a whole call: resending, its deadline, TCP Fast Open.
#ifndef DOVI_SYS_CALL_SETTINGS_H
#define DOVI_SYS_CALL_SETTINGS_H

#include <cstdint>

#include "sys/sys_setting_state.h"

// DOVIRA_RESEND_UNANSWERED: 1 sends a request that got no byte of reply again
// to the next server of the call's order (0, the default, never does).
// DOVIRA_CALL_TIMEOUT_MS: the deadline of a whole call in milliseconds, from
// its entry (1 to 3600000; 0, the default, sets none). Read once at start-up.
constexpr int32_t CALL_TIMEOUT_MAX_MS = 3600000;

struct call_settings {
  int32_t resend_unanswered;
  int32_t call_timeout_ms;
  sys_setting_state resend_state;
  sys_setting_state call_timeout_state;
  int32_t fast_open;  // DOVIRA_FAST_OPEN as read: 1 asks for it
  sys_setting_state fast_open_state;
};

// Written only at start-up, read without a lock afterwards.
extern call_settings g_call;

// DOVIRA_FAST_OPEN=1 asks for TCP Fast Open on a call's first attempt to a
// server (Linux): the request may then go in the SYN, so that moving on
// from a server that did not answer it is a resend. It is in force only
// together with DOVIRA_RESEND_UNANSWERED=1, and only where the platform
// does it.
bool sys_fast_open_in_force();
// DOVIRA_FAST_OPEN=1 was set but is not in force: without
// DOVIRA_RESEND_UNANSWERED=1 ("without_resend"), or on a platform without
// it ("unsupported"); null when it was not asked for or is in force.
const char *sys_fast_open_unused_reason();

#endif
