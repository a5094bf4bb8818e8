// Open-addressing hash map from a small trivially copyable key (a 64-bit integer unless told
// otherwise) to a small trivially copyable value: the engine's alias index, and the hashing
// that its order tables (engine/order_index.hpp, the DBN pass's) share. One flat array of
// buckets, linear probing and deletion by backward shift (no tombstones), so probe sequences
// stay short however many keys come and go. Pointers to values are invalidated by any
// insertion or erasure. Every table salts its hash with a secret of the process, so that the
// ids of a feed cannot be chosen to share buckets.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace mbo {

// The 64-bit finaliser of MurmurHash3: every input bit reaches every output bit.
inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

// 64 bits from the system's random source, drawn once per process: the secret behind every
// table's salt. Only a process without a random device falls back to the clock and the
// addresses that address-space randomisation chose, which an outsider cannot read either.
inline std::uint64_t process_hash_secret() {
  static const std::uint64_t secret = [] {
    const auto local = reinterpret_cast<std::uintptr_t>(&secret);
    try {
      std::random_device device;
      return (std::uint64_t{device()} << 32 | device()) ^ local;
    } catch (...) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      return mix64(now ^ mix64(local));
    }
  }();
  return secret;
}

// A table's own salt, from the process's secret and the table's address at construction (a
// moved table keeps the salt it was built with).
inline std::uint64_t table_salt(const void* table) {
  return mix64(process_hash_secret() ^ reinterpret_cast<std::uintptr_t>(table));
}

// An id's hash under a table's salt: Fibonacci hashing (the top bits of the key times
// 2^64 / phi, which spreads consecutive ids perfectly evenly) of the salted key with its bits
// from 16 up folded onto the low ones first. Without the fold, ids of the form
// sequence << 16 | code meet a multiplier whose low 16 bits are lost and crowd into long probe
// runs; with it they spread as well as under a full finaliser such as mix64, while a lookup
// waits on one multiply instead of two.
// The salt is XORed in before the multiply: ids that share a bucket under one salt are spread
// under another (their differences change with the carries the salt's bits cause), so ids
// computed to collide in one table, or under no salt, collide nowhere. XOR maps every aligned
// run of consecutive ids onto an aligned run, which keeps their perfect spread.
inline std::uint64_t hash_key(std::int64_t key, std::uint64_t salt) {
  const auto bits = static_cast<std::uint64_t>(key) ^ salt;
  return (bits ^ (bits >> 16)) * 0x9E3779B97F4A7C15ULL;
}

// The index of the bucket that holds member, a pointer into one of buckets' elements.
template <class Bucket, class Member>
std::size_t bucket_holding(const std::vector<Bucket>& buckets, const Member* member) {
  const auto offset = reinterpret_cast<const char*>(member) -
                      reinterpret_cast<const char*>(buckets.data());
  assert(offset >= 0 && static_cast<std::size_t>(offset) < buckets.size() * sizeof(Bucket));
  return static_cast<std::size_t>(offset) / sizeof(Bucket);
}

// Deletion by backward shift from a linear-probing table whose size is mask + 1, a power of
// two: empties bucket hole, pulling later members of its probe run into it whenever their home
// bucket does not lie cyclically after the hole, so that no lookup ever stops early and no
// tombstone is needed. in_use(bucket) and home(bucket) describe a bucket; vacant is an empty
// one.
template <class Bucket, class InUse, class Home>
void erase_by_backward_shift(std::vector<Bucket>& buckets, std::size_t mask, std::size_t hole,
                             InUse in_use, Home home, const Bucket& vacant) {
  for (std::size_t next = (hole + 1) & mask; in_use(buckets[next]); next = (next + 1) & mask) {
    const std::size_t want = home(buckets[next]);
    const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (!stays) {
      buckets[hole] = buckets[next];
      hole = next;
    }
  }
  buckets[hole] = vacant;
}

// Another key type brings its own hash_key(key, salt) overload, found by argument-dependent
// lookup.
template <class Value, class Key = std::int64_t>
class FlatHashMap {
  static_assert(std::is_trivially_copyable_v<Value>);
  static_assert(std::is_trivially_copyable_v<Key>);

 public:
  FlatHashMap() : salt_(table_salt(this)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Value* find(const Key& key) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Bucket& bucket = buckets_[i];
      if (!in_use(bucket)) return nullptr;
      if (key_of(bucket) == key) return &bucket.value;
    }
  }
  const Value* find(const Key& key) const { return const_cast<FlatHashMap*>(this)->find(key); }

  // Returns the value under key, value-initialised if it was absent, and whether it was
  // inserted. Only an insertion can allocate; a failed allocation leaves the map unchanged.
  std::pair<Value*, bool> try_emplace(const Key& key) {
    if (buckets_.empty()) grow();
    std::size_t i = home(key);
    for (; in_use(buckets_[i]); i = (i + 1) & mask_) {
      if (key_of(buckets_[i]) == key) return {&buckets_[i].value, false};
    }
    // mask_ + 1 is the bucket count, known without dividing the vector's byte length.
    if ((size_ + 1) * kMaxLoadDen > (mask_ + 1) * kMaxLoadNum) {
      grow();
      i = home(key);
      while (in_use(buckets_[i])) i = (i + 1) & mask_;
    }
    buckets_[i] = filled(key, Value{});
    ++size_;
    return {&buckets_[i].value, true};
  }

  // Makes room for count keys, so that inserting up to that many allocates nothing. Throws
  // std::bad_alloc with nothing changed.
  void reserve(std::size_t count) {
    if (buckets_.empty()) grow();
    while (count * kMaxLoadDen > (mask_ + 1) * kMaxLoadNum) grow();
  }

  // Removes key if present; returns whether it was.
  bool erase(const Key& key) {
    Value* found = find(key);
    if (found == nullptr) return false;
    erase_found(found);
    return true;
  }

  // Removes the entry whose value find or try_emplace returned, without looking it up again.
  void erase_found(Value* found) {
    assert(size_ > 0);
    erase_by_backward_shift(
        buckets_, mask_, bucket_holding(buckets_, found), in_use,
        [this](const Bucket& bucket) { return home(key_of(bucket)); }, vacant());
    --size_;
  }

  template <class Visit>
  void for_each(Visit visit) const {
    for (const Bucket& bucket : buckets_) {
      if (in_use(bucket)) visit(key_of(bucket), bucket.value);
    }
  }

 private:
  struct Bucket {
    Key key;
    Value value;
    bool used;
  };

  static bool in_use(const Bucket& bucket) { return bucket.used; }
  static Key key_of(const Bucket& bucket) { return bucket.key; }
  static Bucket filled(const Key& key, const Value& value) { return Bucket{key, value, true}; }
  static Bucket vacant() { return Bucket{Key{}, Value{}, false}; }

  // Grow when more than half full: linear probing's runs lengthen sharply with the load (on a
  // real feed's order ids, 3.1 buckets per lookup at three quarters, 1.5 at one half).
  static constexpr std::size_t kMaxLoadNum = 1;
  static constexpr std::size_t kMaxLoadDen = 2;
  static constexpr std::size_t kMinBuckets = 16;

  // Only a table with buckets has a home: an empty one would shift by 64.
  std::size_t home(const Key& key) const {
    assert(!buckets_.empty());
    return static_cast<std::size_t>(hash_key(key, salt_) >> shift_);
  }

  void grow() {
    const std::size_t count = buckets_.empty() ? kMinBuckets : buckets_.size() * 2;
    std::vector<Bucket> old(count, vacant());
    old.swap(buckets_);
    mask_ = count - 1;
    shift_ = 64;
    for (std::size_t n = count; n > 1; n >>= 1) --shift_;
    for (const Bucket& bucket : old) {
      if (!in_use(bucket)) continue;
      std::size_t i = home(key_of(bucket));
      while (in_use(buckets_[i])) i = (i + 1) & mask_;
      buckets_[i] = bucket;
    }
  }

  std::vector<Bucket> buckets_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::uint64_t salt_;
};

}  // namespace mbo
