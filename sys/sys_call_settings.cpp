// SPDX-License-Identifier: MIT
// The settings of a whole call, read once at start-up: whether a request
// that got no reply is sent again to the next server, the call's deadline,
// and TCP Fast Open. A value is readable when it is whole decimal digits within its
// range; anything else keeps the default and is remembered as unreadable.
#include "sys/sys_socket.h"

call_settings g_call = {0, 0, SYS_SETTING_UNSET, SYS_SETTING_UNSET, 0, SYS_SETTING_UNSET};

bool sys_fast_open_in_force() {
  return sys_fast_open_supported() && g_call.fast_open != 0 && g_call.resend_unanswered != 0;
}

const char *sys_fast_open_unused_reason() {
  if (g_call.fast_open == 0 || sys_fast_open_in_force()) return nullptr;
  return sys_fast_open_supported() ? "without_resend" : "unsupported";
}

void sys_call_settings_load() {
  g_call = call_settings{0, 0, SYS_SETTING_UNSET, SYS_SETTING_UNSET, 0, SYS_SETTING_UNSET};
  char buf[SYS_SETTING_TEXT_MAX + 1];
  g_call.resend_state = sys_read_setting(sys_env_get("DOVIRA_RESEND_UNANSWERED", buf, sizeof buf),
                                         1, &g_call.resend_unanswered);
  g_call.call_timeout_state =
      sys_read_setting(sys_env_get("DOVIRA_CALL_TIMEOUT_MS", buf, sizeof buf), CALL_TIMEOUT_MAX_MS,
                       &g_call.call_timeout_ms);
  g_call.fast_open_state =
      sys_read_setting(sys_env_get("DOVIRA_FAST_OPEN", buf, sizeof buf), 1, &g_call.fast_open);
}
