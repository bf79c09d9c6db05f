// SPDX-License-Identifier: MIT
#include "sys/sys_setting_list.h"

#include <cstdio>

#include "sys/sys_call_settings.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_lock.h"
#include "sys/sys_lookup.h"
#include "sys/sys_space.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_transfer.h"

// Drives the environment settings from one constant table, whose entries point at the globals that
// calls read. At start-up sys_settings_load walks the table and load_number fills each numeric
// entry's value and state, falling back when the text is unset or unusable. Text, path and key
// entries have no value pointer, so the load skips them; sys_setting_text reads them on request
// and records their state. Lookups index the table by id, so its order must match the enum.
failover_settings g_failover = {RETRY_DELAY_DEFAULT,    0,
                                SYS_SETTING_UNSET,      SYS_SETTING_UNSET,
                                CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNSET};

namespace {

// The text settings' states; written at load.
sys_setting_state g_text_state[SYS_SET_COUNT];

sys_setting_state g_socket_timeout_state = SYS_SETTING_UNSET;

// Keep the entries in enum order: sys_setting_of and the others use the id as an index, and the
// assertion below checks only the length, not the order.
const sys_setting SETTINGS[] = {
    {SYS_SET_RETRY_DELAY, "DOVIRA_RETRY_DELAY", SYS_KIND_WHOLE, RETRY_DELAY_MAX,
     RETRY_DELAY_DEFAULT, "s", &g_failover.retry_delay_s, &g_failover.retry_delay_state,
     "retry_delay", "retry_delay_setting", true},
    {SYS_SET_CONNECT_STAGGER, "DOVIRA_CONNECT_STAGGER_MS", SYS_KIND_WHOLE, CONNECT_STAGGER_MAX, 0,
     "ms", &g_failover.stagger_ms, &g_failover.stagger_state, "stagger_ms", "stagger_setting",
     true},
    {SYS_SET_CONNECT_HEDGE, "DOVIRA_CONNECT_HEDGE_MS", SYS_KIND_WHOLE, CONNECT_HEDGE_MAX,
     CONNECT_HEDGE_ADAPTIVE, "ms", &g_failover.hedge_ms, &g_failover.hedge_state, "hedge_ms",
     "hedge_setting", false},
    {SYS_SET_RESEND_UNANSWERED, "DOVIRA_RESEND_UNANSWERED", SYS_KIND_SWITCH, 1, 0, "",
     &g_call.resend_unanswered, &g_call.resend_state, "resend_unanswered", "resend_setting", true},
    {SYS_SET_CALL_TIMEOUT, "DOVIRA_CALL_TIMEOUT_MS", SYS_KIND_WHOLE, CALL_TIMEOUT_MAX_MS, 0, "ms",
     &g_call.call_timeout_ms, &g_call.call_timeout_state, "call_timeout_ms", "call_timeout_setting",
     true},
    {SYS_SET_FAST_OPEN, "DOVIRA_FAST_OPEN", SYS_KIND_SWITCH, 1, 0, "", &g_call.fast_open,
     &g_call.fast_open_state, "fast_open", "fast_open_setting", false},
    {SYS_SET_LOOKUP_TTL, "DOVIRA_LOOKUP_TTL", SYS_KIND_WHOLE, LOOKUP_TTL_MAX, LOOKUP_TTL_DEFAULT,
     "s", &g_lookup.ttl_s, &g_lookup.ttl_state, "lookup_ttl", "lookup_ttl_setting", true},
    {SYS_SET_SOCKET_TIMEOUT, "SYS_SOCKET_TIMEOUT", SYS_KIND_ATOI_SECONDS, INT32_MAX,
     SYS_SOCK_TIMEOUT_DEFAULT, "s", &sock_timeout, &g_socket_timeout_state, nullptr, nullptr,
     false},
    {SYS_SET_GATEWAY_HOST, "DOVIRA_GATEWAY_HOST", SYS_KIND_TEXT, 255, 0, "", nullptr,
     &g_text_state[SYS_SET_GATEWAY_HOST], nullptr, nullptr, false},
    {SYS_SET_CIPHER_KEY, "DOVIRA_CIPHER_KEY", SYS_KIND_KEY, 32, 0, "", nullptr,
     &g_text_state[SYS_SET_CIPHER_KEY], nullptr, nullptr, false},
    {SYS_SET_TRACE, "DOVIRA_TRACE", SYS_KIND_PATH, 1023, 0, "", nullptr,
     &g_text_state[SYS_SET_TRACE], nullptr, nullptr, false},
    // Read wherever the file is loaded, by any thread: its state is not kept.
    {SYS_SET_CONF_PATH, "SYS_CONF_PATH", SYS_KIND_PATH, SYS_PATH_MAX, 0, "", nullptr, nullptr,
     nullptr, nullptr, false},
};

static_assert(sizeof SETTINGS / sizeof SETTINGS[0] == SYS_SET_COUNT, "one entry per setting");

// Reads a decimal integer the way atoi does (leading white space, one sign,
// digits up to the first non-digit, 0 without digits), saturating instead of
// overflowing.
int32_t read_decimal(const char *text) {
  while (sys_is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Wider than the result, so one more digit can be added to a saturated value without overflow.
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // The cap is one above INT32_MAX so that "-2147483648" keeps its full magnitude; the positive
    // side is brought down to INT32_MAX after the sign is applied.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// Whole decimal digits from 0 to max into *value; *value is left alone
// unless the result is SYS_SETTING_SET.
sys_setting_state read_whole(const char *text, int32_t max, int32_t *value) {
  // An empty variable counts as unset, not as unreadable.
  if (text == nullptr || *text == '\0') return SYS_SETTING_UNSET;
  int64_t n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return SYS_SETTING_UNREADABLE;
    n = n * 10 + (*p - '0');
    // Checked after every digit, so n never exceeds max before the next multiplication and a long
    // text cannot overflow. With max 3600, "3601" is refused at its last digit, while "0010" gives
    // 10.
    if (n > max) return SYS_SETTING_UNREADABLE;
  }
  *value = static_cast<int32_t>(n);
  return SYS_SETTING_SET;
}

// The fallback is stored before read_whole runs, because read_whole writes the value only on
// success.
void load_number(const sys_setting &s) {
  char buf[SYS_SETTING_TEXT_MAX + 1];
  const char *text = sys_env_get(s.name, buf, sizeof buf);
  if (s.kind != SYS_KIND_ATOI_SECONDS) {
    *s.value = s.fallback;
    *s.state = read_whole(text, s.max, s.value);
    return;
  }
  // The time-out is read by calls under its lock.
  sys_lock_guard guard(timeout_lock);
  *s.value = text != nullptr ? read_decimal(text) : 0;
  *s.state = text == nullptr || *text == '\0' ? SYS_SETTING_UNSET : SYS_SETTING_SET;
  // Zero stands for unset, empty, "0" and no digits alike, and all take the fallback. Only a
  // non-empty text is then marked unreadable: "abc" gives 5 and unreadable, "12x" gives 12 and
  // set, "-3" stays -3.
  if (*s.value == 0) {
    if (*s.state == SYS_SETTING_SET) *s.state = SYS_SETTING_UNREADABLE;
    *s.value = s.fallback;
  }
}

}  // namespace

const sys_setting *sys_settings(int *count) {
  *count = SYS_SET_COUNT;
  return SETTINGS;
}

const sys_setting &sys_setting_of(sys_setting_id id) { return SETTINGS[id]; }

void sys_settings_load() {
  for (const sys_setting &s : SETTINGS) {
    if (s.value != nullptr) load_number(s);
  }
}

// The state follows the latest call, and stays unset until the first one. A non-null text that was
// cut is recorded as unreadable but still returned, so the caller must look at *cut before using
// it.
const char *sys_setting_text(sys_setting_id id, char *buf, size_t size, bool *cut) {
  const sys_setting &s = SETTINGS[id];
  bool was_cut = false;
  const char *text = sys_env_get(s.name, buf, size, &was_cut);
  if (cut != nullptr) *cut = was_cut;
  // The configuration path has no state pointer, so nothing is recorded for it.
  if (s.state != nullptr) {
    *s.state = text == nullptr ? SYS_SETTING_UNSET
               : was_cut       ? SYS_SETTING_UNREADABLE
                               : SYS_SETTING_SET;
  }
  return text;
}

// An entry without a state pointer reports unset even when its variable is set.
sys_setting_state sys_setting_state_of(sys_setting_id id) {
  const sys_setting &s = SETTINGS[id];
  return s.state != nullptr ? *s.state : SYS_SETTING_UNSET;
}

// Expects a text that was already refused; it only picks the wording and does not compare with
// max.
void sys_int_setting_problem(const sys_setting &s, const char *text, char *buf, size_t size) {
  bool digits = text != nullptr && *text != '\0';
  // The digits test comes first in the condition, so a null text is never dereferenced.
  for (const char *p = text; digits && *p != '\0'; ++p) digits = *p >= '0' && *p <= '9';
  if (digits) {
    std::snprintf(buf, size, "is out of range (0 to %ld)", static_cast<long>(s.max));
  } else {
    std::snprintf(buf, size, "cannot be read (a whole number from 0 to %ld)",
                  static_cast<long>(s.max));
  }
}
