// SPDX-License-Identifier: MIT
// The live control: a text file that a running simulator re-reads, so that
// a test can change the fault and the accept mode without restarting it.
#include <fstream>
#include <sstream>

#include "gateway_sim.h"

namespace gateway_sim {

bool parse_control(const std::string &text, control_state *out, std::string *error) {
  control_state next = *out;
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string verb, arg, rest;
    if (!(words >> verb)) continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (!(words >> arg) || (words >> rest)) {
      if (error != nullptr) *error = where + "expected 'fault NAME' or 'accept on|off'";
      return false;
    }
    if (verb == "fault") {
      std::string why;
      if (!parse_fault(arg, &next.flt, &why)) {
        if (error != nullptr) *error = where + why;
        return false;
      }
    } else if (verb == "accept" && (arg == "on" || arg == "off")) {
      next.accepting = arg == "on";
    } else {
      if (error != nullptr) *error = where + "expected 'fault NAME' or 'accept on|off'";
      return false;
    }
  }
  *out = next;
  return true;
}

bool control_file::poll(server &srv, std::string *error) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return true;  // not written yet: nothing to change
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str() == last_text_) return true;
  last_text_ = text.str();
  control_state next = state_;
  if (!parse_control(last_text_, &next, error)) return false;
  srv.set_fault(next.flt);
  if (next.accepting != state_.accepting && !srv.set_accepting(next.accepting, error)) {
    state_ = next;
    return false;
  }
  state_ = next;
  return true;
}

}  // namespace gateway_sim
