// SPDX-License-Identifier: MIT
// How dovi-query shows what the library gave back: text for people, one
// JSON object per line for scripts.
#ifndef DOVI_TOOLS_QUERY_REPORT_H
#define DOVI_TOOLS_QUERY_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "query_run.h"

namespace dovi_query {

// The name of a failure code of the library ("REQ_ERR_CONNECT", or "the
// call's own failure" for -1), empty for a number that is none.
std::string failure_name(int32_t code);

// Text as it may go to a terminal: printable ASCII as it is, a backslash
// (and quote, when given) after a backslash, every other byte as \xNN.
std::string printable(const std::string &text, char quote = '\0');

// Offset, 16 bytes in hex, and the printable ones beside them, one line per
// 16 bytes; each line starts with indent.
std::string hex_dump(const std::vector<uint8_t> &bytes, const std::string &indent);

// text as a JSON string, quotes included. Bytes above 0x7F are taken as
// Latin-1, so any byte string gives valid JSON.
std::string json_string(const std::string &text);

// The line added when a failure is one that another cipher key explains.
extern const char KEY_HINT[];

// Whether a failed request is one that a gateway with another cipher key
// gives, as the call's trace shows it (without the trace, never).
bool wrong_key_hint(const outcome &o);

// The outcome's name for scripts: "accepted" (the error text is empty),
// "timeout" (a wait ran out) or "failed".
const char *outcome_name(const outcome &o);

std::string outcome_text(const outcome &o, bool ext, const std::string &library, bool hint);
std::string outcome_json(uint64_t request, const outcome &o, bool ext, bool hint);
// A single request stopped by Ctrl-C before its call returned.
std::string interrupted_text();
std::string interrupted_json();

std::string summary_text(const run_summary &s, const std::string &library);
std::string summary_json(const run_summary &s);

}  // namespace dovi_query

#endif
