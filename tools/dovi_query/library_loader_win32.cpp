// SPDX-License-Identifier: MIT
// Windows: LoadLibraryA and GetProcAddress; the settings go in with
// _putenv_s, which updates both the runtime's copy of the environment and the
// process's, so a library with a runtime of its own sees them too. The trace
// comes through a temporary file, read as it grows and removed at the end.
#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "library_loader.h"

namespace dovi_query {

namespace {

HMODULE g_module = nullptr;
HANDLE g_trace_file = INVALID_HANDLE_VALUE;
std::string g_trace_path;

std::string last_error_text() {
  const DWORD code = GetLastError();
  char buf[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buf, sizeof buf, nullptr);
  std::string text = n > 0 ? std::string(buf, n) : "error " + std::to_string(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// GetProcAddress hands back a generic function pointer; going through void*
// keeps the conversion to the real signature free of cast warnings.
template <typename Fn>
Fn entry_point(HMODULE module, const char *name) {
  void *p = reinterpret_cast<void *>(GetProcAddress(module, name));
  return reinterpret_cast<Fn>(p);
}

}  // namespace

bool set_environment(const char *name, const std::string &value, std::string *error) {
  if (_putenv_s(name, value.c_str()) != 0) {
    *error = std::string("cannot set ") + name;
    return false;
  }
  return true;
}

bool library_open(const std::string &path, library_entry_points *out, std::string *loaded_from,
                  std::string *error) {
  library_close();
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    *error = last_error_text();
    return false;
  }
  library_entry_points found;
  found.req = entry_point<req_fn>(module, "DOVIRA_api_req_netbar_lv");
  found.req_ext = entry_point<req_ext_fn>(module, "DOVIRA_api_req_netbar_lv_ext");
  if (found.req == nullptr || found.req_ext == nullptr) {
    *error = "it does not export DOVIRA_api_req_netbar_lv and DOVIRA_api_req_netbar_lv_ext";
    FreeLibrary(module);
    return false;
  }
  char file[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, file, sizeof file);
  *loaded_from = n > 0 && n < sizeof file ? std::string(file, n) : path;
  g_module = module;
  *out = found;
  return true;
}

void library_close() {
  if (g_module != nullptr) FreeLibrary(g_module);
  g_module = nullptr;
}

const char *library_search_name() { return DOVI_QUERY_LIBRARY_NAME; }

std::string executable_path() {
  char file[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, file, sizeof file);
  if (n == 0 || n >= sizeof file) return std::string();
  return std::string(file, n);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

bool trace_channel_open(std::string *setting, std::string *error) {
  char dir[MAX_PATH + 1];
  char file[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir || GetTempFileNameA(dir, "dvq", 0, file) == 0) {
    *error = "no temporary file for the trace: " + last_error_text();
    return false;
  }
  // The library appends through a handle of its own; this one reads.
  g_trace_file = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (g_trace_file == INVALID_HANDLE_VALUE) {
    *error = "cannot open the trace's temporary file: " + last_error_text();
    DeleteFileA(file);
    return false;
  }
  g_trace_path = file;
  *setting = file;
  return true;
}

long trace_channel_read(char *buf, size_t size) {
  if (g_trace_file == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  if (!ReadFile(g_trace_file, buf, static_cast<DWORD>(size), &got, nullptr)) return -1;
  return static_cast<long>(got);
}

void trace_channel_close() {
  if (g_trace_file != INVALID_HANDLE_VALUE) CloseHandle(g_trace_file);
  g_trace_file = INVALID_HANDLE_VALUE;
  if (!g_trace_path.empty()) DeleteFileA(g_trace_path.c_str());
  g_trace_path.clear();
}

uint32_t current_thread_id() { return GetCurrentThreadId(); }

// Ctrl-C runs its handler on a thread of its own here: nothing to block.
void block_interrupts_in_this_thread() {}

void exit_now(int status) {
  // The trace file is still open in the library and cannot be removed; it
  // is a temporary file, and the system's clean-up of those takes it.
  _exit(status);
}

}  // namespace dovi_query
