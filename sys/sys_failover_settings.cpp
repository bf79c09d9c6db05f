// SPDX-License-Identifier: MIT
// The failover settings, read once at start-up. A value is readable when
// it is whole decimal digits within its range; anything else keeps the
// default and is remembered as unreadable, so that diagnostics can say so.
#include "sys/sys_socket.h"

failover_settings g_failover = {RETRY_DELAY_DEFAULT,    0,
                                SYS_SETTING_UNSET,      SYS_SETTING_UNSET,
                                CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNSET};

sys_setting_state sys_read_setting(const char *text, int32_t max, int32_t *value) {
  if (text == nullptr || *text == '\0') return SYS_SETTING_UNSET;
  int64_t n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return SYS_SETTING_UNREADABLE;
    n = n * 10 + (*p - '0');
    if (n > max) return SYS_SETTING_UNREADABLE;
  }
  *value = static_cast<int32_t>(n);
  return SYS_SETTING_SET;
}

void sys_failover_settings_load() {
  g_failover = failover_settings{RETRY_DELAY_DEFAULT,    0,
                                 SYS_SETTING_UNSET,      SYS_SETTING_UNSET,
                                 CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNSET};
  char buf[SYS_SETTING_TEXT_MAX + 1];
  g_failover.retry_delay_state =
      sys_read_setting(sys_env_get("DOVIRA_RETRY_DELAY", buf, sizeof buf), RETRY_DELAY_MAX,
                       &g_failover.retry_delay_s);
  g_failover.stagger_state =
      sys_read_setting(sys_env_get("DOVIRA_CONNECT_STAGGER_MS", buf, sizeof buf),
                       CONNECT_STAGGER_MAX, &g_failover.stagger_ms);
  g_failover.hedge_state = sys_read_setting(sys_env_get("DOVIRA_CONNECT_HEDGE_MS", buf, sizeof buf),
                                            CONNECT_HEDGE_MAX, &g_failover.hedge_ms);
}
