// SPDX-License-Identifier: MIT
// The server table and its configuration file. The table is filled from the
// file at start-up (a read that finds it neither loaded nor registered tries
// the file again) and by the gateway registration of every request that has
// the gateway's address; exchanges work on by-value snapshots of it.
//
// Writers hold svr_table_lock and write the table's words inside a write of
// g_svr_seq; a reader copies the words with no lock and keeps the copy when
// no writer came in meanwhile. Every word of the shared table is read and
// written atomically, so a copy that raced a writer is only thrown away,
// never torn in the caller's hands; a reader that keeps meeting writers, or
// finds the table not loaded, takes the lock.
// In the steady state (the gateway's address already in slot 0 and every
// position visited) a registration writes nothing, so requests share the
// table's line read-only.
#include "sys/sys_svr_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/sys_copy_text.h"
#include "sys/sys_dotted.h"
#include "sys/sys_err_text.h"
#include "sys/sys_lock.h"
#include "sys/sys_seqlock.h"
#include "sys/sys_setting_list.h"
#include "sys/sys_space.h"
#include "sys/sys_status.h"

const char SYS_CONF_FILE_NAME[] = "sys_svr.conf";
// On lines of their own: every request reads them, and in the steady state
// nothing writes them.
alignas(64) svr_table g_svr_table;
sys_lock svr_table_lock;  // the writers of g_svr_table

namespace {

alignas(64) sys_seqlock g_svr_seq;

// Copies tried without the lock before a reader takes it.
constexpr int LOCK_FREE_TRIES = 4;

template <typename T>
T load_word(const T *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
void store_word(T *p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

void copy_words(const svr_table &from, svr_table *to) {
  for (int i = 0; i < SVR_MAX; ++i) {
    to->ip[i] = load_word(&from.ip[i]);
    to->port[i] = load_word(&from.port[i]);
  }
  to->count = load_word(&from.count);
  to->loaded = load_word(&from.loaded);
}

// A copy of the shared table taken without the lock; false when a writer
// was in it on every try.
bool copy_lock_free(svr_table *out) {
  for (int t = 0; t < LOCK_FREE_TRIES; ++t) {
    uint32_t seen = 0;
    if (!sys_seqlock_read_begin(&g_svr_seq, &seen)) continue;
    copy_words(g_svr_table, out);
    if (!sys_seqlock_read_retry(&g_svr_seq, seen)) return true;
  }
  return false;
}

// Address tokens up to this length are handed to the platform's inet_addr
// whole; a longer one is converted on the way by address_stream.
constexpr size_t ADDR_TOKEN_MAX = 255;

// inet_addr, one character at a time, so that a token of any length needs no
// buffer: one to four parts separated by dots, each decimal, octal after a
// leading 0 or hexadecimal after 0x, every part but the last at most 255 and
// the last filling the remaining bytes. Zeros after the leading 0 may run on
// for ever without changing the value; a part above 32 bits, a digit its
// base does not have, or any other character makes the all-ones value. A
// NUL ends the text, as it ends the C string inet_addr is given.
class address_stream {
 public:
  void put(int c) {
    if (ended_ || bad_) return;
    if (c == '\0') {
      ended_ = true;
      return;
    }
    switch (state_) {
      case part_start:
        if (c == '0') {
          state_ = after_zero;
          base_ = 8;
        } else if (c >= '1' && c <= '9') {
          state_ = in_part;
          base_ = 10;
          add_digit(c - '0');
        } else {
          bad_ = true;
        }
        break;
      case after_zero:
        if (c == 'x' || c == 'X') {
          state_ = after_x;
          base_ = 16;
          break;
        }
        state_ = in_part;
        digit_or_dot(c);
        break;
      case after_x:
        // "0x" must go on with a hex digit, or only the 0 is a number and
        // the x is left over.
        if (digit_value(c) < 0) {
          bad_ = true;
          break;
        }
        state_ = in_part;
        digit_or_dot(c);
        break;
      case in_part:
        digit_or_dot(c);
        break;
    }
  }

  // The address in network byte order, or the all-ones value.
  uint32_t value() const {
    if (bad_ || state_ == part_start || state_ == after_x) return 0xFFFFFFFFu;
    static const uint64_t last_max[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    if (part_ > last_max[dots_]) return 0xFFFFFFFFu;
    const uint32_t host = leading_ | static_cast<uint32_t>(part_);
    const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                              static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
  }

 private:
  enum state { part_start, after_zero, after_x, in_part };

  int digit_value(int c) const {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base_ == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base_ == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d;
  }

  void digit_or_dot(int c) {
    if (c == '.') {
      if (dots_ == 3 || part_ > 0xFF) {
        bad_ = true;
        return;
      }
      leading_ |= static_cast<uint32_t>(part_) << (24 - 8 * dots_);
      ++dots_;
      part_ = 0;
      state_ = part_start;
      return;
    }
    const int d = digit_value(c);
    if (d < 0 || d >= base_) {
      bad_ = true;
      return;
    }
    add_digit(d);
  }

  void add_digit(int d) {
    part_ = part_ * static_cast<uint64_t>(base_) + static_cast<uint64_t>(d);
    if (part_ > 0xFFFFFFFFu) bad_ = true;
  }

  state state_ = part_start;
  int base_ = 10;
  int dots_ = 0;
  uint64_t part_ = 0;
  uint32_t leading_ = 0;  // the parts before the last, in host byte order
  bool bad_ = false;
  bool ended_ = false;
};

uint16_t to_net16(uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

// Reads the file as a stream of white-space-separated tokens, one character
// of look-ahead at a time.
struct conf_reader {
  FILE *file;
  int line = 1;  // of the next character, for the observer's events

  int get() {
    const int c = std::fgetc(file);
    if (c == '\n') ++line;
    return c;
  }
  void unget(int c) {
    if (c == '\n') --line;
    std::ungetc(c, file);
  }
  int peek() {
    const int c = std::fgetc(file);
    if (c != EOF) std::ungetc(c, file);
    return c;
  }

  // Skips white space; false at the end of the input.
  bool skip_space() {
    for (;;) {
      const int c = get();
      if (c == EOF) return false;
      if (!sys_is_space(c)) {
        unget(c);
        return true;
      }
    }
  }

  // The longest run of non-space characters, converted as inet_addr does.
  // A token that fits the buffer goes to the platform's own inet_addr; a
  // longer one gets the stream's value. The token (cut to ADDR_TOKEN_MAX) is
  // left in token.
  uint32_t read_address(char token[ADDR_TOKEN_MAX + 1], bool *too_long) {
    size_t len = 0;
    *too_long = false;
    address_stream stream;
    for (;;) {
      const int c = get();
      if (c == EOF) break;
      if (sys_is_space(c)) {
        unget(c);
        break;
      }
      stream.put(c);
      if (len < ADDR_TOKEN_MAX) {
        token[len++] = static_cast<char>(c);
      } else {
        *too_long = true;
      }
    }
    token[len] = '\0';
    return *too_long ? stream.value() : sys_inet_addr(token);
  }

  // Optional sign and decimal digits; the first non-digit stays unread.
  // False when no digit follows; *value saturates far outside the port range.
  bool read_port(int64_t *value) {
    if (!skip_space()) return false;
    int c = peek();
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = get() == '-';
      c = peek();
    }
    if (c < '0' || c > '9') return false;
    int64_t v = 0;
    while ((c = peek()) >= '0' && c <= '9') {
      get();
      if (v < 1000000) v = v * 10 + (c - '0');
    }
    *value = negative ? -v : v;
    return true;
  }

  void skip_line() {
    for (int c = get(); c != EOF && c != '\n'; c = get()) {
    }
  }

  // The rest of a token that was no port, for the observer.
  void read_rest(char *out, size_t size) {
    size_t n = 0;
    for (int c = peek(); c != EOF && !sys_is_space(c) && n + 1 < size; c = peek()) {
      out[n++] = static_cast<char>(get());
    }
    out[n] = '\0';
  }
};

// Loads the table from the file; called with svr_table_lock held and the
// table not loaded.
int load_conf_file(char *err_text, size_t err_size) {
  char path[SYS_PATH_BUF];
  const bool fits = sys_conf_path(path);
  // A cut path names some other file: it is never opened.
  FILE *file = fits ? sys_open_regular_file(path) : nullptr;
  if (file == nullptr) {
    char msg[sizeof "open file:  failed" + SYS_PATH_BUF];
    std::snprintf(msg, sizeof msg, "open file: %s failed", path);
    err_text_set(err_text, err_size, msg);
    return DOVI_SYS_CONF;
  }

  // Read into a copy: readers without the lock only ever see whole words,
  // and a failed load still leaves the pairs it read in their slots.
  svr_table table;
  copy_words(g_svr_table, &table);
  const int rc = SYS_parse_svr_conf(file, &table, nullptr);
  std::fclose(file);
  sys_seqlock_begin_write(&g_svr_seq);
  for (int i = 0; i < SVR_MAX; ++i) {
    store_word(&g_svr_table.ip[i], table.ip[i]);
    store_word(&g_svr_table.port[i], table.port[i]);
  }
  store_word(&g_svr_table.count, table.count);
  store_word(&g_svr_table.loaded, table.loaded);
  sys_seqlock_end_write(&g_svr_seq);
  return rc;
}

void tell(const svr_conf_observer *obs, const svr_conf_event &e) {
  if (obs != nullptr) obs->event(obs->ctx, e);
}

}  // namespace

int SYS_parse_svr_conf(FILE *file, svr_table *table, const svr_conf_observer *obs) {
  conf_reader in{file};
  int stored = 0;
  bool failed = false;
  for (;;) {
    svr_conf_event e{};
    if (!in.skip_space()) {
      if (failed) return DOVI_SYS_CONF;
      if (stored == 0) {
        e.kind = svr_conf_event::NO_PAIR;
        e.addr_line = in.line;
        tell(obs, e);
        return DOVI_SYS_CONF;
      }
      break;
    }
    char token[ADDR_TOKEN_MAX + 1];
    e.addr_line = in.line;
    e.ip = in.read_address(token, &e.addr_too_long);
    e.addr_text = token;
    e.slot = stored;
    int64_t port = 0;
    const bool has_port = in.read_port(&port);
    e.port_line = in.line;
    e.port = port;
    if (!has_port || port < -32768 || port > 32767 || port == 0) {
      char rest[32] = "";
      e.port_end = in.peek();
      if (obs != nullptr) in.read_rest(rest, sizeof rest);
      e.kind = svr_conf_event::BAD_PORT;
      e.port_read = has_port;
      e.port_text = rest;
      tell(obs, e);
      // The load has failed; an observer still hears of the rest of the
      // file, read again from the next line.
      if (obs == nullptr) return DOVI_SYS_CONF;
      failed = true;
      in.skip_line();
      continue;
    }
    e.port_read = true;
    e.port_end = in.peek();
    if (stored == SVR_MAX) {
      e.kind = svr_conf_event::STOPPED;
      tell(obs, e);
      if (failed) return DOVI_SYS_CONF;
      break;
    }
    e.kind = svr_conf_event::PAIR;
    tell(obs, e);
    if (failed) continue;
    table->ip[stored] = e.ip;
    table->port[stored] = to_net16(static_cast<uint16_t>(port));
    ++stored;
  }
  table->count = stored - 1;
  table->loaded = 1;
  return 0;
}

bool sys_conf_path(char *path) {
  char dir[SYS_PATH_BUF];
  bool dir_cut = false;
  const char *set = sys_setting_text(SYS_SET_CONF_PATH, dir, sizeof dir, &dir_cut);
  // A directory that had to be cut was longer than SYS_PATH_MAX characters.
  char full[SYS_PATH_BUF + sizeof "/sys_svr.conf"];
  if (set != nullptr) {
    std::snprintf(full, sizeof full, "%s/%s", set, SYS_CONF_FILE_NAME);
  } else {
    std::snprintf(full, sizeof full, "%s%s", sys_default_conf_dir(), SYS_CONF_FILE_NAME);
  }
  // The buffer's size stops the copy at the last whole character that fits.
  const bool whole = sys_copy_text(path, sys_path_prefix_bytes(full, SYS_PATH_MAX) + 1, full);
  return !dir_cut && whole;
}

int SYS_set_svr_addr(const char *addr, uint16_t port, int slot) {
  if (addr == nullptr || slot < 0 || slot >= SVR_MAX) return 1;
  const uint32_t ip = sys_addr_value(addr);
  const uint16_t port_net = to_net16(port);
  // The slot already holds this server and the connection step visits every
  // position: storing it again would change nothing a call can see.
  svr_table now;
  if (copy_lock_free(&now) && now.loaded != 0 && now.count >= SVR_MAX && now.ip[slot] == ip &&
      now.port[slot] == port_net) {
    return 0;
  }
  sys_lock_guard guard(svr_table_lock);
  const int32_t count = load_word(&g_svr_table.count);
  sys_seqlock_begin_write(&g_svr_seq);
  store_word(&g_svr_table.ip[slot], ip);
  store_word(&g_svr_table.port[slot], port_net);
  if (count < INT32_MAX) store_word(&g_svr_table.count, count + 1);
  store_word(&g_svr_table.loaded, int32_t{1});
  sys_seqlock_end_write(&g_svr_seq);
  return 0;
}

int SYS_read_svr_conf(svr_table *snapshot, char *err_text, size_t err_size) {
  svr_table copy;
  if (copy_lock_free(&copy) && copy.loaded != 0) {
    if (snapshot != nullptr) *snapshot = copy;
    return 0;
  }
  sys_lock_guard guard(svr_table_lock);
  if (load_word(&g_svr_table.loaded) == 0) {
    const int rc = load_conf_file(err_text, err_size);
    if (rc != 0) return rc;
  }
  if (snapshot != nullptr) copy_words(g_svr_table, snapshot);
  return 0;
}

void sys_svr_table_after_fork() { sys_seqlock_after_fork(&g_svr_seq); }

void SYS_select_svr(uint32_t *ip, uint16_t *port, const svr_table *snapshot, int pos) {
  *ip = snapshot->ip[pos];
  *port = snapshot->port[pos];
}

bool sys_snapshot_without_gateway(svr_table *snapshot) {
  sys_lock_guard guard(svr_table_lock);
  if (g_svr_table.loaded == 0) return false;
  *snapshot = g_svr_table;
  // Slot 0 holds the file's first pair, which a call never uses, or an old
  // gateway address.
  snapshot->ip[0] = 0;
  snapshot->port[0] = 0;
  if (snapshot->count < INT32_MAX) ++snapshot->count;
  return true;
}
