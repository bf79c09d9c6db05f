// SPDX-License-Identifier: MIT
// Loading the real shared library the way a host does, and setting the
// environment it reads at load. One implementation per platform
// (test_library_posix.cpp, test_library_win32.cpp).
#ifndef DOVI_TESTS_SUPPORT_TEST_LIBRARY_H
#define DOVI_TESTS_SUPPORT_TEST_LIBRARY_H

#include <cstdint>
#include <string>

namespace dovi_test {

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);
using req_ext_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                               uint32_t, int32_t *, uint32_t *);

struct loaded_library {
  void *handle = nullptr;
  req_fn req = nullptr;
  req_ext_fn req_ext = nullptr;
};

// Path of the shared library built by this tree.
std::string library_path();
// Loads it (running its load step) and looks up both exports.
bool load_library(loaded_library *lib, std::string *error);
// Unloads it (running its unload step); the library must really go away.
void unload_library(loaded_library *lib);
// Whether the library is still mapped into the process after unload.
bool library_is_mapped();
// Whether the process's open descriptors can be counted (/proc/self/fd).
// Under Wine that directory lists the descriptors Wine itself caches, not
// the program's handles, so a Windows build never counts them.
bool descriptors_countable();

void set_env(const char *name, const char *value);
void unset_env(const char *name);

}  // namespace dovi_test

#endif
