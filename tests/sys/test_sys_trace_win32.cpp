// SPDX-License-Identifier: MIT
// The trace's targets on Windows: a named pipe (with a free or a busy
// instance), a console or a device given as the path leave the trace off at
// once; a file on disk is used.
// The fixture brings Asio, which must see winsock2.h before windows.h.
#include "sys/sys_fixture.h"
#include "sys/sys_trace.h"

#include <windows.h>

#include <string>

using namespace dovi_test;

namespace {

class sys_trace_win32_test : public sys_test {
 protected:
  void TearDown() override {
    sys_trace_close();
    sys_test::TearDown();
  }
};

std::string reason() {
  char buf[256];
  sys_trace_off_reason(buf, sizeof buf);
  return buf;
}

}  // namespace

TEST_F(sys_trace_win32_test, OnlyAFileOnDiskIsOpenedAndNoOpenWaits) {
  const std::string pipe_name =
      "\\\\.\\pipe\\dovi-trace-test-" + std::to_string(GetCurrentProcessId());
  struct target {
    std::string path;
    bool busy;  // the pipe's only instance is taken by another client first
    trace_target expected;
    const char *why;  // null: any reason
  };
  const target cases[] = {
      {pipe_name, false, TRACE_OFF, "not a regular file"},
      {pipe_name, true, TRACE_OFF, "not a regular file"},
      {"CONOUT$", false, TRACE_OFF, nullptr},
      {"NUL", false, TRACE_OFF, "not a regular file"},
      {(conf_dir_.path() / "trace.log").string(), false, TRACE_FILE, ""},
  };
  for (const target &c : cases) {
    SCOPED_TRACE(c.path + (c.busy ? " (busy)" : ""));
    // A pipe of one instance, made afresh for each row.
    const HANDLE server = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE other = INVALID_HANDLE_VALUE;
    if (c.busy) {
      other = CreateFileA(c.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
    }
    trace_target got = TRACE_OFF;
    const double took = seconds_of([&] { got = sys_trace_open(c.path.c_str()); });
    EXPECT_EQ(got, c.expected);
    if (c.why != nullptr) {
      EXPECT_EQ(reason(), c.why);
    }
    EXPECT_LT(took, 1.0);
    sys_trace_close();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    CloseHandle(server);
  }
}
