// SPDX-License-Identifier: MIT
// What the start-up read of a setting gave.
#ifndef DOVI_SYS_SETTING_STATE_H
#define DOVI_SYS_SETTING_STATE_H

// What became of a setting at start-up: shown by diagnostics.
enum sys_setting_state { SYS_SETTING_UNSET, SYS_SETTING_SET, SYS_SETTING_UNREADABLE };

// The longest text of a numeric setting that Windows reads whole; a longer
// one is read cut to this many bytes (POSIX reads every value whole).
constexpr int SYS_SETTING_TEXT_MAX = 255;

#endif
