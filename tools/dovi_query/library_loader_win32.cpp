// SPDX-License-Identifier: MIT
// Windows: LoadLibraryA and GetProcAddress; the settings go in with
// _putenv_s, which updates both the runtime's copy of the environment and the
// process's, so a library with a runtime of its own sees them too.
#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "library_loader.h"

namespace dovi_query {

namespace {

HMODULE g_module = nullptr;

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

}  // namespace dovi_query
