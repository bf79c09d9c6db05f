// SPDX-License-Identifier: MIT
#include "sys/sys_setting_list.h"

#include <cstdio>

#include "sys/sys_lookup.h"

namespace {

const sys_int_setting SETTINGS[] = {
    {"DOVIRA_RETRY_DELAY", RETRY_DELAY_MAX, RETRY_DELAY_DEFAULT, "s", &g_failover.retry_delay_s,
     &g_failover.retry_delay_state},
    {"DOVIRA_CONNECT_STAGGER_MS", CONNECT_STAGGER_MAX, 0, "ms", &g_failover.stagger_ms,
     &g_failover.stagger_state},
    {"DOVIRA_RESEND_UNANSWERED", 1, 0, "", &g_call.resend_unanswered, &g_call.resend_state},
    {"DOVIRA_CALL_TIMEOUT_MS", CALL_TIMEOUT_MAX_MS, 0, "ms", &g_call.call_timeout_ms,
     &g_call.call_timeout_state},
    {"DOVIRA_LOOKUP_TTL", LOOKUP_TTL_MAX, LOOKUP_TTL_DEFAULT, "s", &g_lookup.ttl_s,
     &g_lookup.ttl_state},
};

}  // namespace

const sys_int_setting *sys_int_settings(int *count) {
  *count = static_cast<int>(sizeof SETTINGS / sizeof SETTINGS[0]);
  return SETTINGS;
}

void sys_int_setting_problem(const sys_int_setting &s, const char *text, char *buf, size_t size) {
  bool digits = text != nullptr && *text != '\0';
  for (const char *p = text; digits && *p != '\0'; ++p) digits = *p >= '0' && *p <= '9';
  if (digits) {
    std::snprintf(buf, size, "is out of range (0 to %ld)", static_cast<long>(s.max));
  } else {
    std::snprintf(buf, size, "cannot be read (a whole number from 0 to %ld)",
                  static_cast<long>(s.max));
  }
}
