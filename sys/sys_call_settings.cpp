// SPDX-License-Identifier: MIT
// The settings of a whole call, read once at start-up: whether a request
// that got no reply is sent again to the next server, and the call's
// deadline. A value is readable when it is whole decimal digits within its
// range; anything else keeps the default and is remembered as unreadable.
#include <cstdlib>

#include "sys/sys_socket.h"

call_settings g_call = {0, 0, SYS_SETTING_UNSET, SYS_SETTING_UNSET};

void sys_call_settings_load() {
  g_call = call_settings{0, 0, SYS_SETTING_UNSET, SYS_SETTING_UNSET};
  g_call.resend_state =
      sys_read_setting(std::getenv("DOVIRA_RESEND_UNANSWERED"), 1, &g_call.resend_unanswered);
  g_call.call_timeout_state = sys_read_setting(std::getenv("DOVIRA_CALL_TIMEOUT_MS"),
                                               CALL_TIMEOUT_MAX_MS, &g_call.call_timeout_ms);
}
