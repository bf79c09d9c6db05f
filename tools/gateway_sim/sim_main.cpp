// SPDX-License-Identifier: MIT
// dovi-gateway-sim: the gateway simulator as a program. Exit status 0 after a
// clean stop (SIGINT, SIGTERM, --max-requests, --duration), 1 when it cannot
// listen, 2 for a bad flag.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <thread>

#include "gateway_sim.h"

namespace {

// Turns the command line into a server configuration, runs the server and maps the ending to an
// exit status. run collects the flags, checks and converts them, and throws usage_error for a bad
// one, which main turns into status 2. Once the server is up, the main thread waits for signals, a
// waiter thread waits for the server's end, and an optional controller thread polls the control
// file. Whatever ends the server, the waiter notices it, tells the controller through stopped and
// cancels the signal wait, so that run can join both threads.
const char *const PROGRAM = "dovi-gateway-sim";

// Thrown only while the flags are being read, before the server object exists, so unwinding to
// main leaves no thread behind.
struct usage_error {
  std::string message;
};

std::string to_hex(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes *out only on success, so a bad digit leaves the old value in place. "4a" becomes 4 << 4 |
// 10 = 74; empty text succeeds with no bytes, which allows an empty reply body.
bool from_hex(const std::string &text, std::vector<uint8_t> *out) {
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  *out = std::move(bytes);
  return true;
}

// A 32-bit value in either reading: -1 and 4294967295 are the same bits.
int32_t parse_int32(const std::string &flag, const std::string &text) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used, 10);
  } catch (const std::exception &) {
    used = 0;
  }
  // stoll stops at the first character it cannot use, so "12x" gives used = 2 against a size of 3
  // and is refused. Empty or too large text throws and ends up here with used = 0.
  if (used == 0 || used != text.size() || v < -2147483648LL || v > 4294967295LL) {
    throw usage_error{flag + ": '" + text + "' is not a 32-bit number"};
  }
  // The step through uint32_t keeps the low 32 bits: 4294967295 becomes 0xFFFFFFFF and then -1.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// ADDR:PORT, with an IPv6 address in brackets.
void parse_listen(const std::string &text, gateway_sim::config *cfg) {
  const usage_error bad{"--listen: '" + text + "' is not ADDR:PORT (e.g. 127.0.0.1:5692)"};
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:80"
  // splits at index 5 into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad;
  std::string addr = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  // The length and digit tests come first so that stoi cannot throw: it sees 99999 at most, and
  // the comparison then refuses anything above 65535.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw bad;
  }
  asio::error_code ec;
  // Parsed only to check it, so a host name is refused here as a usage error. The configuration
  // keeps the text, which the server parses again when it starts.
  asio::ip::make_address(addr, ec);
  if (ec) throw bad;
  cfg->address = addr;
  cfg->port = static_cast<uint16_t>(std::stoi(port));
}

int run(int argc, char **argv) {
  gateway_sim::config cfg;
  const auto key = gateway_sim::default_key();
  const auto body = gateway_sim::default_body();
  std::string listen = "127.0.0.1:5692";
  std::string key_hex = to_hex(key.data(), key.size());
  std::string result_text = "0", extra_text = "0";
  std::string body_hex = to_hex(body.data(), body.size());
  std::string fault_text = "none";
  std::string script_path;
  int threads = cfg.threads;
  std::string max_requests = "0";
  double duration = 0;
  int read_timeout = cfg.read_timeout_ms;
  bool quiet = false;
  bool echo = false;
  bool fast_open = false;
  std::string control_path;

  CLI::App app{
      "Gateway simulator: answers each connection's request frame with one reply frame, or "
      "plays a fault on it.",
      PROGRAM};
  app.set_version_flag("--version", std::string(PROGRAM) + " " + GATEWAY_SIM_VERSION);
  app.footer(R"(
Faults (--fault, or one per line of a --script file):
  none              answer normally
  version           reply with version "VX02"
  msg-type=N        reply with msg_type N
  operation         reply for another operation (the request's + 1)
  body-len=N        declare a body of N bytes, send the body as it is
  frame-len=N       announce N bytes of cipher text, send at most that many, close
  garbage           send cipher text that does not decrypt
  wrong-key         encrypt the reply with another key
  close             close at once, without reading the request
  close-after-read  read the request, close without answering
  half-length       send 2 of the 4 length bytes, close
  half-cipher       send the length and half of the cipher text, close
  silent=MS         read the request, send nothing for MS ms, close
  drip=MS           send the reply one byte at a time, MS ms apart
  reset             read the request, close with a reset (RST)
  delay-accept=MS   leave the new connection untouched for MS ms, as if accepted late
  delay-reply=MS    read the request, wait MS ms, answer normally
  result=N          answer normally with result N
  extra=N           answer normally with extra value N

Examples:
  dovi-gateway-sim                                   (127.0.0.1:5692, normal answers)
  dovi-gateway-sim --listen 127.0.0.2:5692 --result 7 --body-hex 68656c6c6f
  dovi-gateway-sim --fault silent=10000              (a gateway that never answers)
  dovi-gateway-sim --key 00112233445566778899aabbccddeeff   (a gateway with another key)
  printf 'close\nreset\n' > faults; dovi-gateway-sim --script faults --max-requests 3
  dovi-gateway-sim --echo --control ctl &  echo 'accept off' > ctl   (stop accepting: SYNs unanswered)
)");
  app.add_option("--listen", listen, "ADDR:PORT to listen on (port 0: any free port)")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--key", key_hex, "cipher key, 32 hex digits")
      ->type_name("HEX")
      ->capture_default_str();
  app.add_option("--result", result_text, "the replies' result")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--extra", extra_text, "the replies' extra value")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--body-hex", body_hex, "the reply body, in hex")
      ->type_name("HEX")
      ->capture_default_str();
  app.add_option("--threads", threads, "threads serving connections")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-requests", max_requests,
                 "stop after this many connections, each counted once accepted, whether or not a "
                 "request came on it (the library sends one request per connection; 0: no limit)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--duration", duration, "stop after this many seconds (0: no limit)")
      ->type_name("S")
      ->capture_default_str();
  app.add_option("--read-timeout", read_timeout,
                 "close a connection whose request is not complete after MS ms (0: never)")
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("--fault", fault_text, "the fault for every connection the script leaves")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--script", script_path,
                 "file of faults, one per line, played on the first connections in order")
      ->type_name("FILE");
  app.add_flag("--quiet", quiet, "no log line per connection");
  app.add_flag("--echo", echo,
               "reply bodies echo the request: operation, query value (big-endian) and client "
               "address, 12 bytes");
  app.add_flag("--fast-open", fast_open,
               "TCP Fast Open on the listener (the host must allow it: on Linux "
               "net.ipv4.tcp_fastopen=3)");
  app.add_option("--control", control_path,
                 "file re-read every 100 ms while running: lines 'fault NAME' and 'accept on|off'")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion &e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::Success &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    throw usage_error{e.what()};
  }

  parse_listen(listen, &cfg);
  std::vector<uint8_t> key_bytes;
  if (key_hex.size() != 32 || !from_hex(key_hex, &key_bytes)) {
    throw usage_error{"--key: '" + key_hex + "' is not 32 hex digits"};
  }
  std::copy(key_bytes.begin(), key_bytes.end(), cfg.key.begin());
  cfg.result = parse_int32("--result", result_text);
  cfg.extra = parse_int32("--extra", extra_text);
  if (!from_hex(body_hex, &cfg.body)) {
    throw usage_error{"--body-hex: '" + body_hex + "' is not an even number of hex digits"};
  }
  if (cfg.body.size() > gateway_sim::REPLY_BODY_LIMIT) {
    throw usage_error{"--body-hex: the body is longer than " +
                      std::to_string(gateway_sim::REPLY_BODY_LIMIT) + " bytes"};
  }
  if (threads < 1 || threads > 1024) {
    throw usage_error{"--threads: " + std::to_string(threads) + " is not from 1 to 1024"};
  }
  cfg.threads = threads;
  if (max_requests.empty() || max_requests.size() > 19 ||
      max_requests.find_first_not_of("0123456789") != std::string::npos) {
    throw usage_error{"--max-requests: '" + max_requests + "' is not a count"};
  }
  cfg.max_requests = std::stoull(max_requests);
  if (!std::isfinite(duration) || duration < 0) {
    throw usage_error{"--duration: must be a number of seconds, 0 or more"};
  }
  cfg.duration_s = duration;
  if (read_timeout < 0) throw usage_error{"--read-timeout: must be 0 or more"};
  cfg.read_timeout_ms = read_timeout;
  std::string why;
  if (!gateway_sim::parse_fault(fault_text, &cfg.default_fault, &why)) {
    throw usage_error{"--fault: " + why};
  }
  if (!script_path.empty() && !gateway_sim::load_script(script_path, &cfg.script, &why)) {
    throw usage_error{"--script: " + why};
  }
  cfg.quiet = quiet;
  cfg.echo = echo;
  cfg.fast_open = fast_open;
  cfg.record_limit = 0;  // the log is the program's record

  // The signal handlers go in before the server starts, so that a signal
  // that arrives as soon as "listening on" is printed is not lost.
  asio::io_context signal_io;
  asio::signal_set signals(signal_io, SIGINT, SIGTERM);
  gateway_sim::server srv(cfg);
  signals.async_wait([&srv](const asio::error_code &ec, int) {
    if (!ec) srv.stop();
  });

  if (!srv.start(&why)) {
    std::cerr << PROGRAM << ": " << why << "\n";
    return 1;
  }
  const bool v6 = cfg.address.find(':') != std::string::npos;
  std::cout << "listening on " << (v6 ? "[" + cfg.address + "]" : cfg.address) << ":" << srv.port()
            << std::endl;

  std::atomic<bool> stopped{false};
  std::thread waiter([&] {
    srv.wait();
    stopped = true;
    asio::post(signal_io, [&signals] { signals.cancel(); });
  });
  std::thread controller;
  if (!control_path.empty()) {
    controller = std::thread([&] {
      gateway_sim::control_file control(control_path, cfg.default_fault);
      while (!stopped) {
        std::string problem;
        if (!control.poll(srv, &problem))
          std::cerr << PROGRAM << ": --control: " << problem << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  signal_io.run();
  waiter.join();
  if (controller.joinable()) controller.join();
  return 0;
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
