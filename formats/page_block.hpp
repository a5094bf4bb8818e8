// One block of zeroed memory for a large working array (an order table, a feed's columns), in
// bytes. A large block is mapped afresh from the operating system, aligned to 2 MiB and, on
// Linux, offered for transparent huge pages: its zeroing is then done by the kernel a huge
// page at a time as it is first touched, instead of one fault per 4 KiB page and a memset.
#pragma once

#include <cstddef>

namespace mbo::formats {

// Owns its memory. Not copyable: a copy of a block this large is never wanted; movable, the
// moved-from block left empty. Not thread-safe.
class PageBlock {
 public:
  // The huge page of x86-64 Linux (and of arm64 with 4 KiB pages); blocks from the least size
  // up are mapped at this alignment, whole huge pages long. Smaller ones come from the
  // allocator, where a huge page would mostly go unused.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kLeastMapped = std::size_t{256} << 10;

  PageBlock() = default;
  // A block of `bytes` zero bytes (at least 16-byte aligned). Throws std::bad_alloc.
  explicit PageBlock(std::size_t bytes);
  ~PageBlock();
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the length of the mapping; 0 when the allocator gave the block
};

}  // namespace mbo::formats
