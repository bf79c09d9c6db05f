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

// Offset, 16 bytes in hex, and the printable ones beside them, one line per
// 16 bytes; each line starts with indent.
std::string hex_dump(const std::vector<uint8_t> &bytes, const std::string &indent);

// text as a JSON string, quotes included. Bytes above 0x7F are taken as
// Latin-1, so any byte string gives valid JSON.
std::string json_string(const std::string &text);

// The line added when a failure is one that another cipher key explains.
extern const char KEY_HINT[];

// Whether a failed request is one that a gateway with another cipher key
// gives: the reply cannot be decrypted (code 1), or the gateway closed the
// connection right after the request, before any byte of the reply (code 4,
// told from a silent or refusing peer by the library's trace of the call;
// without a trace only code 1 counts).
bool wrong_key_hint(const outcome &o, const std::string &trace);
// The same for a run: any code 1, or a code 4 that the trace shows closed
// before the reply.
bool summary_key_hint(const run_summary &s, const std::string &trace);

std::string outcome_text(const outcome &o, bool ext, const std::string &library, bool hint);
std::string outcome_json(uint64_t request, const outcome &o, bool ext, bool hint);

std::string summary_text(const run_summary &s, const std::string &library);
std::string summary_json(const run_summary &s);

}  // namespace dovi_query

#endif
