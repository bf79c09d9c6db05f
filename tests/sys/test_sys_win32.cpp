// SPDX-License-Identifier: MIT
// What Windows Sockets and the Windows runtime do differently from POSIX:
// a refused connection shows only as an exception, which the connection wait
// watches beside the write set, and the runtime has no message for socket
// error numbers, which the library names itself; settings come from the
// process environment, in UTF-8.
#include "sys/sys_connect.h"
#include "sys/sys_fixture.h"

#include <windows.h>

#include <cstring>
#include <string>

using namespace dovi_test;

namespace {

class windows_host_test : public sys_test {};

std::string message_of(int e, size_t size = 256) {
  char buf[256];
  std::memset(buf, 'x', sizeof buf);
  sys_error_message(e, buf, size);
  return buf;
}

}  // namespace

TEST_F(windows_host_test, SocketErrorsReadWithTheirNameAndNumber) {
  // The runtime has no text for the socket layer's numbers (10000 and up):
  // they come from the library's table, the same under Windows and Wine.
  const struct {
    int e;
    const char *text;
  } cases[] = {
      {10061, "connection refused (WSAECONNREFUSED 10061)"},
      {10060, "connection timed out (WSAETIMEDOUT 10060)"},
      {10054, "connection reset by peer (WSAECONNRESET 10054)"},
      {10035, "resource temporarily unavailable (WSAEWOULDBLOCK 10035)"},
      {11001, "host not found (WSAHOST_NOT_FOUND 11001)"},
      {10000, "socket error 10000"},
      {10999, "socket error 10999"},
  };
  for (const auto &c : cases) EXPECT_EQ(message_of(c.e), c.text) << c.e;
  // Other numbers read as the runtime reads them ("No error" for 0 on
  // Windows, "Success" under Wine), not as the system's own message tables.
  for (const int e : {0, 2, 22}) {
    EXPECT_EQ(message_of(e), std::strerror(e)) << e;
  }
  // Cut to the buffer, always terminated.
  EXPECT_EQ(message_of(10061, 11), "connection");
  EXPECT_EQ(message_of(10061, 1), "");
}

TEST_F(windows_host_test, SettingsAreReadFromTheProcessEnvironmentInUtf8) {
  const std::wstring long_value(3000, L'x');
  struct env_case {
    const char *what;
    const wchar_t *value;  // null: unset
    size_t size;
    const char *want;  // null: reads as unset
    bool cut;
  };
  const env_case cases[] = {
      {"unset", nullptr, 16, nullptr, false},
      {"empty, which the process environment can hold", L"", 16, "", false},
      {"ASCII", L"127.0.0.9", 16, "127.0.0.9", false},
      {"Cyrillic in UTF-8", L"\x043a\x043e\x043d\x0444", 16, "\xd0\xba\xd0\xbe\xd0\xbd\xd1\x84",
       false},
      {"cut at a character, not inside one", L"\x043a\x043e\x043d\x0444", 6, "\xd0\xba\xd0\xbe",
       true},
      {"longer than any setting", long_value.c_str(), 8, "xxxxxxx", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetEnvironmentVariableW(L"DOVI_TEST_SETTING", c.value));
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    bool cut = !c.cut;
    const char *got = sys_env_get("DOVI_TEST_SETTING", buf, c.size, &cut);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_EQ(got, buf);
      EXPECT_STREQ(got, c.want);
      EXPECT_EQ(cut, c.cut);
    }
  }
  SetEnvironmentVariableW(L"DOVI_TEST_SETTING", nullptr);
  // The configuration path's limit counts characters: two Cyrillic letters
  // are four bytes.
  EXPECT_EQ(sys_path_prefix_bytes("\xd0\xba\xd0\xbe/x", 2), 4U);
  EXPECT_EQ(sys_path_prefix_bytes("ab", 5), 2U);
}

TEST_F(windows_host_test, RefusedPositionIsLeftAtOnce) {
  set_env("SYS_SOCKET_TIMEOUT", "5");
  reload();
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put_refused(&snap, 0);
  snap.ip[1] = live.ip_net();
  snap.port[1] = live.port_net();

  struct refused_case {
    const char *what;
    int32_t count;
    int rc;
    const char *err;
  };
  const refused_case cases[] = {
      {"refused alone", 1, -1, "can't find any useful svr address"},
      {"refused, then a live server", 2, 0, "untouched"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    snap.count = c.count;
    sys_socket_t s = SYS_NO_SOCKET;
    char err[256] = "untouched";
    bool recorded = false;
    int rc = -9;
    const double took =
        seconds_of([&] { rc = SYS_connect_svr(&s, &snap, err, sizeof err, &recorded); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(err, c.err);
    // The refusal shows in the exception set: no time-out is waited out.
    EXPECT_LT(took, 2.5);
    if (rc == 0) {
      EXPECT_TRUE(recorded);
      EXPECT_EQ(SYS_close_sock(s), 0);
    }
  }
}
