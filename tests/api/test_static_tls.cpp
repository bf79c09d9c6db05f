// SPDX-License-Identifier: MIT
// Loading beside plug-ins that have used up the static TLS reserve. Helpers
// of 2048, 1024, ..., 1 bytes of initial-exec TLS are loaded largest first,
// each where it still fits, which fills the reserve to the last byte; a
// one-byte probe then fails to load, and the library must still load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string helper_path(const char *name) { return std::string(DOVI_TLS_HELPER_DIR "/") + name; }

}  // namespace

TEST(static_tls_test, LibraryLoadsWhenTheReserveIsUsedUp) {
  int held = 0;
  for (int bytes = 2048; bytes >= 1; bytes /= 2) {
    const std::string path =
        helper_path(("libstatic_tls_helper_" + std::to_string(bytes) + ".so").c_str());
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) {
      held += bytes;
    } else {
      const std::string error = dlerror();
      ASSERT_NE(error.find("static TLS"), std::string::npos) << error;
    }
  }
  std::printf("the helpers hold %d bytes of the static TLS reserve\n", held);
  ASSERT_GT(held, 0) << "no helper could take the reserve";
  EXPECT_EQ(dlopen(helper_path("libstatic_tls_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL), nullptr)
      << "the reserve still has room";

  void *lib = dlopen(DOVI_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "DOVIRA_api_req_netbar_lv"), nullptr);
  dlclose(lib);
}
