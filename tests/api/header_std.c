/* SPDX-License-Identifier: MIT */
/* The public header in a host of any age: compiled as C89, C99, C++98 and
 * C++17 with warnings as errors. The function pointers fix both signatures
 * as a caller sees them, and the header's own pointer types must match them
 * (calling convention included) without a cast. */
#include <dovi_client_api.h>

typedef int32_t(DOVI_CALL *short_form)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *,
                                       char *, uint32_t);
typedef int32_t(DOVI_CALL *long_form)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *,
                                      char *, uint32_t, int32_t *, uint32_t *);

short_form header_std_short = &DOVIRA_api_req_netbar_lv;
long_form header_std_long = &DOVIRA_api_req_netbar_lv_ext;
DOVIRA_api_req_netbar_lv_fn header_std_typed_short = &DOVIRA_api_req_netbar_lv;
DOVIRA_api_req_netbar_lv_ext_fn header_std_typed_long = &DOVIRA_api_req_netbar_lv_ext;

/* The sizes a caller declares its buffers with. */
typedef char header_std_sizes[REPLY_BUF_MIN == 97 && ERR_TEXT_MIN == 256 ? 1 : -1];
