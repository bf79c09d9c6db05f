// SPDX-License-Identifier: MIT
/*
 * A host as an MSVC-built program sees the library: compiled for the
 * i686-pc-windows-msvc target and linked with an MSVC-compatible linker
 * against dovi_client_api.lib alone, with no C runtime at all (the entry
 * point below replaces it). The exit status tells what went wrong:
 *   0  both requests got an accepted reply, the extended one with the
 *      expected extra value
 *   1  the ordinary request failed     2  the extended request failed
 *   3  the extra value or its length was not the expected one
 * DOVI_EXPECTED_EXTRA is given on the compiler's command line.
 */
#include <dovi_client_api.h>

/* The process's first thread starts here; its return value becomes the
 * exit status. */
unsigned long __stdcall host_entry(void *peb) {
  uint8_t reply[REPLY_BODY_MAX];
  uint32_t reply_len = sizeof reply;
  char err_text[ERR_TEXT_MIN];
  int32_t extra = 0;
  uint32_t extra_len = 0;

  (void)peb;
  DOVIRA_api_req_netbar_lv(1001, 42, "10.1.2.3", reply, &reply_len, err_text, sizeof err_text);
  if (err_text[0] != '\0') return 1;

  reply_len = sizeof reply;
  DOVIRA_api_req_netbar_lv_ext(1002, 43, "10.1.2.4", reply, &reply_len, err_text, sizeof err_text,
                               &extra, &extra_len);
  if (err_text[0] != '\0') return 2;
  if (extra != DOVI_EXPECTED_EXTRA || extra_len != 4) return 3;
  return 0;
}
