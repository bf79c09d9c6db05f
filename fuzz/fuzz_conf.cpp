// SPDX-License-Identifier: MIT
// The settings read at load: arbitrary contents of sys_svr.conf and arbitrary
// values of SYS_CONF_PATH, SYS_SOCKET_TIMEOUT, DOVIRA_GATEWAY_HOST and
// DOVIRA_CIPHER_KEY. Each input loads the library, compares what it made of
// the settings with a reading of our own, reads the table once more into an
// error text of a fuzzer-chosen size, and unloads.
//
// Input: flags (1 byte), error-text size - 1 (1 byte), the NUL-terminated
// values of the variables the flags set, in the order below, then the file.
//   bit 0: SYS_CONF_PATH = our directory followed by its value
//   bit 1: SYS_CONF_PATH = its value alone (when bit 0 is clear)
//   bit 2: SYS_SOCKET_TIMEOUT    bit 3: DOVIRA_GATEWAY_HOST
//   bit 4: DOVIRA_CIPHER_KEY     bit 5: no file at all
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/api_settings.h"
#include "api/dovi_library.h"
#include "fuzz_support.h"
#include "proto/cipher_key.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_transfer.h"

using namespace dovi_fuzz;

namespace {

std::string g_dir;
std::string g_file;

void remove_files() {
  std::remove(g_file.c_str());
  rmdir(g_dir.c_str());
}

void make_dir() {
  if (!g_dir.empty()) return;
  char pattern[] = "/tmp/dovi_fuzz_conf.XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern) != nullptr);
  g_dir = pattern;
  g_file = g_dir + "/" + SYS_CONF_FILE_NAME;
  std::atexit(remove_files);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The table a load of `content` must leave, starting from all zero.
svr_table expected_table(const std::string &content) {
  svr_table t;
  std::memset(&t, 0, sizeof t);
  size_t p = 0;
  int stored = 0;
  for (;;) {
    while (p < content.size() && is_space(content[p])) ++p;
    if (p == content.size()) {
      if (stored == 0) return t;
      break;
    }
    std::string token;
    while (p < content.size() && !is_space(content[p])) token.push_back(content[p++]);
    while (p < content.size() && is_space(content[p])) ++p;
    bool negative = false;
    if (p < content.size() && (content[p] == '+' || content[p] == '-')) {
      negative = content[p++] == '-';
    }
    if (p == content.size() || content[p] < '0' || content[p] > '9') return t;
    long value = 0;
    while (p < content.size() && content[p] >= '0' && content[p] <= '9') {
      if (value < 1000000) value = value * 10 + (content[p] - '0');
      ++p;
    }
    if (negative) value = -value;
    if (value < -32768 || value > 32767 || value == 0) return t;
    if (stored == SVR_MAX) break;
    // glibc's inet_addr takes a token of any length, as the loader must.
    t.ip[stored] = inet_addr(token.c_str());
    t.port[stored] = htons(static_cast<uint16_t>(value));
    ++stored;
  }
  t.count = stored - 1;
  t.loaded = 1;
  return t;
}

bool same_table(const svr_table &a, const svr_table &b) {
  for (int i = 0; i < SVR_MAX; ++i) {
    if (a.ip[i] != b.ip[i] || a.port[i] != b.port[i]) return false;
  }
  return a.count == b.count && a.loaded == b.loaded;
}

int32_t expected_timeout(const char *text) {
  if (text == nullptr) return SYS_SOCK_TIMEOUT_DEFAULT;
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (v <= 0x80000000LL) v = v * 10 + (*text - '0');
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  if (v < -0x80000000LL) v = -0x80000000LL;
  return v == 0 ? SYS_SOCK_TIMEOUT_DEFAULT : static_cast<int32_t>(v);
}

void check_key(const char *text) {
  const uint8_t *key = cipher_key();
  if (text == nullptr) {
    FUZZ_CHECK(key != nullptr && std::memcmp(key, CIPHER_KEY_DEFAULT, CIPHER_KEY_LEN) == 0);
    return;
  }
  bool hex = std::strlen(text) == 32;
  for (size_t i = 0; hex && i < 32; ++i) hex = std::isxdigit(static_cast<unsigned char>(text[i]));
  FUZZ_CHECK((key != nullptr) == hex);
  if (!hex) return;
  for (int i = 0; i < CIPHER_KEY_LEN; ++i) {
    const unsigned v = static_cast<unsigned>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
    FUZZ_CHECK(key[i] == v);
  }
}

void check_host(const char *text) {
  const char *host = gateway_host();
  const std::string want = text == nullptr ? GATEWAY_HOST_DEFAULT : text;
  if (want.size() > static_cast<size_t>(GATEWAY_HOST_MAX)) {
    FUZZ_CHECK(host == nullptr);
  } else {
    FUZZ_CHECK(host != nullptr && want == host);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  make_dir();
  input in(data, size);
  const uint8_t flags = in.u8();
  const size_t err_size = size_t{in.u8()} + 1;

  std::string conf_path;
  bool conf_set = false;
  if ((flags & 3) != 0) {
    conf_path = (flags & 1) != 0 ? g_dir + in.text(600) : in.text(600);
    conf_set = true;
  }
  std::string timeout, host, key;
  if ((flags & 4) != 0) timeout = in.text(600);
  if ((flags & 8) != 0) host = in.text(600);
  if ((flags & 16) != 0) key = in.text(600);
  const std::string content(reinterpret_cast<const char *>(in.rest()), in.rest_size());

  set_env("SYS_CONF_PATH", conf_set ? conf_path.c_str() : nullptr);
  set_env("SYS_SOCKET_TIMEOUT", (flags & 4) != 0 ? timeout.c_str() : nullptr);
  set_env("DOVIRA_GATEWAY_HOST", (flags & 8) != 0 ? host.c_str() : nullptr);
  set_env("DOVIRA_CIPHER_KEY", (flags & 16) != 0 ? key.c_str() : nullptr);
  if ((flags & 32) != 0) {
    std::remove(g_file.c_str());
  } else {
    FILE *f = std::fopen(g_file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
    std::fclose(f);
  }

  dovi_library_load();

  FUZZ_CHECK(sock_timeout == expected_timeout((flags & 4) != 0 ? timeout.c_str() : nullptr));
  check_key((flags & 16) != 0 ? key.c_str() : nullptr);
  check_host((flags & 8) != 0 ? host.c_str() : nullptr);

  // Which file the loader looked at: ours, none, or one we know nothing of.
  const std::string path = conf_set ? conf_path + "/" + SYS_CONF_FILE_NAME
                                    : std::string(sys_default_conf_dir()) + SYS_CONF_FILE_NAME;
  struct stat ours {
  }, theirs{};
  const bool have_ours = (flags & 32) == 0 && stat(g_file.c_str(), &ours) == 0;
  // Only a regular file is ever opened.
  const bool regular = stat(path.c_str(), &theirs) == 0 && S_ISREG(theirs.st_mode);
  const bool fits = path.size() <= static_cast<size_t>(SYS_PATH_MAX);
  svr_table zero;
  std::memset(&zero, 0, sizeof zero);
  if (fits && have_ours && regular && ours.st_ino == theirs.st_ino &&
      ours.st_dev == theirs.st_dev) {
    FUZZ_CHECK(same_table(g_svr_table, expected_table(content)));
  } else if (!fits || !regular) {
    FUZZ_CHECK(same_table(g_svr_table, zero));
  }

  // A second read, as an exchange makes it, into an error text of exactly
  // err_size bytes that holds no terminator to begin with.
  const svr_table before = g_svr_table;
  exact_buffer err(err_size, 'x');
  svr_table snap;
  std::memset(&snap, 0xA5, sizeof snap);
  const int rc = SYS_read_svr_conf(&snap, err.chars(), err.size);
  FUZZ_CHECK(rc == 0 || rc == DOVI_SYS_CONF);
  if (rc == 0) {
    FUZZ_CHECK(g_svr_table.loaded != 0 && same_table(snap, g_svr_table));
    FUZZ_CHECK(g_svr_table.count >= 0 && g_svr_table.count < SVR_MAX);
  } else {
    FUZZ_CHECK(same_table(g_svr_table, before) && g_svr_table.loaded == 0);
  }
  // The text is written only when the file cannot be opened, and then holds
  // the message cut to fit.
  const bool written = rc != 0 && !(fits && regular);
  const bool untouched =
      err.chars()[0] == 'x' && std::memchr(err.chars(), '\0', err.size) == nullptr;
  FUZZ_CHECK(untouched == !written);
  if (written) {
    FUZZ_CHECK(std::memchr(err.chars(), '\0', err.size) != nullptr);
    const std::string msg = std::string("open file: ") + path.substr(0, SYS_PATH_MAX) + " failed";
    const size_t len = std::strlen(err.chars());
    FUZZ_CHECK(len == std::min(msg.size(), err.size - 1));
    FUZZ_CHECK(msg.compare(0, len, err.chars()) == 0);
  }

  dovi_library_unload();
  return 0;
}
