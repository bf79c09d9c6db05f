// SPDX-License-Identifier: MIT
// The DLL's look-up on Windows, through the test's own DNS server: what an
// unload that meets a look-up under way leaves, on each look-up branch
// (DOVI_TEST_WIN7_LOOKUP: the test build takes the branch of Windows 7).
// The fixture brings in winsock2.h, which must come before windows.h.
#include "api/lookup_fixture.h"

#include <windows.h>

#include <filesystem>

namespace dovi_test {
namespace {

const char DNS_TEXT[] = "Can't get IP from DNS svr!!";

class lookup_win32_test : public named_gateway_test {
 protected:
  void SetUp() override { set_up_named(nullptr); }
};

// The process's handles once the count has held still for a moment: the
// simulator in the same process closes its ends a little after the client.
DWORD settled_handles() {
  DWORD last = 0;
  GetProcessHandleCount(GetCurrentProcess(), &last);
  for (int i = 0; i < 20; ++i) {
    sleep_ms(100);
    DWORD now = 0;
    GetProcessHandleCount(GetCurrentProcess(), &now);
    if (now == last) break;
    last = now;
  }
  return last;
}

// Windows 7's branch: a pool thread blocked in the look-up holds a reference
// to the DLL, so FreeLibrary leaves it loaded, and a LoadLibrary meanwhile
// gets the same instance, which reads no setting again (no trace is opened)
// and keeps its cache. Once the look-up ends, the library goes, and the next
// load is a fresh one. The overlapped branch unloads at once.
TEST_F(lookup_win32_test, UnloadDuringAPendingLookUp) {
  dns("silent");
  start_sim();
  load();
  EXPECT_EQ(call_ext().err, DNS_TEXT);
  void *const first = lib_.handle;
  unload();
  if (DOVI_TEST_WIN7_LOOKUP == 0) {
    EXPECT_FALSE(library_is_mapped());
    return;
  }
  ASSERT_TRUE(library_is_mapped()) << "the pool callback keeps the library mapped";
  const std::filesystem::path trace = conf_dir_.path() / "reload.log";
  set_env("DOVIRA_TRACE", trace.string().c_str());
  dns("answer " + gateway_);
  load();
  EXPECT_EQ(lib_.handle, first);
  const call_result again = call_ext();
  EXPECT_EQ(again.err, DNS_TEXT) << "the same instance: its failure stands for the TTL";
  EXPECT_FALSE(std::filesystem::exists(trace)) << "the same instance: no setting is read again";
  unload_fully();
  load();
  const call_result fresh = call_ext();
  EXPECT_EQ(fresh.rc, 0);
  EXPECT_EQ(fresh.err, "");
  EXPECT_TRUE(std::filesystem::exists(trace));
  unload();
  unset_env("DOVIRA_TRACE");
}

// The overlapped branch: an unload that finds the look-up under way leaves
// its event (and memory) behind, since the resolver may still set it; one
// handle per such unload, and none for an unload without a look-up.
TEST_F(lookup_win32_test, UnloadDuringAnOverlappedLookUpLeavesAtMostOneHandle) {
  if (DOVI_TEST_WIN7_LOOKUP != 0) GTEST_SKIP() << "the Windows 7 branch waits for its look-up";
  start_sim();
  dns("answer " + gateway_);
  const auto cycle = [&](bool answered) {
    load();
    const call_result r = call_ext();
    EXPECT_EQ(r.err, answered ? "" : DNS_TEXT);
    unload();
  };
  // The first cycle starts the socket layer and the resolver for good.
  cycle(true);
  const DWORD base = settled_handles();
  for (int i = 0; i < 3; ++i) cycle(true);
  EXPECT_EQ(settled_handles(), base) << "an unload without a look-up under way";
  dns("silent");
  for (DWORD i = 1; i <= 5; ++i) {
    cycle(false);
    EXPECT_LE(settled_handles(), base + i) << "after " << i << " unloads during a look-up";
  }
  const DWORD after = settled_handles();
  dns("answer " + gateway_);
  for (int i = 0; i < 3; ++i) cycle(true);
  EXPECT_LE(settled_handles(), after) << "an unload without a look-up under way";
}

}  // namespace
}  // namespace dovi_test
