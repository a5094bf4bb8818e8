// Storage for queue entries: fixed-size chunks addressed by 32-bit index, with a free list.
// Indices stay valid while the entry lives, chunks never move (no copy of a million entries
// when the book grows), and a released entry is reused by the next allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mbo {

using EntryIndex = std::uint32_t;
inline constexpr EntryIndex kNoEntry = 0xFFFFFFFFu;

template <class Entry>
class EntryPool {
 public:
  Entry& operator[](EntryIndex index) { return chunks_[index >> kChunkBits][index & kChunkMask]; }
  const Entry& operator[](EntryIndex index) const {
    return chunks_[index >> kChunkBits][index & kChunkMask];
  }

  // Returns the index of an entry for the caller to fill in. Throws std::bad_alloc, or
  // std::length_error once every 32-bit index is in use; the pool is unchanged then.
  EntryIndex allocate() {
    if (free_head_ != kNoEntry) {
      const EntryIndex index = free_head_;
      free_head_ = (*this)[index].next;
      return index;
    }
    if ((next_unused_ & kChunkMask) == 0 || next_unused_ == kNoEntry) add_chunk();
    return next_unused_++;
  }

  // Returns an entry to the free list; its links are reused for the list.
  void release(EntryIndex index) {
    (*this)[index].next = free_head_;
    free_head_ = index;
  }

 private:
  // Makes room for the entry next_unused_, first of a chunk, or refuses the one index that is
  // not an entry. Out of line: it runs once per chunk, and its allocation code would otherwise
  // weigh on every allocate.
  [[gnu::noinline]] void add_chunk() {
    if (next_unused_ == kNoEntry) throw std::length_error("too many queue entries");
    if ((next_unused_ >> kChunkBits) < chunks_.size()) return;  // kept by an earlier chunk
    chunks_.reserve(chunks_.size() + 1);
    // Left uninitialised: every entry is written whole when it is handed out.
    chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(kChunkSize));
  }

  static constexpr unsigned kChunkBits = 12;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr EntryIndex kChunkMask = (EntryIndex{1} << kChunkBits) - 1;

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  EntryIndex next_unused_ = 0;
  EntryIndex free_head_ = kNoEntry;
};

}  // namespace mbo
