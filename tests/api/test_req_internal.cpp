// SPDX-License-Identifier: MIT
// The request path inside the library, where a test can arrange the
// registry: a connection that a full registry could not record must still be
// closed by the request that used it.
#include "api/dovi_library.h"
#include "api/e2e_fixture.h"
#include "api/req_netbar_lv.h"
#include "support/call_table_view.h"

using namespace dovi_test;

namespace {

class internal_test : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    dovi_library_load();
  }
  void TearDown() override {
    dovi_library_unload();
    e2e_test::TearDown();
  }
};

}  // namespace

TEST_F(internal_test, UnrecordedConnectionIsClosedByItsRequest) {
  if (open_descriptors() == 0) GTEST_SKIP() << "no /proc/self/fd here";
  auto &sim = start_sim();
  const auto request = [] {
    uint8_t reply[128];
    uint32_t reply_len = sizeof reply;
    char err[256];
    int32_t extra = 0;
    return req_netbar_lv_common(7, 1, "10.0.0.1", reply, &reply_len, err, sizeof err, &extra,
                                nullptr);
  };
  ASSERT_EQ(request(), 0);  // the simulator sets up what it keeps on its first connection
  const size_t before = settled_descriptors();
  fill_call_table(4242, 1000000);  // all another thread's
  for (int i = 0; i < 20; ++i) ASSERT_EQ(request(), 0);
  EXPECT_TRUE(descriptors_settle_to(before))
      << open_descriptors() << " open, " << before << " before";
  EXPECT_EQ(sim.connections(), 21u);
  for (const auto &e : call_table) EXPECT_EQ(e.conn, 1000000);
  SYS_init_sock_table();
}

TEST_F(internal_test, RecordedConnectionIsReleasedAfterEachRequest) {
  start_sim();
  uint8_t reply[128];
  uint32_t reply_len = sizeof reply;
  char err[256];
  int32_t extra = 0;
  ASSERT_EQ(
      req_netbar_lv_common(7, 1, "10.0.0.1", reply, &reply_len, err, sizeof err, &extra, nullptr),
      0);
  EXPECT_EQ(call_table_holding(), 0);
  EXPECT_EQ(g_svr_table.count, 1);
  reply_len = sizeof reply;
  ASSERT_EQ(
      req_netbar_lv_common(7, 1, "10.0.0.1", reply, &reply_len, err, sizeof err, &extra, nullptr),
      0);
  EXPECT_EQ(g_svr_table.count, 2) << "every call registers the gateway again";
}
