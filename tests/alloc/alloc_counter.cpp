// SPDX-License-Identifier: MIT
#include "alloc/alloc_counter.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// glibc's own entry points of its allocator: the definitions below forward to
// them, so the allocator stays glibc's and only the counting is added.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {

enum alloc_kind { KIND_MALLOC, KIND_CALLOC, KIND_REALLOC, KIND_NEW, KIND_COUNT };

std::atomic<uint64_t> g_counts[KIND_COUNT];

constexpr int STACKS_KEPT = 8;
constexpr int FRAMES_KEPT = 32;
struct stack_record {
  void *frames[FRAMES_KEPT];
  int depth;
};
stack_record g_stacks[STACKS_KEPT];
std::atomic<int> g_stacks_taken{0};

// The executable's thread-local storage is static: reading it never
// allocates, which is what makes a per-thread switch usable in malloc.
thread_local bool t_counting = false;
thread_local bool t_in_hook = false;

void note(alloc_kind kind) {
  if (!t_counting || t_in_hook) return;
  t_in_hook = true;
  ++g_counts[kind];
  const int i = g_stacks_taken++;
  if (i < STACKS_KEPT) g_stacks[i].depth = backtrace(g_stacks[i].frames, FRAMES_KEPT);
  t_in_hook = false;
}

// backtrace loads the unwinder on its first use, which allocates; that use
// happens here, at start-up, before anything is counted.
struct unwinder_warm_up {
  unwinder_warm_up() {
    void *frame[2];
    backtrace(frame, 2);
  }
} g_unwinder_warm_up;

void *new_block(size_t size) {
  note(KIND_NEW);
  void *p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *new_block_nothrow(size_t size) noexcept {
  note(KIND_NEW);
  return __libc_malloc(size == 0 ? 1 : size);
}

}  // namespace

extern "C" {

void *malloc(size_t size) noexcept {
  note(KIND_MALLOC);
  return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) noexcept {
  note(KIND_CALLOC);
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) noexcept {
  note(KIND_REALLOC);
  return __libc_realloc(p, size);
}

}  // extern "C"

void *operator new(size_t size) { return new_block(size); }
void *operator new[](size_t size) { return new_block(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return new_block_nothrow(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return new_block_nothrow(size);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }

namespace dovi_test {

counting_scope::counting_scope() { t_counting = true; }
counting_scope::~counting_scope() { t_counting = false; }

void reset_alloc_counts() {
  for (auto &c : g_counts) c = 0;
  g_stacks_taken = 0;
}

alloc_counts counted_allocs() {
  alloc_counts c;
  c.malloc_calls = g_counts[KIND_MALLOC];
  c.calloc_calls = g_counts[KIND_CALLOC];
  c.realloc_calls = g_counts[KIND_REALLOC];
  c.new_calls = g_counts[KIND_NEW];
  return c;
}

std::vector<std::string> counted_alloc_stacks() {
  std::vector<std::string> out;
  const int n = std::min(g_stacks_taken.load(), STACKS_KEPT);
  for (int i = 0; i < n; ++i) {
    std::string text = "allocation " + std::to_string(i + 1) + ":\n";
    char **names = backtrace_symbols(g_stacks[i].frames, g_stacks[i].depth);
    for (int f = 0; f < g_stacks[i].depth; ++f) {
      text += "  " + std::string(names != nullptr ? names[f] : "?") + "\n";
    }
    std::free(names);
    out.push_back(text);
  }
  return out;
}

bool malloc_is_interposed() {
  // Taking malloc's address through a volatile keeps the comparison from
  // being folded at compile time.
  void *(*volatile ours)(size_t) = &malloc;
  return dlsym(RTLD_DEFAULT, "malloc") == reinterpret_cast<void *>(ours);
}

}  // namespace dovi_test
