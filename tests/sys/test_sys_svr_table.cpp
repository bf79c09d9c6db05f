// SPDX-License-Identifier: MIT
// The server table, its configuration file grammar, and the count rules.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sys/sys_fixture.h"

using namespace dovi_test;

namespace {

// Expectations go through the same converter whose results the table is compared with, so they
// match its byte order with no swapping here. Text that is no address is expected to come back as
// all ones, not as an error.
uint32_t ip_of(const char *dotted) { return sys_inet_addr(dotted); }

// One expected table slot. The table keeps ports in network order, so a test passes port through
// net16 before comparing.
struct pair_expect {
  uint32_t ip;
  uint16_t port;  // host order
};

class svr_table_test : public sys_test {
 protected:
  // Loads content as the configuration file into a table that was never
  // loaded, the way start-up does.
  int load(const std::string &content, char *err, size_t err_size) {
    conf_dir_.write(SYS_CONF_FILE_NAME, content);
    // Clears the loaded mark, without which the read would return 0 and leave the file unread. It
    // also empties the slots, so whatever the table holds afterwards came from this load.
    std::memset(&g_svr_table, 0, sizeof g_svr_table);
    return SYS_read_svr_conf(nullptr, err, err_size);
  }
};

std::string pairs(int n, int first_port = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "10.0.0." + std::to_string(i + 1) + " " + std::to_string(first_port + i) + "\n";
  }
  return s;
}

}  // namespace

TEST_F(svr_table_test, ConfigurationFileGrammar) {
  const uint32_t ones = 0xFFFFFFFFu;
  struct conf_case {
    const char *what;
    std::string content;
    int rc;
    std::vector<pair_expect> slots;  // what the table holds afterwards
    int32_t count;
    int32_t loaded;
  };
  const conf_case cases[] = {
      {"two lines",
       "10.0.0.1 80\n10.0.0.2 81\n",
       0,
       {{ip_of("10.0.0.1"), 80}, {ip_of("10.0.0.2"), 81}},
       1,
       1},
      {"one pair with line break", "10.0.0.1 80\n", 0, {{ip_of("10.0.0.1"), 80}}, 0, 1},
      {"one pair without line break", "10.0.0.1 80", 0, {{ip_of("10.0.0.1"), 80}}, 0, 1},
      {"empty file", "", -2, {}, 0, 0},
      {"only white space", " \n\t\r\n\v\f ", -2, {}, 0, 0},
      {"address then port on the next line",
       "10.0.0.1\n\n  80\n",
       0,
       {{ip_of("10.0.0.1"), 80}},
       0,
       1},
      {"several pairs on one line",
       "10.0.0.1 1 10.0.0.2 2",
       0,
       {{ip_of("10.0.0.1"), 1}, {ip_of("10.0.0.2"), 2}},
       1,
       1},
      {"signs and leading zeros",
       "1.1.1.1 +80 1.1.1.2 0080 1.1.1.3 -1 1.1.1.4 -32768 1.1.1.5 32767",
       0,
       {{ip_of("1.1.1.1"), 80},
        {ip_of("1.1.1.2"), 80},
        {ip_of("1.1.1.3"), 65535},
        {ip_of("1.1.1.4"), 32768},
        {ip_of("1.1.1.5"), 32767}},
       4,
       1},
      {"positive port above 32767", "1.1.1.1 40000", -2, {}, 0, 0},
      {"port below -32768", "1.1.1.1 -32769", -2, {}, 0, 0},
      {"hex port reads as 0", "1.1.1.1 0x50", -2, {}, 0, 0},
      {"sign without digits", "1.1.1.1 - 80", -2, {}, 0, 0},
      {"address without port", "10.0.0.1", -2, {}, 0, 0},
      {"address then end of file after a good pair",
       "10.0.0.1 80 10.0.0.2",
       -2,
       {{ip_of("10.0.0.1"), 80}},
       0,
       0},
      {"port 0 in the third pair",
       "1.0.0.1 1 1.0.0.2 2 1.0.0.3 0 1.0.0.4 4",
       -2,
       {{ip_of("1.0.0.1"), 1}, {ip_of("1.0.0.2"), 2}},
       0,
       0},
      {"host name instead of an address", "gateway.invalid 80", 0, {{ones, 80}}, 0, 1},
      {"letters right after a port start the next address",
       "10.0.0.1 80abc 81",
       0,
       {{ip_of("10.0.0.1"), 80}, {ones, 81}},
       1,
       1},
      {"octal and hex address parts", "012.0x10.1 7", 0, {{ip_of("10.16.0.1"), 7}}, 0, 1},
      {"address tokens of any length are converted whole",
       std::string(300, '9') + " 7 " + std::string(300, '0') + "1 8 " + std::string(300, '0') +
           "177.0.0.1 9",
       0,
       {{ones, 7}, {ip_of("0.0.0.1"), 8}, {ip_of("127.0.0.1"), 9}},
       2,
       1},
      {"CR LF line ends",
       "10.0.0.1 80\r\n10.0.0.2 81\r\n",
       0,
       {{ip_of("10.0.0.1"), 80}, {ip_of("10.0.0.2"), 81}},
       1,
       1},
      // A text-mode read on Windows would end the file at 0x1A.
      {"a 0x1A byte is an address like any other word",
       "10.0.0.1 80\n\x1a 81\n10.0.0.3 82\n",
       0,
       {{ip_of("10.0.0.1"), 80}, {ones, 81}, {ip_of("10.0.0.3"), 82}},
       2,
       1},
      {"exactly ten pairs", pairs(10), 0, {}, 9, 1},
      {"twelve pairs, the 12th never read", pairs(11) + "junk", 0, {}, 9, 1},
      {"eleven pairs, the 11th with port 0", pairs(10) + "10.0.0.11 0", -2, {}, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char err[512] = "untouched";
    EXPECT_EQ(load(c.content, err, sizeof err), c.rc);
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(g_svr_table.count, c.count);
    EXPECT_EQ(g_svr_table.loaded, c.loaded);
    for (size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_EQ(g_svr_table.ip[i], c.slots[i].ip) << "slot " << i;
      EXPECT_EQ(g_svr_table.port[i], net16(c.slots[i].port)) << "slot " << i;
    }
    if (!c.slots.empty() && c.slots.size() < SVR_MAX) {
      EXPECT_EQ(g_svr_table.ip[c.slots.size()], 0u) << "slot after the last";
    }
  }
}

TEST_F(svr_table_test, TenOfElevenOrMorePairsAreStored) {
  char err[512];
  ASSERT_EQ(load(pairs(12, 100), err, sizeof err), 0);
  EXPECT_EQ(g_svr_table.ip[9], ip_of("10.0.0.10"));
  // The tenth pair has port 100 + 9 = 109.
  EXPECT_EQ(g_svr_table.port[9], net16(109));
  // A bad 11th pair fails the load, yet the first ten stay in their slots.
  ASSERT_EQ(load(pairs(10, 100) + "10.0.0.11 0", err, sizeof err), -2);
  EXPECT_EQ(g_svr_table.ip[9], ip_of("10.0.0.10"));
  EXPECT_EQ(g_svr_table.count, 0);
}

// Learns the path from the message of a failed open, so none of the expected files may exist on
// the machine running the test. A directory from the variable gets a slash appended, even when
// empty, while the default directory is joined as it is.
TEST_F(svr_table_test, PathFollowsTheEnvironment) {
  struct path_case {
    const char *what;
    const char *value;  // null: unset
    std::string expected_path;
  };
  const path_case cases[] = {
      {"unset", nullptr, std::string(sys_default_conf_dir()) + "sys_svr.conf"},
      {"a directory", "/nonexistent/dir", "/nonexistent/dir/sys_svr.conf"},
      {"empty", "", "/sys_svr.conf"},
      {"trailing backslash kept", "/nonexistent\\", "/nonexistent\\/sys_svr.conf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value == nullptr) {
      unset_env("SYS_CONF_PATH");
    } else {
      set_env("SYS_CONF_PATH", c.value);
      // The Windows runtime cannot hold an empty variable: it removes it.
      if (std::getenv("SYS_CONF_PATH") == nullptr) continue;
    }
    std::memset(&g_svr_table, 0, sizeof g_svr_table);
    char err[512] = "";
    EXPECT_EQ(SYS_read_svr_conf(nullptr, err, sizeof err), -2);
    EXPECT_EQ(std::string(err), "open file: " + c.expected_path + " failed");
    EXPECT_EQ(g_svr_table.loaded, 0);
    svr_table zero{};
    // Compares the whole struct, so a failed open must leave every slot untouched as well as count
    // and loaded.
    EXPECT_EQ(std::memcmp(&g_svr_table, &zero, sizeof zero), 0);
  }
}

TEST_F(svr_table_test, PathOfExactly255CharactersIsOpened) {
  // Directory + "/" + "sys_svr.conf" = 255 characters.
  std::string dir = conf_dir_.path().string() + "/";
  // The difference is unsigned, so the test directory's path, slash included, must not exceed 242
  // characters. 242 + 1 + 12 makes 255.
  dir += std::string(static_cast<size_t>(242) - dir.size(), 'd');
  ASSERT_EQ(dir.size(), 242u);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/sys_svr.conf") << "10.0.0.1 80\n";
  set_env("SYS_CONF_PATH", dir.c_str());
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  char err[512] = "";
  EXPECT_EQ(SYS_read_svr_conf(nullptr, err, sizeof err), 0) << err;
  EXPECT_EQ(g_svr_table.loaded, 1);
}

TEST_F(svr_table_test, LongerPathIsNeverOpenedCut) {
  // Directory of 250 characters: the path is 263 long, and its first 255
  // characters name "<dir>/sys_", a file that does exist and would load.
  std::string dir = conf_dir_.path().string() + "/";
  dir += std::string(static_cast<size_t>(250) - dir.size(), 'd');
  std::filesystem::create_directories(dir);
  // 250 characters of directory plus the five of "/sys_". Because this file exists and holds a
  // valid pair, opening the cut path would return 0 instead of -2.
  const std::string cut = (dir + "/sys_svr.conf").substr(0, 255);
  std::ofstream(cut) << "10.0.0.1 80\n";
  set_env("SYS_CONF_PATH", dir.c_str());
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  char err[512] = "";
  EXPECT_EQ(SYS_read_svr_conf(nullptr, err, sizeof err), -2);
  EXPECT_EQ(std::string(err), "open file: " + cut + " failed");
  // 11 characters before the path, 255 of path and 7 after it.
  EXPECT_EQ(std::strlen(err), 273u);
  EXPECT_EQ(g_svr_table.loaded, 0);
}

TEST_F(svr_table_test, OpenFailureMessageIsCutToTheBuffer) {
  unset_env("SYS_CONF_PATH");
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  char err[16];
  std::memset(err, 'x', sizeof err);
  // The size passed is smaller than the real array, so a write past it would show in err[12].
  // Twelve bytes hold the 11 characters of the prefix and the terminator.
  EXPECT_EQ(SYS_read_svr_conf(nullptr, err, 12), -2);
  EXPECT_STREQ(err, "open file: ");
  EXPECT_EQ(err[12], 'x');
}

// Refused registrations return 1 and change neither count nor loaded: a null address, or a slot
// outside 0 to 9. Accepted ones return 0 and mark the table loaded.
TEST_F(svr_table_test, RegistrationRulesAndCount) {
  const int32_t before = g_svr_table.count;
  EXPECT_EQ(SYS_set_svr_addr(nullptr, 80, 0), 1);
  EXPECT_EQ(SYS_set_svr_addr("1.2.3.4", 80, 10), 1);
  EXPECT_EQ(SYS_set_svr_addr("1.2.3.4", 80, -1), 1);
  EXPECT_EQ(g_svr_table.count, before);
  EXPECT_EQ(g_svr_table.loaded, 0);

  EXPECT_EQ(SYS_set_svr_addr("1.2.3.4", 5692, 0), 0);
  EXPECT_EQ(SYS_set_svr_addr("1.2.3.5", 5692, 0), 0);
  // Both calls wrote slot 0, yet each one counted: count follows registrations, not filled slots.
  EXPECT_EQ(g_svr_table.count, before + 2);
  EXPECT_EQ(g_svr_table.loaded, 1);
  EXPECT_EQ(g_svr_table.ip[0], ip_of("1.2.3.5"));
  EXPECT_EQ(g_svr_table.port[0], net16(5692));

  EXPECT_EQ(SYS_set_svr_addr("not an address", 1, 9), 0);
  EXPECT_EQ(g_svr_table.ip[9], 0xFFFFFFFFu);

  uint32_t ip = 0;
  uint16_t port = 0;
  svr_table snap{};
  // The table is already loaded, so this just takes a copy and needs no error buffer.
  ASSERT_EQ(SYS_read_svr_conf(&snap, nullptr, 0), 0);
  SYS_select_svr(&ip, &port, &snap, 0);
  EXPECT_EQ(ip, ip_of("1.2.3.5"));
  EXPECT_EQ(port, net16(5692));
}

// Starting one below the limit, the first call reaches INT32_MAX and the second must stay there
// instead of overflowing. The second address is still stored, so a count at its limit does not
// block updates.
TEST_F(svr_table_test, CountStopsAtTheLargestValue) {
  g_svr_table.count = INT32_MAX - 1;
  SYS_set_svr_addr("1.2.3.4", 1, 0);
  SYS_set_svr_addr("1.2.3.5", 1, 0);
  EXPECT_EQ(g_svr_table.count, INT32_MAX);
  EXPECT_EQ(g_svr_table.ip[0], ip_of("1.2.3.5"));
}

TEST_F(svr_table_test, RepeatedRegistrationWritesNothingOnceEveryPositionIsVisited) {
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  // Identical registrations still raise count while it is below SVR_MAX, here from 0 up to
  // SVR_MAX.
  for (int i = 0; i < SVR_MAX; ++i) SYS_set_svr_addr("1.2.3.4", 5692, 0);
  EXPECT_EQ(g_svr_table.count, SVR_MAX);
  // The same server again: nothing a snapshot shows can change.
  EXPECT_EQ(SYS_set_svr_addr("1.2.3.4", 5692, 0), 0);
  EXPECT_EQ(g_svr_table.count, SVR_MAX);
  // Another address, another port or another slot is stored as before.
  const struct {
    const char *addr;
    uint16_t port;
    int slot;
  } changes[] = {{"1.2.3.5", 5692, 0}, {"1.2.3.5", 5693, 0}, {"1.2.3.5", 5693, 4}};
  int32_t count = SVR_MAX;
  for (const auto &c : changes) {
    EXPECT_EQ(SYS_set_svr_addr(c.addr, c.port, c.slot), 0);
    EXPECT_EQ(g_svr_table.count, ++count) << c.addr << ":" << c.port << " slot " << c.slot;
    EXPECT_EQ(g_svr_table.ip[c.slot], ip_of(c.addr));
    EXPECT_EQ(g_svr_table.port[c.slot], net16(c.port));
  }
}

TEST_F(svr_table_test, LoadedTableIsOnlyCopied) {
  // A registration marks the table loaded: the file, even a broken one, is
  // never read afterwards, and a snapshot is a plain copy.
  conf_dir_.write(SYS_CONF_FILE_NAME, "garbage without a port");
  SYS_set_svr_addr("9.9.9.9", 5692, 0);
  svr_table snap{};
  char err[512] = "untouched";
  // A return of 0 proves the file was not parsed, since its content would give -2.
  EXPECT_EQ(SYS_read_svr_conf(&snap, err, sizeof err), 0);
  EXPECT_EQ(SYS_read_svr_conf(nullptr, err, sizeof err), 0);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(snap.ip[0], ip_of("9.9.9.9"));
  EXPECT_EQ(snap.count, 1);

  SYS_set_svr_addr("8.8.8.8", 5692, 0);
  EXPECT_EQ(snap.ip[0], ip_of("9.9.9.9")) << "a snapshot never changes under its owner";
}

TEST_F(svr_table_test, FailedLoadIsTriedAgainAndCountFollowsTheLoad) {
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  char err[512] = "";
  // No configuration file has been written yet. The failure leaves loaded at 0, which is what lets
  // the next read try the file again.
  EXPECT_EQ(SYS_read_svr_conf(nullptr, err, sizeof err), -2);
  conf_dir_.write(SYS_CONF_FILE_NAME, pairs(3));
  svr_table snap{};
  EXPECT_EQ(SYS_read_svr_conf(&snap, err, sizeof err), 0);
  EXPECT_EQ(snap.count, 2);
  // The first registration overwrites slot 0 and raises the count to 3.
  SYS_set_svr_addr("127.0.0.1", 5692, 0);
  EXPECT_EQ(g_svr_table.count, 3);
  // Registering does not discard the pairs that came from the file.
  EXPECT_EQ(g_svr_table.ip[1], ip_of("10.0.0.2"));
}

// Eight threads each rewrite a slot of their own and take snapshots of the whole table. A lost
// update would show in the final count, a torn one in bad_snapshots.
TEST_F(svr_table_test, ConcurrentRegistrationsEachCountOnce) {
  std::memset(&g_svr_table, 0, sizeof g_svr_table);
  std::vector<std::thread> threads;
  std::atomic<int> bad_snapshots{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad_snapshots] {
      svr_table snap;
      for (int i = 0; i < 2000; ++i) {
        // Each registration changes its slot, so each one is stored.
        const int k = 1 + i % 2;
        SYS_set_svr_addr(k == 1 ? "127.0.0.1" : "127.0.0.2", static_cast<uint16_t>(1000 * k + t),
                         t);
        // This thread's own registration has already marked the table loaded, so the read fills
        // snap without touching the file.
        SYS_read_svr_conf(&snap, nullptr, 0);
        // A snapshot never holds half of a registration.
        for (int s = 0; s < 8; ++s) {
          const bool first = snap.ip[s] == ip_of("127.0.0.1") && snap.port[s] == net16(1000 + s);
          const bool second = snap.ip[s] == ip_of("127.0.0.2") && snap.port[s] == net16(2000 + s);
          if (snap.port[s] != 0 && !first && !second) bad_snapshots++;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  // 8 threads times 2000 registrations, read after the joins so that no writer is left.
  EXPECT_EQ(g_svr_table.count, 16000);
  EXPECT_EQ(bad_snapshots.load(), 0);
}
