// SPDX-License-Identifier: MIT
// Taking the library's locks. Each lock is defined beside the state it
// guards, and declared in that state's header.
#ifndef DOVI_SYS_LOCK_H
#define DOVI_SYS_LOCK_H

#include "sys/sys_platform.h"

// Holds one lock for the life of the guard; the only way the library takes
// a lock.
class sys_lock_guard {
 public:
  explicit sys_lock_guard(sys_lock &lock) : lock_(lock) { sys_lock_enter(&lock_); }
  ~sys_lock_guard() { sys_lock_leave(&lock_); }
  sys_lock_guard(const sys_lock_guard &) = delete;
  sys_lock_guard &operator=(const sys_lock_guard &) = delete;

 private:
  sys_lock &lock_;
};

#endif
