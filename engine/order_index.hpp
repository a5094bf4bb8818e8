// Order id -> the entry that holds the order: the engine's busiest table, looked up by almost
// every feed event. Open addressing, linear probing and deletion by backward shift, as in
// FlatHashMap, but a bucket keeps 32 bits of the id's hash beside the entry index instead of
// the id itself: 8 bytes instead of 12. The id lives in the entry, and a lookup whose hash bits
// match confirms it there through the caller's id_of, on the entry that the caller reads next
// anyway; ids whose hashes differ, nearly all of them, are told apart in the bucket.
//
// The smaller bucket pays for a sparser table. At most half full, a lookup or insertion often
// found another id in its first bucket, and the branch that decides whether to probe on went
// the unexpected way about as often. On the synthetic benchmark stream, where nearly every
// event looks up, inserts or erases an id, a table at most three eighths full replays about a
// fifth faster, and its 8-byte buckets take at most 8 / (3/16) < 43 bytes per order, against
// 48 for 12-byte buckets at one half.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/entry_pool.hpp"
#include "engine/flat_hash_map.hpp"

namespace mbo {

// Not thread-safe. Pointers to values are invalidated by any insertion or erasure. Salted per
// table, as FlatHashMap.
class OrderIndex {
 public:
  OrderIndex() : salt_(table_salt(this)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry of id, or nullptr. id_of(entry) is the id of the order an entry holds.
  template <class IdOf>
  EntryIndex* find(std::int64_t id, IdOf id_of) {
    if (size_ == 0) return nullptr;
    const std::uint32_t tag = tag_of(id);
    for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
      Bucket& bucket = buckets_[i];
      if (bucket.entry == kNoEntry) return nullptr;
      if (bucket.tag == tag && id_of(bucket.entry) == id) return &bucket.entry;
    }
  }
  template <class IdOf>
  const EntryIndex* find(std::int64_t id, IdOf id_of) const {
    return const_cast<OrderIndex*>(this)->find(id, id_of);
  }

  // Starts loading the bucket where a lookup of id begins; changes nothing.
  void prefetch(std::int64_t id) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[home(tag_of(id))]);
  }

  // The entry of id and false if id is present; else files entry under id and returns it and
  // true. Only an insertion can allocate; a failed allocation leaves the table unchanged.
  template <class IdOf>
  std::pair<EntryIndex*, bool> try_emplace(std::int64_t id, EntryIndex entry, IdOf id_of) {
    if (buckets_.empty()) grow();
    const std::uint32_t tag = tag_of(id);
    std::size_t i = home(tag);
    for (; buckets_[i].entry != kNoEntry; i = (i + 1) & mask_) {
      if (buckets_[i].tag == tag && id_of(buckets_[i].entry) == id) {
        return {&buckets_[i].entry, false};
      }
    }
    if ((size_ + 1) * kMaxLoadDen > (mask_ + 1) * kMaxLoadNum) {
      grow();
      i = home(tag);
      while (buckets_[i].entry != kNoEntry) i = (i + 1) & mask_;
    }
    buckets_[i] = Bucket{tag, entry};
    ++size_;
    return {&buckets_[i].entry, true};
  }

  // Removes id if present; returns whether it was.
  template <class IdOf>
  bool erase(std::int64_t id, IdOf id_of) {
    EntryIndex* found = find(id, id_of);
    if (found == nullptr) return false;
    erase_found(found);
    return true;
  }

  // Removes the bucket whose entry find or try_emplace returned, without looking it up again.
  void erase_found(EntryIndex* found) {
    assert(size_ > 0);
    erase_by_backward_shift(
        buckets_, mask_, bucket_holding(buckets_, found),
        [](const Bucket& bucket) { return bucket.entry != kNoEntry; },
        [this](const Bucket& bucket) { return home(bucket.tag); }, Bucket{0, kNoEntry});
    --size_;
  }

  // Visits every entry, in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Bucket& bucket : buckets_) {
      if (bucket.entry != kNoEntry) visit(bucket.entry);
    }
  }

 private:
  struct Bucket {
    std::uint32_t tag;  // the top 32 bits of the id's hash
    EntryIndex entry;   // kNoEntry marks an empty bucket
  };

  static constexpr std::size_t kMaxLoadNum = 3;
  static constexpr std::size_t kMaxLoadDen = 8;
  static constexpr std::size_t kMinBuckets = 16;
  // A bucket's home comes from its tag alone, so the table has at most 2^32 buckets: room for
  // 1.6 billion orders, 77 GB of entries.
  static constexpr std::size_t kMaxBuckets = std::size_t{1} << 32;

  std::uint32_t tag_of(std::int64_t id) const {
    return static_cast<std::uint32_t>(hash_key(id, salt_) >> 32);
  }
  // The top bits of the hash, as in FlatHashMap. Only a table with buckets has a home: an empty
  // one would shift a 32-bit tag by 32.
  std::size_t home(std::uint32_t tag) const {
    assert(!buckets_.empty());
    return static_cast<std::size_t>(tag >> tag_shift_);
  }

  void grow() {
    const std::size_t count = buckets_.empty() ? kMinBuckets : buckets_.size() * 2;
    if (count > kMaxBuckets) throw std::length_error("too many orders");
    std::vector<Bucket> old(count, Bucket{0, kNoEntry});
    old.swap(buckets_);
    mask_ = count - 1;
    tag_shift_ = 32;
    for (std::size_t n = count; n > 1; n >>= 1) --tag_shift_;
    for (const Bucket& bucket : old) {
      if (bucket.entry == kNoEntry) continue;
      std::size_t i = home(bucket.tag);
      while (buckets_[i].entry != kNoEntry) i = (i + 1) & mask_;
      buckets_[i] = bucket;
    }
  }

  std::vector<Bucket> buckets_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned tag_shift_ = 32;
  std::uint64_t salt_;
};

}  // namespace mbo
