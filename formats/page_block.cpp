#include "formats/page_block.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mbo::formats {
namespace {

#if defined(__linux__)
std::size_t round_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

// `bytes` (whole huge pages) of fresh zero pages at a huge page's alignment: one huge page more
// is mapped, and what lies outside the aligned range is given back at once.
std::byte* map_huge_pages(std::size_t bytes) {
  const std::size_t reserved = bytes + PageBlock::kHugePage;
  void* start = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = round_up(first, PageBlock::kHugePage) - first;
  auto* aligned = static_cast<std::byte*>(start) + head;
  if (head > 0) munmap(start, head);
  munmap(aligned + bytes, reserved - head - bytes);
  // Advice only: where the kernel gives no huge pages the block is ordinary pages, as correct.
  madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}
#endif

}  // namespace

PageBlock::PageBlock(std::size_t bytes) : size_(bytes) {
#if defined(__linux__)
  if (bytes >= kLeastMapped) {
    mapped_ = round_up(bytes, kHugePage);
    data_ = map_huge_pages(mapped_);
    return;
  }
#endif
  // calloc leaves out the memset when its memory is fresh from the system.
  data_ = static_cast<std::byte*>(std::calloc(std::max(bytes, std::size_t{1}), 1));
  if (data_ == nullptr) throw std::bad_alloc();
}

PageBlock::~PageBlock() { release(); }

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void PageBlock::release() noexcept {
#if defined(__linux__)
  if (mapped_ > 0) {
    munmap(data_, mapped_);
    return;
  }
#endif
  std::free(data_);
}

}  // namespace mbo::formats
