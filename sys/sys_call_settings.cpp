// SPDX-License-Identifier: MIT
// The settings of a whole call: whether a request that got no reply is sent
// again to the next server, the call's deadline, and TCP Fast Open. They are
// read at start-up with the others (sys_setting_list.cpp).
#include "sys/sys_call_settings.h"

#include "sys/sys_platform.h"
#include "sys/sys_setting_state.h"

call_settings g_call = {0, 0, SYS_SETTING_UNSET, SYS_SETTING_UNSET, 0, SYS_SETTING_UNSET};

bool sys_fast_open_in_force() {
  return sys_fast_open_supported() && g_call.fast_open != 0 && g_call.resend_unanswered != 0;
}

const char *sys_fast_open_unused_reason() {
  if (g_call.fast_open == 0 || sys_fast_open_in_force()) return nullptr;
  return sys_fast_open_supported() ? "without_resend" : "unsupported";
}
