// SPDX-License-Identifier: MIT
#include "api/api_settings.h"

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
  const char *text = std::getenv("DOVIRA_GATEWAY_HOST");
  if (text == nullptr) text = GATEWAY_HOST_DEFAULT;
  const size_t len = strnlen(text, GATEWAY_HOST_MAX + 1);
  g_gateway_host_ok = len <= GATEWAY_HOST_MAX;
  std::memset(g_gateway_host, 0, sizeof g_gateway_host);
  if (g_gateway_host_ok) std::memcpy(g_gateway_host, text, len);
}

const char *gateway_host() { return g_gateway_host_ok ? g_gateway_host : nullptr; }

void trace_setting_load() { sys_trace_open(std::getenv("DOVIRA_TRACE")); }

namespace {

// retry_delay= and stagger_ms= as in force; a value that could not be read
// (and so left the default in force) is named as such.
void trace_failover_settings(trace_line *l) {
  trace_field_int(l, "retry_delay", g_failover.retry_delay_s);
  if (g_failover.retry_delay_state == SYS_SETTING_UNREADABLE) {
    trace_field_str(l, "retry_delay_setting", "unreadable");
  }
  trace_field_int(l, "stagger_ms", g_failover.stagger_ms);
  if (g_failover.stagger_state == SYS_SETTING_UNREADABLE) {
    trace_field_str(l, "stagger_setting", "unreadable");
  }
}

}  // namespace

void trace_load_event() {
  if (sys_trace_target() == TRACE_OFF) return;
  trace_line l;
  trace_line_begin(&l, nullptr, "load");
  trace_field_str(&l, "gateway", g_gateway_host_ok ? g_gateway_host : "(too long)");
  trace_field_int(&l, "timeout", sock_timeout);
  char path[SYS_PATH_MAX + 1];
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
    trace_field_str(&l, "conf_result", "missing");
    trace_field_str(&l, "conf_error", message);
  } else {
    trace_field_str(&l, "conf_result", "failed");
    trace_field_str(&l, "conf_error", "malformed content (dovi-query --show-config tells where)");
  }
  trace_field_int(&l, "servers", pairs);
  trace_failover_settings(&l);
  trace_field_int(&l, "lookup_ttl", g_lookup.ttl_s);
  if (g_lookup.ttl_state == SYS_SETTING_UNREADABLE) {
    trace_field_str(&l, "lookup_ttl_setting", "unreadable");
  }
  const char *key_text = std::getenv("DOVIRA_CIPHER_KEY");
  trace_field_str(&l, "key",
                  key_text == nullptr ? "builtin" : (cipher_key() != nullptr ? "set" : "invalid"));
  trace_field_str(&l, "trace", sys_trace_target() == TRACE_STDERR ? "stderr" : "file");
  trace_line_write(&l);
}
