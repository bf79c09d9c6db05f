// SPDX-License-Identifier: MIT
#include "api/api_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proto/cipher_key.h"
#include "sys/sys_lookup.h"
#include "sys/sys_socket.h"
#include "sys/sys_trace.h"

namespace {

char g_gateway_host[GATEWAY_HOST_MAX + 1];
bool g_gateway_host_ok = false;

}  // namespace

void gateway_host_load() {
  char buf[GATEWAY_HOST_MAX + 2];
  bool cut = false;
  const char *text = sys_env_get("DOVIRA_GATEWAY_HOST", buf, sizeof buf, &cut);
  if (text == nullptr) text = GATEWAY_HOST_DEFAULT;
  const size_t len = strnlen(text, GATEWAY_HOST_MAX + 1);
  g_gateway_host_ok = !cut && len <= GATEWAY_HOST_MAX;
  std::memset(g_gateway_host, 0, sizeof g_gateway_host);
  if (g_gateway_host_ok) std::memcpy(g_gateway_host, text, len);
}

const char *gateway_host() { return g_gateway_host_ok ? g_gateway_host : nullptr; }

void trace_setting_load() {
  // A path that had to be cut names some other file: no trace then.
  char path[TRACE_PATH_MAX + 1];
  bool cut = false;
  const char *setting = sys_env_get("DOVIRA_TRACE", path, sizeof path, &cut);
  sys_trace_open(cut ? nullptr : setting);
}

namespace {

// key= as in force; a value that could not be read (and so left the default
// in force) is named as such in the second key.
void trace_setting(trace_line *l, const char *key, int32_t value, sys_setting_state state,
                   const char *unreadable_key) {
  trace_field_int(l, key, value);
  if (state == SYS_SETTING_UNREADABLE) trace_field_str(l, unreadable_key, "unreadable");
}

void trace_settings(trace_line *l) {
  trace_setting(l, "retry_delay", g_failover.retry_delay_s, g_failover.retry_delay_state,
                "retry_delay_setting");
  trace_setting(l, "stagger_ms", g_failover.stagger_ms, g_failover.stagger_state,
                "stagger_setting");
  if (g_failover.hedge_ms == CONNECT_HEDGE_ADAPTIVE) {
    trace_field_str(l, "hedge_ms", "adaptive");
    if (g_failover.hedge_state == SYS_SETTING_UNREADABLE) {
      trace_field_str(l, "hedge_setting", "unreadable");
    }
  } else {
    trace_setting(l, "hedge_ms", g_failover.hedge_ms, g_failover.hedge_state, "hedge_setting");
  }
  trace_setting(l, "resend_unanswered", g_call.resend_unanswered, g_call.resend_state,
                "resend_setting");
  trace_setting(l, "call_timeout_ms", g_call.call_timeout_ms, g_call.call_timeout_state,
                "call_timeout_setting");
  trace_setting(l, "fast_open", sys_fast_open_in_force() ? 1 : 0, g_call.fast_open_state,
                "fast_open_setting");
  const char *unused = sys_fast_open_unused_reason();
  if (unused != nullptr) trace_field_str(l, "fast_open_unused", unused);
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
  trace_field_int(&l, "lookup_ttl", g_lookup.ttl_s);
  if (g_lookup.ttl_state == SYS_SETTING_UNREADABLE) {
    trace_field_str(&l, "lookup_ttl_setting", "unreadable");
  }
  char key_buf[CIPHER_KEY_TEXT_MAX + 1];
  const char *key_text = sys_env_get("DOVIRA_CIPHER_KEY", key_buf, sizeof key_buf);
  trace_field_str(&l, "key",
                  key_text == nullptr ? "builtin" : (cipher_key() != nullptr ? "set" : "invalid"));
  trace_field_str(&l, "trace", sys_trace_target() == TRACE_STDERR ? "stderr" : "file");
  trace_line_write(&l);
}
