// SPDX-License-Identifier: MIT
#include "sys/sys_status.h"

namespace {

struct status_text {
  dovi_status status;
  const char *public_name;
  const char *text;     // appended to the error text
  const char *verdict;  // the trace's name, for a reply's verdict
};

constexpr status_text TEXTS[] = {
    {DOVI_OK, "", "", "accepted"},
    {DOVI_ERR_VERSION, "REQ_ERR_VERSION", "Version error", "bad_version"},
    {DOVI_ERR_MSG_TYPE, "REQ_ERR_MSG_TYPE", "msg head:msg_type error", "bad_msg_type"},
    {DOVI_ERR_OPERATION, "REQ_ERR_OPERATION", "msg head:operation error", "bad_operation"},
    {DOVI_ERR_RECV, "REQ_ERR_RECV", ", recv encrypt msg head error", nullptr},
    {DOVI_ERR_BODY_LEN, "REQ_ERR_BODY_LEN", "msg head:to game svr msg len error", "bad_body_len"},
    {DOVI_ERR_FRAME_LEN, "REQ_ERR_FRAME_LEN", ", recv msg len overload error", nullptr},
    {DOVI_ERR_READ_CONF, "REQ_ERR_READ_CONF", ",read svr conf error", nullptr},
    {DOVI_ERR_CONNECT, "REQ_ERR_CONNECT", ", connect server error", nullptr},
    {DOVI_ERR_SEND, "REQ_ERR_SEND", ", send encrypt msg error", nullptr},
};

const status_text *find(int32_t status) {
  for (const status_text &t : TEXTS) {
    if (t.status == status) return &t;
  }
  return nullptr;
}

}  // namespace

const char *dovi_status_text(int32_t status) {
  const status_text *t = find(status);
  return t != nullptr ? t->text : "";
}

const char *dovi_status_public_name(int32_t status) {
  const status_text *t = find(status);
  return t != nullptr ? t->public_name : "";
}

const char *dovi_status_verdict_name(int32_t status) {
  const status_text *t = find(status);
  return t != nullptr && t->verdict != nullptr ? t->verdict : "rejected";
}
