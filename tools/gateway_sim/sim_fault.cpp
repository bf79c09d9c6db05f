// SPDX-License-Identifier: MIT
// Fault names, their parser and the script file reader.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "gateway_sim.h"
#include "proto/cipher_key.h"

namespace gateway_sim {

namespace {

// Fault text becomes fault values and back again through one constant table, which pairs each kind
// with its spelling and the sort of value it takes. parse_fault looks the name up, reads the
// digits and checks them against the range for that sort; fault_name searches the same table by
// kind, so what it prints for a parsed fault parses again. load_script here and parse_control
// elsewhere both go through parse_fault and so share its grammar. Callers' output is written only
// after the whole text has passed.
enum class arg_kind { none, count, millis, int32 };

// arg decides both whether '=' must follow the name and which range the value is held to.
struct fault_spec {
  const char *name;
  fault_kind kind;
  arg_kind arg;
};

// A kind without a row here cannot be parsed, and fault_name prints it as "?". Both searches take
// the first match, so names and kinds must stay unique.
const fault_spec FAULTS[] = {
    {"none", fault_kind::none, arg_kind::none},
    {"version", fault_kind::version, arg_kind::none},
    {"msg-type", fault_kind::msg_type, arg_kind::count},
    {"operation", fault_kind::operation, arg_kind::none},
    {"body-len", fault_kind::body_len, arg_kind::count},
    {"frame-len", fault_kind::frame_len, arg_kind::count},
    {"garbage", fault_kind::garbage, arg_kind::none},
    {"wrong-key", fault_kind::wrong_key, arg_kind::none},
    {"close", fault_kind::close, arg_kind::none},
    {"close-after-read", fault_kind::close_after_read, arg_kind::none},
    {"half-length", fault_kind::half_length, arg_kind::none},
    {"half-cipher", fault_kind::half_cipher, arg_kind::none},
    {"silent", fault_kind::silent, arg_kind::millis},
    {"drip", fault_kind::drip, arg_kind::millis},
    {"reset", fault_kind::reset, arg_kind::none},
    {"delay-accept", fault_kind::delay_accept, arg_kind::millis},
    {"delay-reply", fault_kind::delay_reply, arg_kind::millis},
    {"result", fault_kind::result, arg_kind::int32},
    {"extra", fault_kind::extra, arg_kind::int32},
};

// Waits longer than an hour are certainly typing mistakes.
constexpr int64_t MAX_MILLIS = 3600 * 1000;

// The pointer leads into the constant table, so it stays valid for the whole run.
const fault_spec *find_by_name(const std::string &name) {
  for (const auto &f : FAULTS) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const fault_spec *find_by_kind(fault_kind kind) {
  for (const auto &f : FAULTS) {
    if (kind == f.kind) return &f;
  }
  return nullptr;
}

// Strict decimal: an optional '-' (when allowed) and 1 to 10 digits.
bool parse_decimal(const std::string &text, bool allow_minus, int64_t *out) {
  size_t i = 0;
  const bool minus = allow_minus && !text.empty() && text[0] == '-';
  if (minus) i = 1;
  // Refuses "" and a lone "-". Ten digits give at most 9999999999, so the sum below cannot
  // overflow 64 bits.
  if (i == text.size() || text.size() - i > 10) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = minus ? -v : v;
  return true;
}

bool fail(std::string *error, const std::string &message) {
  if (error != nullptr) *error = message;
  return false;
}

std::string trim(const std::string &s) {
  const char *ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For "  drip=10 " b is 2 and the last kept character is at 8, so 8 - 2 + 1 = 7 characters
  // remain.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool parse_fault(const std::string &text, fault *out, std::string *error) {
  const size_t eq = text.find('=');
  // Without '=' eq is npos, and substr then takes the whole text as the name.
  const std::string name = text.substr(0, eq);
  const fault_spec *spec = find_by_name(name);
  if (spec == nullptr) return fail(error, "unknown fault '" + text + "'");

  if (spec->arg == arg_kind::none) {
    // An empty value counts as a value too: "close=" is refused.
    if (eq != std::string::npos) return fail(error, "fault '" + name + "' takes no value");
    *out = fault{spec->kind, 0};
    return true;
  }

  const char *what = spec->arg == arg_kind::millis ? "MS" : "N";
  if (eq == std::string::npos) {
    return fail(error, "fault '" + name + "' needs a value: " + name + "=" + what);
  }
  int64_t v = 0;
  // Splits at the first '=' only, so "drip=1=2" leaves "1=2", which fails as a number.
  const std::string value = text.substr(eq + 1);
  bool ok = parse_decimal(value, spec->arg == arg_kind::int32, &v);
  switch (spec->arg) {
    case arg_kind::count:
      // Still needed after the digit limit, since ten digits reach beyond 32 bits.
      ok = ok && v <= int64_t{0xFFFFFFFF};
      break;
    case arg_kind::millis:
      ok = ok && v <= MAX_MILLIS;
      break;
    // Either reading of 32 bits: -1 and 4294967295 are the same value.
    case arg_kind::int32:
      ok = ok && v >= -int64_t{0x80000000} && v <= int64_t{0xFFFFFFFF};
      break;
    // Cannot be reached, as such faults returned above; it keeps the switch complete.
    case arg_kind::none:
      break;
  }
  if (!ok) {
    std::string range = "0 to 4294967295";
    if (spec->arg == arg_kind::millis) range = "0 to " + std::to_string(MAX_MILLIS);
    if (spec->arg == arg_kind::int32) range = "-2147483648 to 4294967295";
    return fail(error,
                "bad value in fault '" + text + "': " + what + " must be a number from " + range);
  }
  *out = fault{spec->kind, v};
  return true;
}

std::string fault_name(const fault &f) {
  const fault_spec *spec = find_by_kind(f.kind);
  if (spec == nullptr) return "?";
  if (spec->arg == arg_kind::none) return spec->name;
  return std::string(spec->name) + "=" + std::to_string(f.value);
}

bool load_script(const std::string &path, std::vector<fault> *out, std::string *error) {
  std::ifstream in(path);
  if (!in) return fail(error, "cannot open script " + path + ": " + std::strerror(errno));
  std::vector<fault> faults;
  std::string line;
  // Counts skipped lines too, so that the number in an error matches the file.
  for (int no = 1; std::getline(in, line); ++no) {
    // The comment goes before the trim, so "drip=10  # slow" leaves "drip=10"; the trim also takes
    // the '\r' of a CRLF line.
    const std::string text = trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    fault f;
    std::string why;
    if (!parse_fault(text, &f, &why)) {
      return fail(error, path + ":" + std::to_string(no) + ": " + why);
    }
    faults.push_back(f);
  }
  // getline ends the loop alike at the end of the file and on a read error; this keeps a script
  // read halfway from being handed over.
  if (in.bad()) return fail(error, "cannot read script " + path);
  *out = std::move(faults);
  return true;
}

std::array<uint8_t, 16> default_key() {
  std::array<uint8_t, 16> key{};
  // Copies 16 bytes, so CIPHER_KEY_DEFAULT must hold at least that many.
  std::memcpy(key.data(), CIPHER_KEY_DEFAULT, key.size());
  return key;
}

std::vector<uint8_t> default_body() {
  static const char text[] = "gateway-sim reply";
  // Leaves out the terminating NUL: the body is 17 bytes.
  return std::vector<uint8_t>(text, text + sizeof text - 1);
}

}  // namespace gateway_sim
