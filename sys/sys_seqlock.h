// SPDX-License-Identifier: MIT
// A sequence count: readers copy a few words without a lock while writers,
// one at a time under a lock of their own, rewrite them.
//
// The count is even while the words are stable and odd while a writer is in
// them. A reader notes the count, copies the words and keeps the copy only
// when the count was even and has not moved. Every guarded word is itself
// loaded and stored atomically (relaxed is enough), so a copy that raced a
// writer is thrown away, never torn in the reader's hands; that is also what
// keeps ThreadSanitizer, which does not follow the fences below, quiet.
//
// Why the orderings suffice:
// - the writer stores the odd count and then issues a release fence: a
//   reader whose acquire fence follows a load that saw any word stored
//   after that fence also sees the odd count (or a later one) when it reads
//   the count again, and throws its copy away;
// - the writer stores the even count with release, and the reader loads the
//   count with acquire before its copy: a reader that starts on the new even
//   count sees every word stored before it.
#ifndef DOVI_SYS_SEQLOCK_H
#define DOVI_SYS_SEQLOCK_H

#include <atomic>
#include <cstdint>

struct sys_seqlock {
  std::atomic<uint32_t> count;
};

// Opens and closes a write; the caller holds the writers' lock across both.
inline void sys_seqlock_begin_write(sys_seqlock *l) {
  l->count.store(l->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}
inline void sys_seqlock_end_write(sys_seqlock *l) {
  l->count.store(l->count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Before a copy: the count to check it against, in *seen; false while a
// writer is in the words (no copy worth taking).
inline bool sys_seqlock_read_begin(const sys_seqlock *l, uint32_t *seen) {
  *seen = l->count.load(std::memory_order_acquire);
  return (*seen & 1u) == 0;
}
// After the copy: true when a writer came in meanwhile and the copy must be
// thrown away.
inline bool sys_seqlock_read_retry(const sys_seqlock *l, uint32_t seen) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return l->count.load(std::memory_order_relaxed) != seen;
}

// In the child of a fork: a writer of the parent's that was in the words did
// not come along. Left odd, the count would turn every reader away for ever
// (and the next write would leave it odd while the words are stable).
inline void sys_seqlock_after_fork(sys_seqlock *l) {
  const uint32_t c = l->count.load(std::memory_order_relaxed);
  if ((c & 1u) != 0) l->count.store(c + 1, std::memory_order_relaxed);
}

#endif
