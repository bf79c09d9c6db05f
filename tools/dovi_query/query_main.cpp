// SPDX-License-Identifier: MIT
// dovi-query: sends netbar level requests through the real shared library and
// shows what came back. The settings given as flags are put into the
// environment before the library is loaded, so they reach it through its own
// load path. Exit status 0 when every request got an accepted reply, 1 when
// any failed (or the library could not be loaded), 2 for a usage error, 130
// when a run was stopped by SIGINT.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "library_loader.h"
#include "query_config.h"
#include "query_report.h"
#include "query_run.h"
#include "query_trace.h"

namespace {

using namespace dovi_query;

const char *const PROGRAM = "dovi-query";

struct usage_error {
  std::string message;
};

// A whole number in decimal, or in hex after 0x, with an optional minus sign
// before decimal digits. Leading zeros stay decimal: 010 is ten.
bool parse_number(const std::string &text, long long *out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (!negative && text.size() > i + 2 && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return false;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (1ULL << 40)) return false;  // far beyond every range asked for
  }
  *out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

long long number_in_range(const std::string &flag, const std::string &text, long long lo,
                          long long hi) {
  long long v = 0;
  if (!parse_number(text, &v) || v < lo || v > hi) {
    throw usage_error{flag + ": '" + text + "' is not a whole number from " + std::to_string(lo) +
                      " to " + std::to_string(hi)};
  }
  return v;
}

// A 32-bit value in either reading: -1 and 4294967295 are the same bits.
uint32_t bits32(const std::string &flag, const std::string &text) {
  return static_cast<uint32_t>(number_in_range(flag, text, -2147483648LL, 4294967295LL));
}

bool is_hex_key(const std::string &text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The library beside this program: ../lib/<name> in an installed tree, the
// build tree's own library when run from the build tree, else whatever the
// system's search finds under the library's file name.
std::string default_library() {
  namespace fs = std::filesystem;
  const std::string exe = executable_path();
  if (!exe.empty()) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(fs::path(exe), ec).parent_path();
    if (!ec) {
      const fs::path installed =
          (dir / DOVI_QUERY_INSTALLED_LIBDIR / library_search_name()).lexically_normal();
      if (fs::exists(installed, ec)) return installed.string();
      const fs::path build_dir = fs::weakly_canonical(fs::path(DOVI_QUERY_BUILD_DIR), ec);
      if (!ec && dir == build_dir && fs::exists(fs::path(DOVI_QUERY_BUILD_LIBRARY), ec)) {
        return DOVI_QUERY_BUILD_LIBRARY;
      }
    }
  }
  return library_search_name();
}

void write_out(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A dotted-quad IPv4 address: four decimal parts from 0 to 255, without
// leading zeros (the library's conversion would read 010 as octal 8).
bool is_dotted_quad(const std::string &text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[i - digits] == '0') return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

std::atomic<bool> g_interrupted{false};

// The first Ctrl-C asks the run to stop and print what it has; a second one
// ends the process at once.
extern "C" void on_interrupt(int) {
  if (g_interrupted.exchange(true)) exit_now(130);
}

const char *const EXAMPLES = R"(
Examples:
  dovi-query --gateway gw.example --op 1001 --value 42 --client 10.1.2.3
  dovi-query --op 1001 --value 42 --client 10.1.2.3 -v        (with the library's trace)
  dovi-query --op 1001 --value 42 --client 10.1.2.3 --count 1000 --threads 8 --json
  dovi-query --op 1001 --value 42 --client 10.1.2.3 --count 100 --summary
  dovi-query --show-config --conf-dir /etc/dovi                 (no request is sent)
  dovi-query --op 1 --value 2 --raw-client "not an address"     (sent unchecked)
)";

int run(int argc, char **argv) {
  std::string op_text, value_text;
  std::string count_text = "1", threads_text = "1";
  std::optional<std::string> gateway, key, timeout_text, conf_dir, library, client, raw_client;
  bool ext = false, json = false, verbose = false, show_config_only = false, summary_only = false,
       strict = false;

  CLI::App app{
      "Sends netbar level requests through the dovi_client_api library and shows the "
      "replies.\nExit status: 0 when every request got an accepted reply, 1 when any "
      "failed, 2 for a usage error, 130 when stopped by Ctrl-C.",
      PROGRAM};
  app.set_version_flag("--version", std::string(PROGRAM) + " " + DOVI_QUERY_VERSION);
  app.footer(EXAMPLES);
  app.add_option("--op", op_text, "operation code (32-bit, decimal or 0x hex)")->type_name("N");
  app.add_option("--value", value_text, "query value (32-bit, decimal or 0x hex)")->type_name("N");
  app.add_option("--client", client, "the client's IPv4 address, dotted quad (a.b.c.d)")
      ->type_name("ADDR");
  app.add_option("--raw-client", raw_client,
                 "client text sent as it is, unchecked, as a host could send it")
      ->type_name("TEXT");
  app.add_flag("--ext", ext, "use the 9-argument form and show the reply's extra value");
  app.add_flag("--json", json, "one JSON object per request (and a summary with --count)");
  app.add_option("--count", count_text, "requests to send in all")
      ->capture_default_str()
      ->type_name("N");
  app.add_option("--threads", threads_text, "threads to send them on")
      ->capture_default_str()
      ->type_name("T");
  app.add_flag("--summary", summary_only, "print only the summary of the run");
  app.add_flag("-v,--verbose", verbose,
               "after the output, print the library's trace of the requests (sets DOVIRA_TRACE)");
  app.add_flag("--show-config", show_config_only,
               "print the settings and the server table as the library reads them, and every "
               "problem of sys_svr.conf; sends nothing (exit 0 clean, 1 not)");
  app.add_flag("--strict", strict,
               "with --show-config: warnings (values read otherwise than written) give exit 1 too");
  app.add_option("--gateway", gateway, "gateway host name (sets DOVIRA_GATEWAY_HOST)")
      ->type_name("HOST");
  app.add_option("--key", key, "cipher key, 32 hex digits (sets DOVIRA_CIPHER_KEY)")
      ->type_name("HEX");
  app.add_option("--timeout", timeout_text, "socket time-out in seconds (sets SYS_SOCKET_TIMEOUT)")
      ->type_name("S");
  app.add_option("--conf-dir", conf_dir, "directory of sys_svr.conf (sets SYS_CONF_PATH)")
      ->type_name("DIR");
  app.add_option("--library", library,
                 "the shared library to load (default: the one installed "
                 "beside this program)")
      ->type_name("PATH");

  // Left-over arguments are reported by hand, so that a stray key is not
  // echoed back.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion &e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError &e) {
    throw usage_error{e.what()};
  }

  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    std::string list;
    for (const auto &arg : extras) {
      list += " " + (is_hex_key(arg) ? std::string("(32 hex digits, not shown)") : arg);
    }
    throw usage_error{
        std::string(extras.size() > 1 ? "unexpected arguments:" : "unexpected argument:") + list};
  }

  request_params req;
  if (!show_config_only) {
    if (op_text.empty()) throw usage_error{"--op is required"};
    if (value_text.empty()) throw usage_error{"--value is required"};
    if (client && raw_client) throw usage_error{"--client and --raw-client exclude each other"};
    if (!client && !raw_client) throw usage_error{"--client (or --raw-client) is required"};
    if (client && !is_dotted_quad(*client)) {
      throw usage_error{"--client: '" + *client +
                        "' is not a dotted-quad IPv4 address (four numbers from 0 to 255, "
                        "e.g. 10.1.2.3); --raw-client sends any text unchecked"};
    }
    req.operation = static_cast<int32_t>(bits32("--op", op_text));
    req.query_value = bits32("--value", value_text);
    req.client_ip = client ? *client : *raw_client;
  }
  req.ext = ext;
  const auto count = static_cast<uint64_t>(number_in_range("--count", count_text, 1, 1000000000));
  const auto threads = static_cast<int>(number_in_range("--threads", threads_text, 1, 1024));
  // Never echo the key, not even a malformed one.
  if (key && !is_hex_key(*key)) throw usage_error{"--key: the value given is not 32 hex digits"};
  std::string timeout;
  if (timeout_text) {
    timeout =
        std::to_string(number_in_range("--timeout", *timeout_text, -2147483648LL, 2147483647LL));
  }

  // A setting left out keeps whatever the environment already says, and
  // without that the library's own default.
  const struct {
    const char *name;
    const std::optional<std::string> *value;
  } settings[] = {
      {"DOVIRA_GATEWAY_HOST", &gateway}, {"DOVIRA_CIPHER_KEY", &key}, {"SYS_CONF_PATH", &conf_dir}};
  std::string error;
  for (const auto &s : settings) {
    if (*s.value && !set_environment(s.name, **s.value, &error)) {
      std::cerr << PROGRAM << ": " << error << "\n";
      return 1;
    }
  }
  if (timeout_text && !set_environment("SYS_SOCKET_TIMEOUT", timeout, &error)) {
    std::cerr << PROGRAM << ": " << error << "\n";
    return 1;
  }

  if (show_config_only) {
    std::string report;
    const int status = show_config(strict, &report);
    write_out(report);
    std::fflush(stdout);
    return status;
  }

  // The library's trace of this run comes through a channel of the tool's
  // own: each call's facts (the key hint, the server that answered) and,
  // with -v, the lines to show. A trace the caller sends elsewhere is left
  // alone, except with -v; the calls then have no facts.
  const char *asked_trace = std::getenv("DOVIRA_TRACE");
  const bool own_trace = verbose || asked_trace == nullptr || asked_trace[0] == '\0';
  std::optional<trace_collector> collector;
  if (own_trace) {
    std::string setting;
    if (!trace_channel_open(&setting, &error) ||
        !set_environment("DOVIRA_TRACE", setting, &error)) {
      std::cerr << PROGRAM << ": " << error << "\n";
      return 1;
    }
    collector.emplace(verbose);
  }

  const std::string path = library ? *library : default_library();
  library_entry_points lib;
  std::string loaded_from;
  if (!library_open(path, &lib, &loaded_from, &error)) {
    std::cerr << PROGRAM << ": cannot load the library " << path << ": " << error << "\n";
    return 1;
  }
  trace_collector *facts = collector && collector->load_seen() ? &*collector : nullptr;

  const bool run_mode = count > 1 || summary_only;
  std::optional<outcome> single;
  std::function<void(uint64_t, const outcome &)> each;
  if (!run_mode) {
    each = [&single](uint64_t, const outcome &o) { single = o; };
  } else if (json && !summary_only) {
    each = [ext](uint64_t n, const outcome &o) {
      write_out(outcome_json(n, o, ext, wrong_key_hint(o)) + "\n");
    };
  }
  std::signal(SIGINT, on_interrupt);
  const run_summary s = run_requests(lib, req, count, threads, run_mode && stderr_is_terminal(),
                                     each, &g_interrupted, facts);
  if (!run_mode && single) {
    const bool hint = wrong_key_hint(*single);
    write_out(json ? outcome_json(1, *single, ext, hint) + "\n"
                   : outcome_text(*single, ext, loaded_from, hint));
  } else if (!run_mode) {
    write_out(json ? interrupted_json() + "\n" : interrupted_text());
  } else {
    write_out(json ? summary_json(s) + "\n" : summary_text(s, loaded_from));
  }
  std::fflush(stdout);
  if (!s.abandoned) library_close();
  if (verbose) {
    // After the normal output; with --json on standard error, so that
    // standard output stays one JSON object per line.
    const std::string lines = collector->text();
    std::FILE *to = json ? stderr : stdout;
    if (!json) std::fputs("trace\n", to);
    std::fwrite(lines.data(), 1, lines.size(), to);
    std::fflush(to);
  }
  // Calls still under way must not see the library unloaded under them.
  if (s.abandoned) exit_now(130);
  std::signal(SIGINT, SIG_DFL);
  trace_channel_close();
  if (s.interrupted) return 130;
  return s.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const usage_error &e) {
    std::cerr << PROGRAM << ": " << e.message << "\nRun " << PROGRAM << " --help for the flags.\n";
    return 2;
  }
}
