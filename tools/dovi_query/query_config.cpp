// SPDX-License-Identifier: MIT
#include "query_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "api/api_settings.h"
#include "api/dovi_client_api.h"
#include "proto/cipher_key.h"
#include "query_report.h"
#include "sys/sys_call_settings.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_lib.h"
#include "sys/sys_lock.h"
#include "sys/sys_lookup.h"
#include "sys/sys_setting_list.h"
#include "sys/sys_setting_state.h"
#include "sys/sys_svr_table.h"
#include "sys/sys_transfer.h"

namespace dovi_query {

namespace {

std::string dotted(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

unsigned host_port(uint16_t port_net) {
  uint8_t b[2];
  std::memcpy(b, &port_net, 2);
  return static_cast<unsigned>(b[0] << 8 | b[1]);
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string quoted(const std::string &text) { return "'" + printable(text) + "'"; }

// How the address reader takes a token that it reads as an address but that
// is not plain dotted decimal (four parts from 0 to 255, no leading zeros);
// empty for plain dotted decimal.
std::string address_form(const std::string &text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  bool octal = false, hex = false, plain = parts.size() == 4;
  for (const auto &p : parts) {
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      hex = true;
      plain = false;
    } else if (p.size() > 1 && p[0] == '0') {
      octal = true;
      plain = false;
    } else if (p.empty() || p.size() > 3 || std::atoi(p.c_str()) > 255) {
      plain = false;
    }
  }
  if (plain) return std::string();
  std::vector<std::string> what;
  if (parts.size() == 1) what.emplace_back("one 32-bit number");
  if (parts.size() == 2) what.emplace_back("two parts: the last fills three bytes");
  if (parts.size() == 3) what.emplace_back("three parts: the last fills two bytes");
  if (octal) what.emplace_back("octal parts");
  if (hex) what.emplace_back("hexadecimal parts");
  if (what.empty()) what.emplace_back("not the plain dotted form");
  std::string s;
  for (const auto &w : what) s += (s.empty() ? "" : ", ") + w;
  return s;
}

// The file's words as they stand, each with its line: the reader's own
// events cut a word at a NUL, these do not.
struct raw_word {
  int line;
  std::string text;
};

std::vector<raw_word> raw_words(const std::string &path) {
  std::vector<raw_word> words;
  std::FILE *file = sys_open_regular_file(path.c_str());
  if (file == nullptr) return words;
  int line = 1;
  bool in_word = false;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (is_space(c)) {
      in_word = false;
    } else {
      if (!in_word) words.push_back({line, std::string()});
      in_word = true;
      words.back().text += static_cast<char>(c);
    }
    if (c == '\n') ++line;
  }
  std::fclose(file);
  return words;
}

const char PORT_RULE[] = "a port is 1 to 32767, or -32768 to -1 for the ports 32768 to 65535";

struct conf_listener {
  std::vector<conf_problem> problems;
  std::vector<conf_problem> warnings;
  std::map<int, int> slot_line;  // slot -> line of its address
  bool stopped = false;
  bool failed = false;  // the load stops at the first bad pair; the rest is only told
  // An address written together with its port shifts every later pair by
  // one word: what the reader then makes of them follows from that one
  // mistake and is not told again.
  bool shifted = false;
  raw_word shift_word{0, std::string()};

  void add(int line, const std::string &what) { problems.push_back({line, what}); }

  // The address token: one that is no address is stored as all ones. True
  // when the token is an address and port written together.
  bool check_address(const svr_conf_event &e) {
    const std::string text = e.addr_text;
    if (e.addr_too_long) {
      add(e.addr_line, "an address longer than 255 characters is stored as 255.255.255.255");
    } else if (e.ip == 0xFFFFFFFFu && text != "255.255.255.255") {
      const size_t colon = text.find(':');
      if (colon != std::string::npos) {
        add(e.addr_line, quoted(text) +
                             ": address and port written together; separate them with a "
                             "space: " +
                             printable(text.substr(0, colon)) + " " +
                             printable(text.substr(colon + 1)));
        shifted = true;
        shift_word = {e.addr_line, text};
        return true;
      }
      if (text[0] == '#') {
        add(e.addr_line, quoted(text) +
                             ": the file has no comments; every word is read as an "
                             "address or a port");
      } else {
        add(e.addr_line, quoted(text) +
                             " is not an IPv4 address (names are not looked up); it is "
                             "stored as 255.255.255.255");
      }
    } else if (e.ip == 0) {
      add(e.addr_line, "the address " + printable(text) + " is 0: the slot is skipped");
    } else {
      const std::string form = address_form(text);
      if (!form.empty()) {
        warnings.push_back(
            {e.addr_line, quoted(text) + " is read as " + dotted(e.ip) + " (" + form + ")"});
      }
    }
    return false;
  }

  void check_split(const svr_conf_event &e, const std::string &port) {
    if (e.port_line != e.addr_line) {
      add(e.port_line, "a pair split off: its address is on line " + std::to_string(e.addr_line) +
                           ", its port " + port + " on line " + std::to_string(e.port_line));
    }
  }

  void pair(const svr_conf_event &e) {
    if (!failed) slot_line[e.slot] = e.addr_line;
    if (shifted || check_address(e)) return;
    check_split(e, std::to_string(e.port));
    if (e.port_end != EOF && !is_space(e.port_end)) {
      add(e.port_line, "the port " + std::to_string(e.port) + " runs into " +
                           quoted(std::string(1, static_cast<char>(e.port_end))) +
                           ", which begins the next address");
    }
  }

  void bad_port(const svr_conf_event &e) {
    const bool first_failure = !failed;
    failed = true;
    if (shifted) return;
    if (check_address(e)) {
      if (first_failure) problems.back().what += "; the file does not load";
      return;
    }
    const std::string rest = e.port_text != nullptr ? e.port_text : "";
    std::string what;
    if (!e.port_read && rest.empty()) {
      what = quoted(e.addr_text) + " has no port: the file ends";
      add(e.addr_line, what + "; the file does not load");
      return;
    }
    if (!e.port_read) {
      what = quoted(rest) + " is not a port number";
      if (rest[0] == '#') what += " (the file has no comments)";
    } else if (e.port == 0) {
      what = "port 0 is not allowed";
      if (e.port_end == 'x' || e.port_end == 'X') what += " (hexadecimal is not read: 0x.. is 0)";
    } else if (e.port > 32767 && e.port <= 65535) {
      what = "port " + std::to_string(e.port) + " must be written as " +
             std::to_string(e.port - 65536) + " (" + PORT_RULE + ")";
    } else {
      what = "port " +
             (e.port >= 1000000 || e.port <= -1000000 ? std::string("number too long")
                                                      : std::to_string(e.port)) +
             " is out of range (" + PORT_RULE + ")";
    }
    add(e.port_line, what + "; the file does not load");
  }

  static void on_event(void *ctx, const svr_conf_event &e) {
    auto *self = static_cast<conf_listener *>(ctx);
    switch (e.kind) {
      case svr_conf_event::PAIR:
        self->pair(e);
        break;
      case svr_conf_event::BAD_PORT:
        self->bad_port(e);
        break;
      case svr_conf_event::NO_PAIR:
        self->add(1, "the file holds no pair; it does not load");
        break;
      case svr_conf_event::STOPPED:
        self->stopped = true;
        if (!self->shifted) {
          self->add(e.addr_line,
                    "more than ten pairs: this pair and everything after it are ignored");
        }
        break;
    }
  }

  // What the words of the file show beyond the reader's events: a NUL
  // inside a word (the reader takes the word up to it), and any further
  // address written together with its port once the pairs are shifted.
  void check_words(const std::vector<raw_word> &words) {
    bool after_shift = false;
    for (const auto &w : words) {
      const size_t nul = w.text.find('\0');
      if (nul != std::string::npos) {
        warnings.push_back({w.line, quoted(w.text) + " holds a NUL byte: only " +
                                        quoted(w.text.substr(0, nul)) + " before it is read"});
      }
      if (!shifted) continue;
      if (after_shift && w.text.find(':') != std::string::npos) {
        add(w.line, quoted(w.text) + ": address and port written together as well");
      }
      if (w.line == shift_word.line && w.text == shift_word.text) {
        after_shift = true;
      }
    }
  }
};

conf_listener read_problems(const std::string &path) {
  conf_listener listener;
  std::FILE *file = sys_open_regular_file(path.c_str());
  if (file == nullptr) return listener;
  svr_table scratch{};
  const svr_conf_observer obs{conf_listener::on_event, &listener};
  SYS_parse_svr_conf(file, &scratch, &obs);
  std::fclose(file);
  listener.check_words(raw_words(path));
  std::stable_sort(listener.problems.begin(), listener.problems.end(),
                   [](const conf_problem &x, const conf_problem &y) { return x.line < y.line; });
  std::stable_sort(listener.warnings.begin(), listener.warnings.end(),
                   [](const conf_problem &x, const conf_problem &y) { return x.line < y.line; });
  return listener;
}

std::string setting_source(const char *name) {
  return std::getenv(name) != nullptr ? std::string(" (") + name + ")"
                                      : std::string(" (default; ") + name + " unset)";
}

// One setting of the failover as the library read it: where the value in
// force came from.
// What a whole-number setting that was not used as written says, the one
// rule for all of them: NAME='text' is out of range (0 to MAX): N is used.
std::string unused_setting_text(const char *name) {
  int count = 0;
  const sys_setting *list = sys_settings(&count);
  const char *text = std::getenv(name);
  for (int i = 0; i < count; ++i) {
    if (!list[i].listed || std::strcmp(list[i].name, name) != 0) continue;
    char why[96];
    sys_int_setting_problem(list[i], text, why, sizeof why);
    return std::string(name) + "=" + quoted(text != nullptr ? text : "") + " " + why + ": " +
           std::to_string(list[i].fallback) + " is used";
  }
  return std::string(name) + " cannot be read";
}

std::string failover_source(const char *name, sys_setting_state state) {
  if (state == SYS_SETTING_SET) return std::string(" (") + name + ")";
  if (state == SYS_SETTING_UNREADABLE) return " (" + unused_setting_text(name) + ")";
  return std::string(" (default; ") + name + " unset)";
}

// Every whole-number setting that is not used as written is a warning.
void setting_warnings(std::vector<std::string> *warnings) {
  int count = 0;
  const sys_setting *list = sys_settings(&count);
  for (int i = 0; i < count; ++i) {
    if (list[i].listed && *list[i].state == SYS_SETTING_UNREADABLE) {
      warnings->push_back(unused_setting_text(list[i].name));
    }
  }
}

// The runtime's message for an error number.
std::string error_text(int e) {
  const std::error_code ec(e, std::generic_category());
  return ec.message();
}

// Why path cannot be opened for reading as the library opens it (a
// directory or a device is refused as well), or empty when it can.
std::string open_failure(const char *path) {
  std::FILE *file = sys_open_regular_file(path);
  if (file != nullptr) {
    std::fclose(file);
    return std::string();
  }
  return error_text(errno);
}

// The gateway takes slot 0, the file's first pair: a file of one pair adds
// no server behind the gateway.
const char ONE_PAIR_WARNING[] =
    "sys_svr.conf holds one pair: the gateway replaces it (slot 0), so no server is tried after "
    "the gateway; write a backup as the second pair";

struct findings {
  std::vector<std::string> problems;  // every request fails, or the file is wrong
  std::vector<std::string> warnings;  // read, but likely not as meant
};

// The socket time-out as the library read it, with what its text makes.
std::string timeout_line(findings *f) {
  const char *text = std::getenv("SYS_SOCKET_TIMEOUT");
  std::string s = std::to_string(sock_timeout) + " s";
  if (text == nullptr) return s + " (default; SYS_SOCKET_TIMEOUT unset)";
  const std::string t = text;
  if (sock_timeout < 0) {
    const std::string what = "SYS_SOCKET_TIMEOUT=" + quoted(t) +
                             " is negative: no wait is allowed, so every request fails (code 9, "
                             "the message of EINVAL)";
    f->problems.push_back(what);
    return s + " (" + what + ")";
  }
  // A plain decimal number, as written; anything else is read the way
  // atoi reads it.
  size_t i = 0;
  if (i < t.size() && t[i] == '+') ++i;
  const bool plain = i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos;
  const bool unreadable =
      sock_timeout == SYS_SOCK_TIMEOUT_DEFAULT && std::atoi(t.c_str()) != SYS_SOCK_TIMEOUT_DEFAULT;
  if (unreadable) {
    const std::string what = "SYS_SOCKET_TIMEOUT=" + quoted(t) +
                             " cannot be read (a whole number of seconds from 1 on): " +
                             std::to_string(SYS_SOCK_TIMEOUT_DEFAULT) + " is used";
    f->warnings.push_back(what);
    return s + " (" + what + ")";
  }
  if (!plain) {
    const std::string what =
        "SYS_SOCKET_TIMEOUT=" + quoted(t) + " is read as " + std::to_string(sock_timeout);
    f->warnings.push_back(what);
    return s + " (" + what + ")";
  }
  return s + " (SYS_SOCKET_TIMEOUT)";
}

// Where the trace goes, as the library would open it at load. A file that
// cannot be opened leaves the trace off, and the library can say so nowhere.
std::string trace_line(findings *f) {
  const char *text = std::getenv("DOVIRA_TRACE");
  if (text == nullptr || text[0] == '\0') {
    return std::string("off (DOVIRA_TRACE ") + (text == nullptr ? "unset)" : "empty)");
  }
  if (std::strcmp(text, "stderr") == 0) return "standard error (DOVIRA_TRACE)";
  // Read as the library reads it: where the platform copies the value into
  // the library's buffer (Windows), a longer path is cut and not used.
  char buf[TRACE_PATH_MAX + 1];
  bool cut = false;
  sys_setting_text(SYS_SET_TRACE, buf, sizeof buf, &cut);
  if (cut) {
    const std::string what = "DOVIRA_TRACE: a path longer than the " +
                             std::to_string(TRACE_PATH_MAX) +
                             " bytes the library takes; the trace stays off";
    f->warnings.push_back(what);
    return what.substr(std::strlen("DOVIRA_TRACE: ")) + " (DOVIRA_TRACE)";
  }
  std::error_code ec;
  const bool existed = std::filesystem::exists(text, ec);
  const std::string shown = printable(text);
  // The library keeps only a regular file (a FIFO, a device or a socket
  // could make a call wait); opening one here could wait too.
  if (existed && !std::filesystem::is_regular_file(text, ec)) {
    const std::string what =
        "DOVIRA_TRACE: " + shown + " is not a regular file; the trace stays off";
    f->warnings.push_back(what);
    return shown + ": not a regular file; the trace stays off (DOVIRA_TRACE)";
  }
  // Opened as the library opens it, for appending; a file made only for
  // this check is removed again.
  std::FILE *file = std::fopen(text, "ab");
  const int e = errno;
  if (file == nullptr) {
    const std::string what =
        "DOVIRA_TRACE: " + shown + " cannot be opened (" + error_text(e) + "); the trace stays off";
    f->warnings.push_back(what);
    return shown + ": cannot be opened (" + error_text(e) + "); the trace stays off (DOVIRA_TRACE)";
  }
  std::fclose(file);
  if (!existed) std::filesystem::remove(text, ec);
  return shown + ": " + (existed ? "opens for appending" : "can be made") + " (DOVIRA_TRACE)";
}

std::string failover_summary() {
  std::string s;
  if (g_failover.retry_delay_s == 0) {
    s = "the servers in slot order on every request";
  } else {
    s = "a server that did not answer is tried after the others for " +
        std::to_string(g_failover.retry_delay_s) + " s";
  }
  s += failover_source("DOVIRA_RETRY_DELAY", g_failover.retry_delay_state);
  s += "\n            ";
  if (g_failover.stagger_ms == 0) {
    s += "one connection attempt at a time";
  } else {
    s += "a further attempt starts every " + std::to_string(g_failover.stagger_ms) +
         " ms while none has connected";
  }
  s += failover_source("DOVIRA_CONNECT_STAGGER_MS", g_failover.stagger_state);
  s += "\n            ";
  if (g_failover.hedge_ms == 0) {
    s += "no second attempt to a server that has not connected";
  } else if (g_failover.hedge_ms == CONNECT_HEDGE_ADAPTIVE) {
    s += "a second attempt to a server that has not connected after 3 times its connection time "
         "(20-500 ms; 200 ms before one is known)";
  } else {
    s += "a second attempt to a server that has not connected after " +
         std::to_string(g_failover.hedge_ms) + " ms";
  }
  s += failover_source("DOVIRA_CONNECT_HEDGE_MS", g_failover.hedge_state);
  return s;
}

// The settings of a whole call: resending a request without a reply, and the
// call's deadline.
std::string call_summary() {
  std::string s = "  resend    ";
  s += g_call.resend_unanswered != 0
           ? "a request without a reply goes to the next server (safe operations only)"
           : "a request without a reply is not sent again";
  s += failover_source("DOVIRA_RESEND_UNANSWERED", g_call.resend_state) + "\n  deadline  ";
  s += g_call.call_timeout_ms != 0
           ? "every call ends within " + std::to_string(g_call.call_timeout_ms) + " ms"
           : std::string("none: each wait bounds only its own silence");
  s += failover_source("DOVIRA_CALL_TIMEOUT_MS", g_call.call_timeout_state) + "\n  fast open ";
  const char *unused = sys_fast_open_unused_reason();
  if (sys_fast_open_in_force()) {
    s += "a call's first attempt to a server may carry the request in its SYN";
  } else if (unused == nullptr) {
    s += "off";
  } else if (std::string(unused) == "without_resend") {
    s += "not used: DOVIRA_FAST_OPEN=1 takes effect only with DOVIRA_RESEND_UNANSWERED=1";
  } else {
    s += "not used: this platform does not do it";
  }
  s += failover_source("DOVIRA_FAST_OPEN", g_call.fast_open_state) + "\n";
  return s;
}

// The look-up's result for this run and the setting that keeps answers.
std::string lookup_summary(const lookup_outcome *o) {
  std::string s;
  if (o == nullptr) {
    s = "not tried";
  } else if (o->kind == LOOKUP_DOTTED) {
    s = "none: the gateway is a dotted address";
  } else {
    s = std::string(lookup_kind_name(o->kind)) + " after " + std::to_string(o->waited_us / 1000) +
        " ms";
    if (o->reason[0] != '\0') s += " (" + std::string(o->reason) + ")";
  }
  s += "; ";
  s += g_lookup.ttl_s == 0 ? std::string("every request looks the name up")
                           : "answers kept for " + std::to_string(g_lookup.ttl_s) + " s";
  s += failover_source("DOVIRA_LOOKUP_TTL", g_lookup.ttl_state);
  return s;
}

}  // namespace

int show_config(bool strict, std::string *out) {
  // The library's own load steps, on this process's copy of its internals.
  gateway_host_load();
  cipher_key_load();
  sys_lib_load();

  const char *message = "";
  int pairs = 0;
  const int conf_rc = sys_lib_conf_result(&message, &pairs);
  char path[SYS_PATH_BUF];
  const bool fits = sys_conf_path(path);
  const int open_errno = sys_lib_conf_errno();
  const bool opened = fits && message[0] == '\0';
  const conf_listener diag = opened ? read_problems(path) : conf_listener{};
  findings f;

  std::string s = "settings, as the library reads them at load\n";
  const char *host = gateway_host();
  lookup_outcome lookup{};
  if (host != nullptr) sys_lookup_host(host, int64_t{sock_timeout} * 1000000, &lookup);
  const bool found = host != nullptr && lookup.has_ip;
  const uint32_t gateway_ip = lookup.ip;
  s += "  gateway   " +
       (host != nullptr ? printable(host) : std::string("(longer than 255 characters)")) +
       (found ? " -> " + dotted(gateway_ip) : std::string(" -> lookup failed")) + ", port " +
       std::to_string(GATEWAY_PORT) + setting_source("DOVIRA_GATEWAY_HOST") + "\n";
  s += "  lookup    " + lookup_summary(host != nullptr ? &lookup : nullptr) + "\n";
  s += "  timeout   " + timeout_line(&f) + "\n";
  s += "  conf      " + printable(path) + setting_source("SYS_CONF_PATH") + ": ";
  if (conf_rc == 0) {
    s += "read, " + std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs") + "\n";
  } else if (!fits) {
    s += "not read: the path is longer than 255 characters\n";
    f.problems.push_back("sys_svr.conf: the path is longer than 255 characters");
  } else if (open_errno == ENOENT) {
    s += "no such file; only the gateway is tried\n";
  } else if (message[0] != '\0') {
    // The start-up's own reason; the tool asks again where the library
    // could not keep one.
    const std::string why = open_errno != 0 ? error_text(open_errno) : open_failure(path);
    s += "cannot be opened (" + why + "); only the gateway is tried\n";
    f.problems.push_back("sys_svr.conf: cannot be opened (" + why + ")");
  } else {
    s += "does not load (see the problems below)\n";
  }
  s += "  failover  " + failover_summary() + "\n";
  s += call_summary();
  // The key's text as the library's load step read it.
  const bool key_set = sys_setting_state_of(SYS_SET_CIPHER_KEY) != SYS_SETTING_UNSET;
  if (key_set && cipher_key() == nullptr) {
    f.problems.push_back("DOVIRA_CIPHER_KEY is not 32 hex digits: every request fails");
  }
  s += std::string("  key       ") +
       (!key_set                  ? "built-in (DOVIRA_CIPHER_KEY unset)"
        : cipher_key() != nullptr ? "set (DOVIRA_CIPHER_KEY)"
                                  : "DOVIRA_CIPHER_KEY is not 32 hex digits: every request fails") +
       "\n";
  s += "  trace     " + trace_line(&f) + "\n";

  // The table the first request will try: the library's table after its
  // load, with the gateway registered as each request registers it.
  svr_table snap{};
  const int loaded_pairs = conf_rc == 0 ? pairs : 0;
  const auto slot_text = [&](int i) {
    char line[64];
    std::snprintf(line, sizeof line, "  slot %d    %-21s ", i,
                  (dotted(snap.ip[i]) + ":" + std::to_string(host_port(snap.port[i]))).c_str());
    std::string t = line;
    const auto at = diag.slot_line.find(i);
    t += "sys_svr.conf:" + std::to_string(at != diag.slot_line.end() ? at->second : 0);
    if (snap.ip[i] == 0 || snap.port[i] == 0) t += " (skipped: address or port 0)";
    return t;
  };
  if (found) {
    SYS_set_svr_addr(dotted(gateway_ip).c_str(), GATEWAY_PORT, 0);
    char err[SYS_START_ERR_SIZE] = "";
    SYS_read_svr_conf(&snap, err, sizeof err);
    s += "servers, in the order the first request tries them\n";
    const int positions = snap.count < SVR_MAX ? snap.count : SVR_MAX;
    for (int i = 0; i < positions; ++i) {
      if (i == 0) {
        char line[64];
        std::snprintf(line, sizeof line, "  slot 0    %-21s gateway",
                      (dotted(snap.ip[0]) + ":" + std::to_string(host_port(snap.port[0]))).c_str());
        s += line;
        if (diag.slot_line.count(0) != 0) {
          s += " (it replaces the file's first pair, sys_svr.conf:" +
               std::to_string(diag.slot_line.at(0)) + ")";
        }
        s += "\n";
      } else {
        s += slot_text(i) + "\n";
      }
    }
    // Each request registers the gateway once more and so visits one
    // position more: a pair stored beyond the first request's positions
    // (one that a failed load left behind) is reached by a later request.
    bool heading = false;
    for (const auto &entry : diag.slot_line) {
      const int i = entry.first;
      if (i < positions || i >= SVR_MAX) continue;
      if (!heading) {
        s += "servers that later requests reach (each request visits one slot more)\n";
        heading = true;
      }
      s += slot_text(i) + ", from request " + std::to_string(i - positions + 2) + " on\n";
    }
  } else {
    // A request without the gateway's address registers nothing: it tries
    // the file's other servers only when the file loaded.
    {
      sys_lock_guard guard(svr_table_lock);
      snap = g_svr_table;
    }
    s += "servers, while the gateway's name cannot be looked up\n";
    const int positions =
        snap.loaded != 0 ? (snap.count + 1 < SVR_MAX ? snap.count + 1 : SVR_MAX) : 0;
    if (positions <= 1) {
      s += "  (none: every request fails at the look-up";
      if (!diag.slot_line.empty() && loaded_pairs == 0) {
        s += "; the file did not load, so its pairs are not tried";
      }
      s += ")\n";
    }
    for (int i = 1; i < positions; ++i) s += slot_text(i) + "\n";
  }

  setting_warnings(&f.warnings);
  if (conf_rc == 0 && pairs == 1) f.warnings.push_back(ONE_PAIR_WARNING);
  for (const auto &p : diag.problems) {
    f.problems.push_back("sys_svr.conf:" + std::to_string(p.line) + ": " + p.what);
  }
  for (const auto &w : diag.warnings) {
    f.warnings.push_back("sys_svr.conf:" + std::to_string(w.line) + ": " + w.what);
  }
  if (!f.problems.empty()) {
    s += "problems\n";
    for (const auto &p : f.problems) s += "  " + p + "\n";
  }
  if (!f.warnings.empty()) {
    s += std::string("warnings") + (strict ? " (--strict: they fail the check)" : "") + "\n";
    for (const auto &w : f.warnings) s += "  " + w + "\n";
  }
  sys_lib_unload();
  *out = s;
  if (!f.problems.empty()) return 1;
  return strict && !f.warnings.empty() ? 1 : 0;
}

}  // namespace dovi_query
