// SPDX-License-Identifier: MIT
#include "query_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "api/api_settings.h"
#include "api/dovi_client_api.h"
#include "proto/cipher_key.h"
#include "sys/sys_lookup.h"
#include "sys/sys_socket.h"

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

const char PORT_RULE[] = "a port is 1 to 32767, or -32768 to -1 for the ports 32768 to 65535";

struct conf_listener {
  std::vector<conf_problem> problems;
  std::map<int, int> slot_line;  // slot -> line of its address
  bool stopped = false;
  bool failed = false;  // the load stops at the first bad pair; the rest is only told

  void add(int line, const std::string &what) { problems.push_back({line, what}); }

  // The address token: one that is no address is stored as all ones.
  void check_address(const svr_conf_event &e) {
    const std::string text = e.addr_text;
    if (e.addr_too_long) {
      add(e.addr_line, "an address longer than 255 characters is stored as 255.255.255.255");
    } else if (e.ip == 0xFFFFFFFFu && text != "255.255.255.255") {
      const size_t colon = text.find(':');
      if (colon != std::string::npos) {
        add(e.addr_line, "'" + text +
                             "': address and port written together; separate them with a "
                             "space: " +
                             text.substr(0, colon) + " " + text.substr(colon + 1));
      } else if (text[0] == '#') {
        add(e.addr_line, "'" + text +
                             "': the file has no comments; every word is read as an "
                             "address or a port");
      } else {
        add(e.addr_line, "'" + text +
                             "' is not an IPv4 address (names are not looked up); it is "
                             "stored as 255.255.255.255");
      }
    } else if (e.ip == 0) {
      add(e.addr_line, "the address " + text + " is 0: the slot is skipped");
    }
  }

  void check_split(const svr_conf_event &e, const std::string &port) {
    if (e.port_line != e.addr_line) {
      add(e.port_line, "a pair split off: its address is on line " + std::to_string(e.addr_line) +
                           ", its port " + port + " on line " + std::to_string(e.port_line));
    }
  }

  void pair(const svr_conf_event &e) {
    if (!failed) slot_line[e.slot] = e.addr_line;
    check_address(e);
    check_split(e, std::to_string(e.port));
    if (e.port_end != EOF && !is_space(e.port_end)) {
      add(e.port_line, "the port " + std::to_string(e.port) + " runs into '" +
                           std::string(1, static_cast<char>(e.port_end)) +
                           "', which begins the next address");
    }
  }

  void bad_port(const svr_conf_event &e) {
    failed = true;
    check_address(e);
    const std::string rest = e.port_text != nullptr ? e.port_text : "";
    std::string what;
    if (!e.port_read && rest.empty()) {
      what = "'" + std::string(e.addr_text) + "' has no port: the file ends";
      add(e.addr_line, what + "; the file does not load");
      return;
    }
    if (!e.port_read) {
      what = "'" + rest + "' is not a port number";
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
        self->add(e.addr_line,
                  "more than ten pairs: this pair and everything after it are ignored");
        break;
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
  return listener;
}

std::string setting_source(const char *name) {
  return std::getenv(name) != nullptr ? std::string(" (") + name + ")"
                                      : std::string(" (default; ") + name + " unset)";
}

// One setting of the failover as the library read it: where the value in
// force came from.
std::string failover_source(const char *name, sys_setting_state state) {
  if (state == SYS_SETTING_SET) return std::string(" (") + name + ")";
  if (state == SYS_SETTING_UNREADABLE) {
    return std::string(" (") + name + "=" + std::getenv(name) +
           " cannot be read: the default is in force)";
  }
  return std::string(" (default; ") + name + " unset)";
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

std::vector<conf_problem> conf_problems_of(const std::string &path) {
  return read_problems(path).problems;
}

int show_config(std::string *out) {
  // The library's own load steps, on this process's copy of its internals.
  gateway_host_load();
  cipher_key_load();
  sys_lib_load();

  const char *message = "";
  int pairs = 0;
  const int conf_rc = sys_lib_conf_result(&message, &pairs);
  char path[SYS_PATH_MAX + 1];
  const bool fits = sys_conf_path(path);
  std::error_code ec;
  const bool exists = fits && std::filesystem::exists(path, ec);
  const conf_listener diag = exists ? read_problems(path) : conf_listener{};
  std::vector<conf_problem> problems = diag.problems;
  bool clean = problems.empty();

  std::string s = "settings, as the library reads them at load\n";
  const char *host = gateway_host();
  lookup_outcome lookup{};
  if (host != nullptr) sys_lookup_host(host, int64_t{sock_timeout} * 1000000, &lookup);
  const bool found = host != nullptr && lookup.has_ip;
  const uint32_t gateway_ip = lookup.ip;
  s += "  gateway   " + std::string(host != nullptr ? host : "(longer than 255 characters)") +
       (found ? " -> " + dotted(gateway_ip) : std::string(" -> lookup failed")) + ", port " +
       std::to_string(GATEWAY_PORT) + setting_source("DOVIRA_GATEWAY_HOST") + "\n";
  s += "  lookup    " + lookup_summary(host != nullptr ? &lookup : nullptr) + "\n";
  s += "  timeout   " + std::to_string(sock_timeout) + " s" + setting_source("SYS_SOCKET_TIMEOUT") +
       "\n";
  s += "  conf      " + std::string(path) + setting_source("SYS_CONF_PATH") + ": ";
  if (conf_rc == 0) {
    s += "read, " + std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs") + "\n";
  } else if (!fits) {
    s += "not read: the path is longer than 255 characters\n";
    clean = false;
  } else if (!exists) {
    s += "no such file; only the gateway is tried\n";
  } else if (message[0] != '\0') {
    s += std::string("not read: ") + message + "\n";
    clean = false;
  } else {
    s += "does not load (see the problems below)\n";
    clean = false;
  }
  s += "  failover  " + failover_summary() + "\n";
  const char *key_text = std::getenv("DOVIRA_CIPHER_KEY");
  s += std::string("  key       ") +
       (key_text == nullptr       ? "built-in (DOVIRA_CIPHER_KEY unset)"
        : cipher_key() != nullptr ? "set (DOVIRA_CIPHER_KEY)"
                                  : "DOVIRA_CIPHER_KEY is not 32 hex digits: every request fails") +
       "\n";

  // The table the first request will try: the library's table after its
  // load, with the gateway registered as each request registers it.
  svr_table snap{};
  const int loaded_pairs = conf_rc == 0 ? pairs : 0;
  if (found) {
    SYS_set_svr_addr(dotted(gateway_ip).c_str(), GATEWAY_PORT, 0);
    char err[SYS_START_ERR_SIZE] = "";
    SYS_read_svr_conf(&snap, err, sizeof err);
  }
  s += "servers, in the order the first request tries them\n";
  if (!found) {
    s += "  (none: the gateway's name cannot be looked up, so every request fails first)\n";
  } else {
    const int positions = snap.count < SVR_MAX ? snap.count : SVR_MAX;
    for (int i = 0; i < positions; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "  slot %d    %-21s ", i,
                    (dotted(snap.ip[i]) + ":" + std::to_string(host_port(snap.port[i]))).c_str());
      s += line;
      if (i == 0) {
        s += "gateway";
        if (loaded_pairs > 0) {
          s += " (it replaces the file's first pair, sys_svr.conf:" +
               std::to_string(diag.slot_line.count(0) != 0 ? diag.slot_line.at(0) : 1) + ")";
        }
      } else {
        s += "sys_svr.conf:" + std::to_string(diag.slot_line.count(i) ? diag.slot_line.at(i) : 0);
        if (snap.ip[i] == 0 || snap.port[i] == 0) s += " (skipped: address or port 0)";
      }
      s += "\n";
    }
    if (loaded_pairs == 0 && !diag.slot_line.empty()) {
      s += "  (the file did not load: each later request visits one more slot, which holds\n"
           "   a pair read before the failure (" +
           std::to_string(diag.slot_line.size()) + " of them) or nothing)\n";
    }
  }

  if (!problems.empty()) {
    s += "problems\n";
    for (const auto &p : problems) {
      s += "  sys_svr.conf:" + std::to_string(p.line) + ": " + p.what + "\n";
    }
  }
  sys_lib_unload();
  *out = s;
  return clean ? 0 : 1;
}

}  // namespace dovi_query
