// SPDX-License-Identifier: MIT
// The gateway_host setting: DOVIRA_GATEWAY_HOST, read once when the library
// is loaded; "localhost" when unset.
#ifndef DOVI_API_SETTINGS_H
#define DOVI_API_SETTINGS_H

constexpr char GATEWAY_HOST_DEFAULT[] = "localhost";
// Longest host name kept; a longer one is no DNS name and cannot be looked up.
constexpr int GATEWAY_HOST_MAX = 255;

void gateway_host_load();
// The host name to look up, or null when the setting was too long to be one.
const char *gateway_host();

#endif
