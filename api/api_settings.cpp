// SPDX-License-Identifier: MIT
#include "api/api_settings.h"

#include <cstdlib>
#include <cstring>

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
