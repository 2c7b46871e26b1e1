/*
 * Counts heap bytes by replacing the global operator new and delete, which keep process-wide
 * totals that AllocationWatch compares with its starting values. Both sides measure with
 * malloc_usable_size, so a freed block subtracts what it added even when that exceeds the request.
 */
#include "tests/support/allocation-count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> total_bytes{0};
std::atomic<std::uint64_t> live_bytes{0};
std::atomic<std::uint64_t> peak_bytes{0};

void* counted(std::size_t size) {
  // malloc(0) may return null, which operator new would take for exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) return nullptr;
  const std::uint64_t n = malloc_usable_size(p);
  total_bytes += n;
  const std::uint64_t now = live_bytes += n;
  std::uint64_t top = peak_bytes.load();
  // A failed exchange reloads top: with now at 300, a rival's 250 means another try, a rival's 400
  // ends the loop.
  while (now > top && !peak_bytes.compare_exchange_weak(top, now)) {
  }
  return p;
}

}  // namespace

// Every other form of new and delete of the C++ runtime comes down to these.
void* operator new(std::size_t size) {
  void* p = counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace testing_support {

AllocationWatch::AllocationWatch() : allocated_at_start_(total_bytes.load()), live_at_start_(live_bytes.load()) {
  // The peak is shared, so a new watch restarts it for older ones too.
  peak_bytes = live_at_start_;
}

std::uint64_t AllocationWatch::allocated() const { return total_bytes.load() - allocated_at_start_; }

std::uint64_t AllocationWatch::peak() const {
  const std::uint64_t top = peak_bytes.load();
  return top > live_at_start_ ? top - live_at_start_ : 0;
}

}  // namespace testing_support
