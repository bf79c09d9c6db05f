// SPDX-License-Identifier: MIT
#include "api/api_settings.h"

#include <cerrno>
#include <cstdlib>

#include "proto/cipher_key.h"
#include "sys/sys_call_settings.h"
#include "sys/sys_copy_text.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_lib.h"
#include "sys/sys_setting_list.h"
#include "sys/sys_setting_state.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

namespace {

// One byte beyond the longest accepted name, so a name of exactly 255 characters still ends in a
// NUL.
char g_gateway_host[GATEWAY_HOST_MAX + 1];
bool g_gateway_host_ok = false;

}  // namespace

void gateway_host_load() {
  char buf[GATEWAY_HOST_MAX + 2];
  bool cut = false;
  const char *text = sys_setting_text(SYS_SET_GATEWAY_HOST, buf, sizeof buf, &cut);
  if (text == nullptr) text = GATEWAY_HOST_DEFAULT;
  // A name that does not fit whole is never used.
  g_gateway_host_ok = sys_copy_text(g_gateway_host, sizeof g_gateway_host, text) && !cut;
}

// A null here makes common_body fail the call at the look-up step, before anything is sent.
const char *gateway_host() { return g_gateway_host_ok ? g_gateway_host : nullptr; }

void trace_setting_load() {
  // A path that had to be cut names some other file: no trace then.
  char path[TRACE_PATH_MAX + 1];
  bool cut = false;
  const char *setting = sys_setting_text(SYS_SET_TRACE, path, sizeof path, &cut);
  sys_trace_open(cut ? nullptr : setting);
}

namespace {

static_assert(GATEWAY_HOST_MAX == 255 && TRACE_PATH_MAX == 1023 && CIPHER_KEY_TEXT_MAX == 32,
              "the lengths the settings table states");

// The number settings, from the settings table: key= as in force; a value
// that could not be read (and so left the default in force) is named as such
// in the second key.
void trace_settings(trace_line *l) {
  int count = 0;
  const sys_setting *list = sys_settings(&count);
  for (int i = 0; i < count; ++i) {
    const sys_setting &s = list[i];
    if (s.trace_key == nullptr) continue;
    if (s.id == SYS_SET_CONNECT_HEDGE && *s.value == CONNECT_HEDGE_ADAPTIVE) {
      trace_field_str(l, s.trace_key, "adaptive");
    } else if (s.id == SYS_SET_FAST_OPEN) {
      // As in force, not as asked for.
      trace_field_int(l, s.trace_key, sys_fast_open_in_force() ? 1 : 0);
    } else {
      trace_field_int(l, s.trace_key, *s.value);
    }
    if (*s.state == SYS_SETTING_UNREADABLE)
      trace_field_str(l, s.trace_unreadable_key, "unreadable");
    if (s.id == SYS_SET_FAST_OPEN) {
      const char *unused = sys_fast_open_unused_reason();
      if (unused != nullptr) trace_field_str(l, "fast_open_unused", unused);
    }
  }
}

}  // namespace

void trace_load_event() {
  if (sys_trace_target() == TRACE_OFF) return;
  trace_line l;
  trace_line_begin(&l, nullptr, "load");
  trace_field_str(&l, "gateway", g_gateway_host_ok ? g_gateway_host : "(too long)");
  trace_field_int(&l, "timeout", sock_timeout);
  char path[SYS_PATH_BUF];
  const bool fits = sys_conf_path(path);
  trace_field_str(&l, "conf", path);
  const char *message = "";
  int pairs = 0;
  if (sys_lib_conf_result(&message, &pairs) == 0) {
    trace_field_str(&l, "conf_result", "read");
  } else if (!fits) {
    trace_field_str(&l, "conf_result", "missing");
    trace_field_str(&l, "conf_error", "the path is longer than 255 characters");
  } else if (message[0] != '\0') {
    const int e = sys_lib_conf_errno();
    trace_field_str(&l, "conf_result", e == ENOENT ? "missing" : "unreadable");
    trace_field_str(&l, "conf_error", message);
    if (e != 0) trace_field_errno(&l, e);
  } else {
    trace_field_str(&l, "conf_result", "failed");
    trace_field_str(&l, "conf_error", "malformed content (dovi-query --show-config tells where)");
  }
  trace_field_int(&l, "servers", pairs);
  // The gateway replaces the first pair: a file of one pair adds nothing.
  if (pairs == 1) trace_field_str(&l, "conf_warning", "one pair, which the gateway replaces");
  // Pairs read before a failure stay in their slots for later requests.
  if (pairs == 0 && message[0] == '\0') {
    const int stored = sys_lib_conf_stored();
    if (stored > 0) trace_field_int(&l, "stored", stored);
  }
  trace_settings(&l);
  // The key's text as cipher_key_load read it.
  trace_field_str(&l, "key",
                  sys_setting_state_of(SYS_SET_CIPHER_KEY) == SYS_SETTING_UNSET
                      ? "builtin"
                      : (cipher_key() != nullptr ? "set" : "invalid"));
  trace_field_str(&l, "trace", sys_trace_target() == TRACE_STDERR ? "stderr" : "file");
  trace_line_write(&l);
}
