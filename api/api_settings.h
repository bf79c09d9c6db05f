// SPDX-License-Identifier: MIT
// The library's own settings, read once when the library is loaded:
// DOVIRA_GATEWAY_HOST (the gateway_host setting, "localhost" when unset) and
// DOVIRA_TRACE (the trace: off, "stderr" or a file path).
#ifndef DOVI_API_SETTINGS_H
#define DOVI_API_SETTINGS_H

constexpr char GATEWAY_HOST_DEFAULT[] = "localhost";
// Longest host name kept; a longer one is no DNS name and cannot be looked up.
constexpr int GATEWAY_HOST_MAX = 255;

void gateway_host_load();
// The host name to look up, or null when the setting was too long to be one.
const char *gateway_host();

// Longest DOVIRA_TRACE path taken where the platform copies the value into
// the library's buffer (Windows: the process environment's UTF-16 value in
// UTF-8), in bytes; a longer one leaves the trace off, since a cut path
// would name some other file. POSIX takes the C library's string whole.
constexpr int TRACE_PATH_MAX = 1023;

struct trace_line;

// Opens the trace that DOVIRA_TRACE names.
void trace_setting_load();
// Writes the load event: the settings in effect, never the key itself.
void trace_load_event();

#endif
