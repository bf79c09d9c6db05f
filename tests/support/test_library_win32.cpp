// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdlib>

#include "support/test_library.h"

namespace dovi_test {

namespace {

const char LIBRARY_FILE_NAME[] = "dovi_client_api.dll";

// Win32 path rules: the loader wants back-slashes. A path without a drive
// letter (as a Unix build path is under Wine) names the current drive.
std::string native_path(std::string path) {
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace

std::string library_path() { return native_path(DOVI_TEST_LIBRARY_PATH); }

bool load_library(loaded_library *lib, std::string *error) {
  HMODULE module = LoadLibraryA(library_path().c_str());
  if (module == nullptr) {
    *error =
        "LoadLibrary(" + library_path() + ") failed with error " + std::to_string(GetLastError());
    return false;
  }
  lib->handle = module;
  // GetProcAddress hands back a generic function pointer; the two casts
  // restore the exports' real types.
  lib->req = reinterpret_cast<req_fn>(
      reinterpret_cast<void *>(GetProcAddress(module, "DOVIRA_api_req_netbar_lv")));
  lib->req_ext = reinterpret_cast<req_ext_fn>(
      reinterpret_cast<void *>(GetProcAddress(module, "DOVIRA_api_req_netbar_lv_ext")));
  if (lib->req == nullptr || lib->req_ext == nullptr) {
    *error = "exports not found";
    return false;
  }
  return true;
}

void unload_library(loaded_library *lib) {
  if (lib->handle != nullptr) FreeLibrary(static_cast<HMODULE>(lib->handle));
  *lib = loaded_library{};
}

bool library_is_mapped() { return GetModuleHandleA(LIBRARY_FILE_NAME) != nullptr; }

bool descriptors_countable() { return false; }

// The C runtime keeps its own copy of the environment, which is what the
// library's getenv reads; _putenv_s updates it and the process's. An empty
// value removes the variable: the runtime cannot hold an empty one.
void set_env(const char *name, const char *value) { _putenv_s(name, value); }
void unset_env(const char *name) { _putenv_s(name, ""); }

}  // namespace dovi_test
