// The price levels and price queues of one side of the book. A level is the aggregate
// quantity at a price, walked best first; a queue is the time priority of the orders resting at
// a price. Prices near where levels appear live in a ladder, a window of consecutive prices with
// a slot each (its aggregate and its queue) and bitmaps of the slots that hold a level or a
// queue, so that a level or queue is found, created or erased without hashing or allocation, and
// the best or next level is a few bit scans away. Prices outside the window live in ordered
// maps, so memory stays bounded by the levels and queues however far apart a feed scatters its
// prices. Prices are any int64, aggregates positive.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/entry_pool.hpp"

namespace mbo {

// Time priority at one price: a doubly linked list through the entry pool, so an entry leaves
// from anywhere in constant time. The front is the earliest arrival.
struct PriceQueue {
  EntryIndex front = kNoEntry;
  EntryIndex back = kNoEntry;
  bool empty() const { return front == kNoEntry; }
};

// Not thread-safe. Move-only: it owns its window.
class PriceLevels {
 public:
  // higher_first: the best level is the highest price (bids), else the lowest (asks).
  explicit PriceLevels(bool higher_first) : higher_first_(higher_first) {}

  std::size_t size() const { return window_count_ + far_.size(); }
  bool empty() const { return size() == 0; }

  // The aggregate at price, or nullptr if there is no level there. The pointer is valid until
  // the next insert or erase.
  std::int64_t* find(std::int64_t price) {
    if (in_window(price)) {
      const std::uint64_t slot = slot_of(price);
      return occupied(slot) ? &window_->slots[slot].aggregate : nullptr;
    }
    return find_far(price);
  }
  const std::int64_t* find(std::int64_t price) const {
    return const_cast<PriceLevels*>(this)->find(price);
  }

  // Creates the level at price, which has none. Throws std::bad_alloc with nothing changed.
  [[gnu::noinline]] void insert(std::int64_t price, std::int64_t aggregate);

  // Erases the level at price, which has one. Never allocates or throws.
  [[gnu::noinline]] void erase(std::int64_t price);

  // The best price with a level; none when the side is empty. Kept up to date by insert and
  // erase, since a replay that marks every row asks for it after each.
  std::optional<std::int64_t> best() const { return best_; }

  // The best price with a level that is strictly worse than price (which need not have one).
  std::optional<std::int64_t> next_after(std::int64_t price) const;

  // Visits every level as (price, aggregate), in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::uint64_t offset = lowest_offset_from(0); offset != kNone;
         offset = offset + 1 < kWindow ? lowest_offset_from(offset + 1) : kNone) {
      visit(price_at(offset), window_->slots[slot_at(offset)].aggregate);
    }
    for (const auto& [price, aggregate] : far_) visit(price, aggregate);
  }

  // Queues. A queue exists from its creation until it is erased, empty or not; the engine
  // keeps one only while it holds entries. Its address is valid until the next creation or
  // erasure of a queue or insertion of a level on this side (either may move the window).

  // The queue at price, or nullptr if there is none.
  PriceQueue* find_queue(std::int64_t price) {
    if (in_window(price)) {
      const std::uint64_t slot = slot_of(price);
      return queued(slot) ? &window_->slots[slot].queue : nullptr;
    }
    return find_far_queue(price);
  }
  const PriceQueue* find_queue(std::int64_t price) const {
    return const_cast<PriceLevels*>(this)->find_queue(price);
  }

  // The queue at price, created empty if there is none. Throws std::bad_alloc with nothing
  // changed.
  PriceQueue& queue_at(std::int64_t price) {
    if (in_window(price)) {
      const std::uint64_t slot = slot_of(price);
      if (!queued(slot)) open_queue(slot);
      return window_->slots[slot].queue;
    }
    return queue_outside_window(price);
  }

  // Erases the queue at price, which exists. Never allocates or throws.
  void erase_queue(std::int64_t price) {
    if (in_window(price)) {
      close_queue(slot_of(price));
    } else {
      erase_far_queue(price);
    }
  }

  std::size_t queue_count() const { return window_queues_ + far_queues_.size(); }

  // Visits every queue as (price, queue), in no particular order.
  template <class Visit>
  void for_each_queue(Visit visit) const {
    if (window_ != nullptr) {
      for_each_queued_slot([&](std::int64_t price, std::uint64_t slot) {
        visit(price, window_->slots[slot].queue);
      });
    }
    for (const auto& [price, queue] : far_queues_) visit(price, queue);
  }

  // Throws std::logic_error if the bitmaps, the counts or the split between window and maps
  // disagree. For the engine's self-check only.
  void verify() const;

 private:
  // A fuzz build shrinks the window (MATCHING_ENGINE_SMALL_LADDER) so that short inputs move it
  // often; the rules are the same.
#ifdef MATCHING_ENGINE_SMALL_LADDER
  static constexpr unsigned kWindowBits = 12;
  static constexpr std::size_t kMinVotesToMove = 2;
#else
  static constexpr unsigned kWindowBits = 16;
  // The window moves after at least this many levels were created outside it near one another
  // (and at least as many as it holds, so that moving it costs a bounded amount per creation).
  static constexpr std::size_t kMinVotesToMove = 64;
#endif
  static constexpr std::uint64_t kWindow = std::uint64_t{1} << kWindowBits;
  static constexpr std::uint64_t kMask = kWindow - 1;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // Levels created within this distance of the leading candidate count as votes for it.
  static constexpr std::uint64_t kVoteRadius = kWindow / 4;
  static constexpr std::int64_t kHighestBase =
      std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(kMask);

  // A ring over kWindow prices: price p of the window is kept at slot p mod kWindow, so that
  // moving the window leaves every level and queue that stays inside it where it is. A slot's
  // aggregate is meaningful only while its bit of occupied_words is set, its queue only while
  // its bit of queued_words is. Level bitmaps: bit s of occupied_words marks slot s; bit w of
  // nonempty_words marks a nonzero word w; bit g of nonempty_groups marks a nonzero word g of
  // nonempty_words. Queues need no summary: only a move of the window walks them all.
  struct Slot {
    std::int64_t aggregate;
    // Beside the aggregate, so that an event at a price touches one cache line. A union, so
    // that a new window leaves its slots unwritten: only the pages of prices in use are ever
    // touched. The queue is constructed when the slot opens one.
    union {
      PriceQueue queue;
    };
    Slot() {}  // NOLINT: leaves both members uninitialised on purpose
  };
  struct Window {
    std::uint64_t occupied_words[kWindow / 64] = {};
    std::uint64_t nonempty_words[kWindow / 64 / 64] = {};
    std::uint64_t nonempty_groups = 0;
    std::uint64_t queued_words[kWindow / 64] = {};
    Slot slots[kWindow];  // left uninitialised: only read behind a set bit
  };
  static_assert(kWindow / 64 / 64 <= 64, "one word of groups");

  // The window holds the prices [base_, base_ + kWindow); base_ <= kHighestBase, so that the
  // unsigned difference below is below kWindow exactly for those prices.
  bool in_window(std::int64_t price) const {
    return window_ != nullptr &&
           static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_) < kWindow;
  }
  static std::uint64_t slot_of(std::int64_t price) {
    return static_cast<std::uint64_t>(price) & kMask;
  }
  std::uint64_t slot_at(std::uint64_t offset) const { return (slot_of(base_) + offset) & kMask; }
  std::uint64_t offset_of_slot(std::uint64_t slot) const { return (slot - slot_of(base_)) & kMask; }
  std::int64_t price_at(std::uint64_t offset) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) + offset);
  }

  bool occupied(std::uint64_t slot) const {
    return (window_->occupied_words[slot >> 6] >> (slot & 63) & 1) != 0;
  }
  bool queued(std::uint64_t slot) const {
    return (window_->queued_words[slot >> 6] >> (slot & 63) & 1) != 0;
  }
  void open_queue(std::uint64_t slot) {
    window_->queued_words[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    std::construct_at(&window_->slots[slot].queue);
    ++window_queues_;
  }
  void close_queue(std::uint64_t slot) {
    window_->queued_words[slot >> 6] &= ~(std::uint64_t{1} << (slot & 63));
    --window_queues_;
  }
  bool window_empty() const { return window_count_ == 0 && window_queues_ == 0; }
  // Visits (price, slot) of every slot of the window that holds a queue. Each bitmap word is
  // read once before its slots are visited, so a visit may close its own slot's queue.
  template <class Visit>
  void for_each_queued_slot(Visit visit) const {
    for (std::uint64_t word = 0; word < kWindow / 64; ++word) {
      for (std::uint64_t bits = window_->queued_words[word]; bits != 0; bits &= bits - 1) {
        const std::uint64_t slot = word << 6 | static_cast<std::uint64_t>(std::countr_zero(bits));
        visit(price_at(offset_of_slot(slot)), slot);
      }
    }
  }
  // The paths outside the window, out of line: their map code would otherwise make every
  // lookup in the window save and restore registers it never needs.
  [[gnu::noinline]] std::int64_t* find_far(std::int64_t price);
  [[gnu::noinline]] PriceQueue* find_far_queue(std::int64_t price);
  [[gnu::noinline]] void erase_far_queue(std::int64_t price);
  [[gnu::noinline]] PriceQueue& queue_outside_window(std::int64_t price);
  void set(std::uint64_t slot);
  void clear(std::uint64_t slot);
  std::uint64_t highest_slot_below(std::uint64_t end) const;
  std::uint64_t lowest_slot_from(std::uint64_t begin) const;
  std::uint64_t highest_offset_below(std::uint64_t end) const;
  std::optional<std::int64_t> find_best() const;
  std::uint64_t lowest_offset_from(std::uint64_t begin) const;

  void insert_level(std::int64_t price, std::int64_t aggregate);
  void place(std::int64_t price, std::int64_t aggregate);
  bool vote_to_move(std::int64_t price);
  void move_window(std::int64_t centre);
  void move_out_of_window(std::int64_t new_base);
  void move_into_window();

  bool higher_first_;
  std::unique_ptr<Window> window_;  // allocated with the first level or queue
  std::int64_t base_ = 0;
  std::size_t window_count_ = 0;                   // levels in the window
  std::size_t window_queues_ = 0;                  // queues in the window
  std::map<std::int64_t, std::int64_t> far_;       // levels outside the window
  std::map<std::int64_t, PriceQueue> far_queues_;  // queues outside the window
  std::optional<std::int64_t> best_;
  std::int64_t candidate_ = 0;  // where levels outside the window cluster
  std::size_t votes_ = 0;
};

}  // namespace mbo
