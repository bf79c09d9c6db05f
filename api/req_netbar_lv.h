// SPDX-License-Identifier: MIT
// The library's own way into a call, for its tests: the long form's entry,
// whose body the two exported functions share, under an internal name.
#ifndef DOVI_API_REQ_NETBAR_LV_H
#define DOVI_API_REQ_NETBAR_LV_H

#include "api/dovi_client_api.h"

extern const DOVIRA_api_req_netbar_lv_ext_fn req_netbar_lv_common;

#endif
