// SPDX-License-Identifier: MIT
#include <dlfcn.h>

#include <cstdlib>

#include "support/test_library.h"

namespace dovi_test {

// Opens the built library with dlopen, resolves its two exports and closes it again, keeping the
// state in the caller's loaded_library. Whether it is still mapped is asked of the loader, not of
// that struct.
std::string library_path() { return DOVI_TEST_LIBRARY_PATH; }

bool load_library(loaded_library *lib, std::string *error) {
  lib->handle = dlopen(DOVI_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    *error = dlerror();
    return false;
  }
  lib->req = reinterpret_cast<req_fn>(dlsym(lib->handle, "DOVIRA_api_req_netbar_lv"));
  lib->req_ext = reinterpret_cast<req_ext_fn>(dlsym(lib->handle, "DOVIRA_api_req_netbar_lv_ext"));
  // The handle stays set on this failure, so unload_library can still close the library.
  if (lib->req == nullptr || lib->req_ext == nullptr) {
    *error = "exports not found";
    return false;
  }
  return true;
}

void unload_library(loaded_library *lib) {
  if (lib->handle != nullptr) dlclose(lib->handle);
  *lib = loaded_library{};
}

bool library_is_mapped() {
  // RTLD_NOLOAD gives a handle only if the library is already loaded. That handle adds a
  // reference, which must be dropped again or the probe would itself keep the library mapped.
  void *h = dlopen(DOVI_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

bool descriptors_countable() { return true; }

void set_env(const char *name, const char *value) { setenv(name, value, 1); }
void unset_env(const char *name) { unsetenv(name); }

}  // namespace dovi_test
