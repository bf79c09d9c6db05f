// SPDX-License-Identifier: MIT
#include "sys/sys_trace.h"

#include <atomic>
#include <cstring>

#include "sys/sys_copy_text.h"
#include "sys/sys_lock.h"

sys_lock trace_lock;

namespace {

// The target is set at load, before any call can run, and turned off at
// unload under trace_lock; a call reads it at its start and again under the
// lock before a write.
std::atomic<trace_target> g_target{TRACE_OFF};
// Written at load and, under trace_lock, at unload.
sys_file_t g_file = SYS_NO_FILE;
sys_file_kind g_kind = SYS_FILE_REGULAR;
// Why the trace is off: 0, an error number, or one of the reasons below.
int g_off_reason = 0;
constexpr int OFF_NOT_REGULAR = SYS_FILE_NOT_REGULAR;
constexpr int OFF_NO_STDERR = -2;
std::atomic<uint32_t> g_calls{0};
// Under trace_lock: the lines not written whole since the last one that was,
// and whether the last write stopped inside its line.
uint32_t g_dropped = 0;
bool g_cut = false;

// Room kept at the end of every line for " truncated=1", " dropped=N" and
// the newline.
constexpr size_t TRACE_TAIL = 40;
// Where a line's text starts: buf[0] is kept for a newline.
constexpr size_t TRACE_HEAD = 1;
// A longer value is cut and ends in "...".
constexpr size_t TRACE_VALUE_MAX = 400;

bool needs_quotes(const char *v, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Appends raw bytes; false (and the line marked full) when they do not fit.
bool put(trace_line *l, const char *s, size_t n) {
  if (l->full) return false;
  if (l->len + n > TRACE_LINE_MAX - TRACE_TAIL) {
    l->full = true;
    return false;
  }
  std::memcpy(l->buf + l->len, s, n);
  l->len += n;
  return true;
}

bool put_str(trace_line *l, const char *s) { return put(l, s, std::strlen(s)); }

// Formats an unsigned number into out (at least 21 bytes); returns its length.
size_t format_u64(uint64_t v, char *out) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Zero-padded to width digits.
void put_padded(char *out, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// YYYY-MM-DDTHH:MM:SS.mmmZ (24 characters) from milliseconds since 1970.
void format_utc(int64_t ms, char out[24]) {
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  put_padded(out, static_cast<unsigned>(year), 4);
  out[4] = '-';
  put_padded(out + 5, static_cast<unsigned>(month), 2);
  out[7] = '-';
  put_padded(out + 8, static_cast<unsigned>(day), 2);
  out[10] = 'T';
  put_padded(out + 11, static_cast<unsigned>(rem / 3600), 2);
  out[13] = ':';
  put_padded(out + 14, static_cast<unsigned>(rem / 60 % 60), 2);
  out[16] = ':';
  put_padded(out + 17, static_cast<unsigned>(rem % 60), 2);
  out[19] = '.';
  put_padded(out + 20, static_cast<unsigned>(milli), 3);
  out[23] = 'Z';
}

// " key=" before every field.
bool put_key(trace_line *l, const char *key) {
  return put(l, " ", 1) && put_str(l, key) && put(l, "=", 1);
}

// The value, quoted and escaped when it must be, cut at TRACE_VALUE_MAX.
void put_value(trace_line *l, const char *v, size_t n) {
  const bool cut = n > TRACE_VALUE_MAX;
  if (cut) {
    // Never inside a UTF-8 sequence: the cut moves back to the start of the
    // sequence that would be split (at most three continuation bytes).
    n = TRACE_VALUE_MAX;
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80;
         ++back) {
      --n;
    }
  }
  if (!needs_quotes(v, n) && !cut) {
    put(l, v, n);
    return;
  }
  // Escaped into a buffer of its own first, so that a value is written whole
  // or not at all.
  char out[TRACE_VALUE_MAX * 4 + 8];
  size_t k = 0;
  out[k++] = '"';
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '"' || c == '\\') {
      out[k++] = '\\';
      out[k++] = static_cast<char>(c);
    } else if (c == '\n') {
      out[k++] = '\\';
      out[k++] = 'n';
    } else if (c == '\r') {
      out[k++] = '\\';
      out[k++] = 'r';
    } else if (c == '\t') {
      out[k++] = '\\';
      out[k++] = 't';
    } else if (c < 0x20 || c == 0x7F) {
      static const char digits[] = "0123456789abcdef";
      out[k++] = '\\';
      out[k++] = 'x';
      out[k++] = digits[c >> 4];
      out[k++] = digits[c & 15];
    } else {
      out[k++] = static_cast<char>(c);
    }
  }
  if (cut) {
    for (int i = 0; i < 3; ++i) out[k++] = '.';
  }
  out[k++] = '"';
  put(l, out, k);
}

void put_dotted(char *out, size_t *k, uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out[(*k)++] = '.';
    *k += format_u64(b[i], out + *k);
  }
}

}  // namespace

trace_target sys_trace_open(const char *setting) {
  g_target.store(TRACE_OFF);
  g_file = SYS_NO_FILE;
  g_kind = SYS_FILE_REGULAR;
  g_off_reason = 0;
  g_dropped = 0;
  g_cut = false;
  g_calls.store(0, std::memory_order_relaxed);
  if (setting == nullptr || setting[0] == '\0') return TRACE_OFF;
  if (std::strcmp(setting, "stderr") == 0) {
    g_file = sys_file_stderr(&g_kind);
    if (g_file == SYS_NO_FILE) {
      g_off_reason = OFF_NO_STDERR;
      return TRACE_OFF;
    }
    g_target.store(TRACE_STDERR);
    return TRACE_STDERR;
  }
  g_file = sys_file_open_append(setting, &g_off_reason);
  if (g_file == SYS_NO_FILE) return TRACE_OFF;
  g_off_reason = 0;
  g_target.store(TRACE_FILE);
  return TRACE_FILE;
}

void sys_trace_close() {
  if (g_target.load() == TRACE_OFF) return;
  sys_lock_guard guard(trace_lock);
  if (g_target.exchange(TRACE_OFF) == TRACE_FILE) sys_file_close(g_file);
  g_file = SYS_NO_FILE;
}

trace_target sys_trace_target() { return g_target.load(); }

void sys_trace_off_reason(char *buf, size_t size) {
  if (size == 0) return;
  buf[0] = '\0';
  const char *text = g_off_reason == OFF_NOT_REGULAR ? "not a regular file"
                     : g_off_reason == OFF_NO_STDERR ? "standard error is closed"
                                                     : nullptr;
  if (text != nullptr) {
    sys_copy_text(buf, size, text);
  } else if (g_off_reason != 0) {
    sys_error_message(g_off_reason, buf, size);
  }
}

void trace_call_begin(trace_ctx *t) {
  t->on = g_target.load(std::memory_order_acquire) != TRACE_OFF;
  if (!t->on) return;
  t->call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  t->start_us = sys_monotonic_us();
}

void trace_line_begin(trace_line *l, const trace_ctx *t, const char *event) {
  l->len = TRACE_HEAD;
  l->full = false;
  char stamp[24];
  format_utc(sys_wall_time_ms(), stamp);
  put_str(l, "time=");
  put(l, stamp, sizeof stamp);
  trace_field_int(l, "tid", sys_os_thread_id());
  trace_field_int(l, "call", t != nullptr ? t->call : 0);
  trace_field_str(l, "event", event);
}

void trace_field_str(trace_line *l, const char *key, const char *value) {
  trace_field_strn(l, key, value, value != nullptr ? std::strlen(value) : 0);
}

void trace_field_strn(trace_line *l, const char *key, const char *value, size_t n) {
  if (value == nullptr) n = 0;
  if (value != nullptr) n = strnlen(value, n);
  if (put_key(l, key)) put_value(l, value, n);
}

void trace_field_int(trace_line *l, const char *key, int64_t value) {
  char num[24];
  size_t n = 0;
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    num[n++] = '-';
    magnitude = 0 - magnitude;
  }
  n += format_u64(magnitude, num + n);
  if (put_key(l, key)) put(l, num, n);
}

void trace_field_hex32(trace_line *l, const char *key, uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  char num[10] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) num[2 + i] = digits[value >> (28 - 4 * i) & 15];
  if (put_key(l, key)) put(l, num, sizeof num);
}

void trace_field_ip(trace_line *l, const char *key, uint32_t ip_net) {
  char out[16];
  size_t k = 0;
  put_dotted(out, &k, ip_net);
  if (put_key(l, key)) put(l, out, k);
}

void trace_field_addr(trace_line *l, const char *key, uint32_t ip_net, uint16_t port_net) {
  char out[24];
  size_t k = 0;
  put_dotted(out, &k, ip_net);
  uint8_t p[2];
  std::memcpy(p, &port_net, 2);
  out[k++] = ':';
  k += format_u64(static_cast<unsigned>(p[0] << 8 | p[1]), out + k);
  if (put_key(l, key)) put(l, out, k);
}

void trace_field_us(trace_line *l, int64_t start_us) {
  trace_field_int(l, "us", sys_monotonic_us() - start_us);
}

void trace_field_errno(trace_line *l, int e) {
  char msg[256];
  sys_error_message(e, msg, sizeof msg);
  trace_field_str(l, "error", msg);
}

namespace {

// Writes n bytes of a line; true when all of them went. A regular file takes
// the rest of a short write at once; a stream only while it has room now.
bool write_whole(const char *data, size_t n) {
  size_t done = 0;
  // A stream that takes a part of a line at a time gives up after a few.
  for (int round = 0; round < 4 && done < n; ++round) {
    const int left = static_cast<int>(n - done);
    const int wrote = g_kind == SYS_FILE_REGULAR
                          ? sys_file_write(g_file, data + done, left)
                          : sys_file_write_nowait(g_file, g_kind, data + done, left);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  // A line stopped inside leaves its stream mid-line until a later write
  // ends it; a line not begun leaves the stream as it was.
  if (done > 0) g_cut = done < n;
  return done == n;
}

void put_tail(trace_line *l, const char *s) {
  while (*s != '\0') l->buf[l->len++] = *s++;
}

}  // namespace

void trace_line_write(trace_line *l) {
  // The tail was kept free for these.
  if (l->full) put_tail(l, " truncated=1");
  if (g_target.load(std::memory_order_acquire) == TRACE_OFF) return;
  sys_lock_guard guard(trace_lock);
  if (g_target.load(std::memory_order_relaxed) == TRACE_OFF) return;
  if (g_dropped != 0) {
    char num[24];
    const size_t k = format_u64(g_dropped, num);
    num[k] = '\0';
    put_tail(l, " dropped=");
    put_tail(l, num);
  }
  l->buf[l->len++] = '\n';
  size_t from = TRACE_HEAD;
  if (g_cut) {
    from = 0;
    l->buf[0] = '\n';
  }
  if (write_whole(l->buf + from, l->len - from)) {
    g_dropped = 0;
  } else if (g_dropped != UINT32_MAX) {
    ++g_dropped;
  }
}

void trace_connect(const trace_ctx *t, const trace_attempt &a) {
  if (!trace_on(t)) return;
  static const char *const OUTCOMES[] = {"connected", "refused", "timeout", "failed", "overtaken"};
  trace_line l;
  trace_line_begin(&l, t, "connect");
  trace_field_int(&l, "pos", a.pos);
  trace_field_addr(&l, "addr", a.ip, a.port);
  trace_field_str(&l, "outcome", OUTCOMES[a.outcome]);
  if (a.outcome == TRACE_FAILED) trace_field_errno(&l, a.error);
  trace_field_us(&l, a.start_us);
  if (a.deferred) trace_field_int(&l, "deferred", 1);
  if (a.marked) trace_field_int(&l, "marked", 1);
  if (a.marked && a.mark != nullptr) trace_field_str(&l, "mark", a.mark);
  if (a.hedge) trace_field_int(&l, "hedge", 1);
  if (a.probe) trace_field_int(&l, "probe", 1);
  if (a.fast_open) trace_field_int(&l, "fast_open", 1);
  if (a.closed != nullptr) trace_field_str(&l, "closed", a.closed);
  trace_line_write(&l);
}

void trace_defer(const trace_ctx *t, int pos, uint32_t ip, uint16_t port) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "defer");
  trace_field_int(&l, "pos", pos);
  trace_field_addr(&l, "addr", ip, port);
  trace_field_str(&l, "reason", "did not answer recently");
  trace_line_write(&l);
}

void trace_hedge(const trace_ctx *t, int pos, uint32_t ip, uint16_t port, int64_t after_us) {
  if (!trace_on(t)) return;
  trace_line l;
  trace_line_begin(&l, t, "hedge");
  trace_field_int(&l, "pos", pos);
  trace_field_addr(&l, "addr", ip, port);
  trace_field_int(&l, "after_us", after_us);
  trace_line_write(&l);
}
