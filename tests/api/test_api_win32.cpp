// SPDX-License-Identifier: MIT
// The DLL as a Windows host uses it: settings set with SetEnvironmentVariableW
// after the C runtime has taken its copy of the environment, and a
// configuration folder outside the ANSI code page. (Reloads are the
// GetProcAddress host's: this program keeps ws2_32 loaded itself.)
// The fixture brings in winsock2.h, which must come before windows.h.
#include "api/e2e_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace dovi_test;

namespace {

class windows_host_e2e_test : public e2e_test {};

// Sets a variable in the process environment only; the runtime's own copy
// (what its getenv reads) keeps whatever it held.
void set_process_env(const char *name, const std::wstring &value) {
  const std::wstring wide_name(name, name + std::strlen(name));
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name.c_str(), value.c_str())) << name;
}

std::wstring wide_of(const std::string &ascii) { return {ascii.begin(), ascii.end()}; }

// A folder under base whose sys_svr.conf has a path of exactly `chars`
// characters (UTF-16 units), most of them Cyrillic; nested, since a Linux
// file name under Wine holds at most 255 bytes.
std::filesystem::path cyrillic_folder(const std::filesystem::path &base, size_t chars) {
  const std::wstring tail = L"/sys_svr.conf";
  std::wstring dir = base.wstring();
  const size_t fixed = dir.size() + tail.size();
  EXPECT_LT(fixed + 4, chars);
  if (fixed + 4 >= chars) return base;
  size_t left = chars - fixed;
  while (left > 0) {
    // One separator and up to 100 letters per level.
    const size_t n = left - 1 > 100 ? 100 : left - 1;
    dir += L'\\' + std::wstring(n, L'\x0436');
    left -= n + 1;
  }
  return std::filesystem::path(dir);
}

}  // namespace

TEST_F(windows_host_e2e_test, SettingsComeFromTheProcessEnvironment) {
  // The runtime's copy names the stale gateway, which would answer with
  // extra 22. The process environment names a refused gateway and a
  // configuration folder whose second server answers with extra 33: only a
  // library that reads the process environment, opens the folder through
  // the wide calls and counts the path in characters reaches it.
  const std::string stale = unique_loopback("stale");
  const std::string refused = unique_loopback("refused");
  const std::string backup = unique_loopback("backup");
  gateway_sim::config stale_cfg;
  stale_cfg.extra = 22;
  start_sim_at(stale, stale_cfg);
  gateway_sim::config backup_cfg;
  backup_cfg.extra = 33;
  start_sim_at(backup, backup_cfg);
  set_env("DOVIRA_GATEWAY_HOST", stale.c_str());
  set_process_env("DOVIRA_GATEWAY_HOST", wide_of(refused));

  struct folder_case {
    const char *what;
    size_t chars;
    bool read;
  };
  const folder_case cases[] = {
      {"short Cyrillic path", 100, true},
      {"255 characters, more bytes", 255, true},
      {"256 characters", 256, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir = cyrillic_folder(conf_dir_.path(), c.chars);
    std::filesystem::create_directories(dir);
    {
      std::ofstream out(dir / "sys_svr.conf");
      out << "10.9.9.9 1\n" << backup << " 5692\n";
    }
    set_process_env("SYS_CONF_PATH", dir.wstring());
    load();
    const call_result r = call_ext();
    if (c.read) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.extra, 33);
    } else {
      EXPECT_NE(r.err, "");
      EXPECT_NE(r.extra, 22);
    }
    unload();
  }
}

// A log rotator may rename or delete the trace while the library holds it
// open. The next lines go to the renamed file, under its new name; a reload
// opens the setting's name afresh. A deleted trace takes the lines that
// follow without an error and is gone once the library lets it go.
TEST_F(windows_host_e2e_test, TraceCanBeRenamedAndDeletedWhileOpen) {
  const std::filesystem::path trace = conf_dir_.path() / "trace.log";
  const std::filesystem::path rotated = conf_dir_.path() / "trace.1.log";
  const auto lines = [](const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  set_env("DOVIRA_TRACE", trace.string().c_str());
  start_sim();
  load();
  ASSERT_EQ(call_ext().err, "");
  const size_t first = lines(trace);
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(MoveFileExW(trace.wstring().c_str(), rotated.wstring().c_str(), 0)) << GetLastError();
  ASSERT_EQ(call_ext().err, "");
  EXPECT_FALSE(std::filesystem::exists(trace)) << "the next line goes to the renamed file";
  const size_t rotated_lines = lines(rotated);
  EXPECT_GT(rotated_lines, first);
  load();
  ASSERT_EQ(call_ext().err, "");
  EXPECT_GT(lines(trace), 0u) << "a reload opens the name afresh";
  EXPECT_EQ(lines(rotated), rotated_lines);
  ASSERT_TRUE(DeleteFileW(trace.wstring().c_str())) << GetLastError();
  EXPECT_EQ(call_ext().err, "");
  unload();
  unset_env("DOVIRA_TRACE");
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// The longest trace path taken is 1023 bytes of UTF-8 (what dovi-query
// --show-config also says); one byte more leaves the trace off rather than
// open a cut name.
TEST_F(windows_host_e2e_test, ATracePathOfMoreThan1023BytesLeavesTheTraceOff) {
  start_sim();
  for (const size_t bytes : {size_t{1023}, size_t{1024}}) {
    SCOPED_TRACE(bytes);
    // Folders of at most 200 bytes each: a file name has at most 255.
    std::string path = (conf_dir_.path() / std::to_string(bytes)).string();
    const std::string file_name = "/trace.log";
    while (path.size() + 1 + file_name.size() < bytes) {
      const size_t room = bytes - path.size() - file_name.size() - 1;
      path += "/" + std::string(std::min<size_t>(room, 200), 'd');
    }
    ASSERT_EQ(path.size() + file_name.size(), bytes);
    std::filesystem::create_directories(path);
    path += file_name;
    set_env("DOVIRA_TRACE", path.c_str());
    load();
    EXPECT_EQ(call_ext().rc, 0);
    unload();
    EXPECT_EQ(std::filesystem::exists(path), bytes == 1023);
  }
  unset_env("DOVIRA_TRACE");
}
