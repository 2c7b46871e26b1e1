#pragma once
// Heap bytes handed out by operator new in this process, the speech library's
// included (it takes the program's operator new). A test that uses this has
// the global operator new and delete replaced by counting ones.
#include <cstdint>

namespace testing_support {

// What operator new gave out from its making on.
class AllocationWatch {
 public:
  AllocationWatch();
  // Bytes allocated, whether or not freed since.
  std::uint64_t allocated() const;
  // The most held at once above what was held at the start.
  std::uint64_t peak() const;

 private:
  std::uint64_t allocated_at_start_;
  std::uint64_t live_at_start_;
};

}  // namespace testing_support
