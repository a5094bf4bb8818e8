// The book primitives that every feed event runs, defined inline for the engine's sources that
// handle events: a handler's common path then compiles into one straight run, without the calls,
// register saves and restores that cost as much as the work itself. Their rare paths (a level
// created or erased, a price outside the ladder's window, a new chunk of entries) stay out of
// line. For the engine's own sources only.
#pragma once

#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

// Creating a level may move the side's window, which moves its queues: no queue reference of
// the side survives a call that may create (callers take them afresh after it).
inline void MatchingEngineCpp::level_add(char side, std::int64_t price_ticks, Quantity qty) {
  PriceLevels& levels = book_side(side).levels;
  Quantity* aggregate = levels.find(price_ticks);
  if (aggregate != nullptr) {
    *aggregate = add_saturated(*aggregate, qty);
    if (*aggregate <= 0) levels.erase(price_ticks);
    return;
  }
  // An absent level is created at 0 and erased again unless the quantity is positive.
  if (qty > 0) levels.insert(price_ticks, qty);
}

inline void MatchingEngineCpp::level_reduce(char side, std::int64_t price_ticks, Quantity qty) {
  PriceLevels& levels = book_side(side).levels;
  Quantity* aggregate = levels.find(price_ticks);
  if (aggregate == nullptr) return;
  *aggregate = sub_saturated(*aggregate, qty);
  if (*aggregate <= 0) levels.erase(price_ticks);
}

// The level at (side, price) less removed, then plus added, exactly as level_reduce and then
// level_add would leave it, but changed in place: a level that the two would erase and create
// again costs no allocation, so this never throws. No level there: nothing (level_add would
// create one only for a positive added, which the caller has done with open_level).
inline void MatchingEngineCpp::level_replace(char side, std::int64_t price_ticks, Quantity removed,
                                             Quantity added) {
  PriceLevels& levels = book_side(side).levels;
  Quantity* aggregate = levels.find(price_ticks);
  if (aggregate == nullptr) return;
  const Quantity reduced = sub_saturated(*aggregate, removed);
  const Quantity result = reduced <= 0 ? added : add_saturated(reduced, added);
  if (result <= 0) {
    levels.erase(price_ticks);
  } else {
    *aggregate = result;
  }
}

// The reference is valid until the next creation or erasure of a queue or insertion of a level
// on the same side.
inline PriceQueue& MatchingEngineCpp::queue_at(char side, std::int64_t price_ticks) {
  if (side == kBid || side == kAsk) return book_side(side).levels.queue_at(price_ticks);
  return odd_queue_at(side, price_ticks);
}

inline PriceQueue* MatchingEngineCpp::find_queue(char side, std::int64_t price_ticks) {
  if (side == kBid || side == kAsk) return book_side(side).levels.find_queue(price_ticks);
  return find_odd_queue(side, price_ticks);
}

inline EntryIndex MatchingEngineCpp::new_entry(bool is_own, const RestingOrder& order) {
  const EntryIndex index = entries_.allocate();
  entries_[index] = QueueEntry{is_own, /*holds_order=*/true, kNoEntry, kNoEntry, kNoEntry, order};
  return index;
}

inline void MatchingEngineCpp::push_back(PriceQueue& queue, EntryIndex index) {
  QueueEntry& entry = entries_[index];
  entry.prev = queue.back;
  entry.next = kNoEntry;
  if (queue.back == kNoEntry) {
    queue.front = index;
  } else {
    entries_[queue.back].next = index;
  }
  queue.back = index;
}

inline void MatchingEngineCpp::push_front(PriceQueue& queue, EntryIndex index) {
  QueueEntry& entry = entries_[index];
  entry.prev = kNoEntry;
  entry.next = queue.front;
  if (queue.front == kNoEntry) {
    queue.back = index;
  } else {
    entries_[queue.front].prev = index;
  }
  queue.front = index;
}

inline void MatchingEngineCpp::unlink(PriceQueue& queue, EntryIndex index) {
  const QueueEntry& entry = entries_[index];
  if (entry.prev == kNoEntry) {
    queue.front = entry.next;
  } else {
    entries_[entry.prev].next = entry.next;
  }
  if (entry.next == kNoEntry) {
    queue.back = entry.prev;
  } else {
    entries_[entry.next].prev = entry.prev;
  }
}

}  // namespace mbo
