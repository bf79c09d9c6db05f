// SPDX-License-Identifier: MIT
// The library's own outcomes, in one type with one text table: the
// exchange's failure codes (the same numbers as the public REQ_ERR_* codes,
// which the exports return), the reply's verdicts (which are failure codes
// too) and the socket library's own negative results.
#ifndef DOVI_SYS_STATUS_H
#define DOVI_SYS_STATUS_H

#include <cstdint>

enum dovi_status : int32_t {
  DOVI_OK = 0,  // a reply accepted, a step done
  // The exchange's failures; there is no 7.
  DOVI_ERR_VERSION = 1,  // also: the cipher text cannot be decrypted
  DOVI_ERR_MSG_TYPE = 2,
  DOVI_ERR_OPERATION = 3,
  DOVI_ERR_RECV = 4,
  DOVI_ERR_BODY_LEN = 5,
  DOVI_ERR_FRAME_LEN = 6,
  DOVI_ERR_READ_CONF = 8,
  DOVI_ERR_CONNECT = 9,
  DOVI_ERR_SEND = 10,
  // The socket library's results, never a call's.
  DOVI_SYS_FAILED = -1,
  DOVI_SYS_CONF = -2,
  DOVI_SYS_REGISTRY = -4,
};

// The text a failure appends to the caller's error text (", connect server
// error"); "" for a status without one.
const char *dovi_status_text(int32_t status);
// The public name of an exchange's failure ("REQ_ERR_CONNECT"); "" for
// others.
const char *dovi_status_public_name(int32_t status);
// The trace's name of a reply's verdict ("accepted", "bad_version");
// "rejected" for a status that is no verdict.
const char *dovi_status_verdict_name(int32_t status);

#endif
