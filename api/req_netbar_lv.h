// SPDX-License-Identifier: MIT
// The shared body of the two exported functions.
#ifndef DOVI_API_REQ_NETBAR_LV_H
#define DOVI_API_REQ_NETBAR_LV_H

#include <cstdint>

int32_t req_netbar_lv_common(int32_t operation, uint32_t query_value, const char *client_ip,
                             uint8_t *reply_buf, uint32_t *reply_len, char *err_text,
                             uint32_t err_size, int32_t *extra_buf, uint32_t *extra_len,
                             bool ext_form = true);

#endif
