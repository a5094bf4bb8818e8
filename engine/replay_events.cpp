// The feed events that real market-by-order feeds carry beyond add, cancel, modify and trade:
// the execution of a named resting order, the clear of the whole book, and the add of quantity
// that rested at its price before the feed showed it. They reach the engine only through
// apply_replay_event.
#include <algorithm>
#include <iterator>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

// Allocates (if at all) before anything changes: a price level that the append could not grow
// into is erased again, so that no price is left indexed without an own order.
void MatchingEngineCpp::index_own(const RestingOrder& order, EntryIndex entry) {
  OwnLevels& levels = own_levels(order.side);
  const auto [level, inserted] = levels.try_emplace(order.price_ticks);
  try {
    level->second.push_back(order.order_id, entry);
  } catch (...) {
    if (inserted) levels.erase(level);
    throw;
  }
}

void MatchingEngineCpp::unindex_own(const RestingOrder& order, EntryIndex) {
  OwnLevels& levels = own_levels(order.side);
  const auto level = levels.find(order.price_ticks);
  if (level == levels.end()) return;
  level->second.erase(order.order_id);
  if (level->second.empty()) levels.erase(level);
}

// An execution changes no market order: the feed's own cancel or modify of the executed order
// follows and carries the book change. What it does decide is which own orders the traded
// quantity passed on its way to that order, in price-time priority: own orders at a strictly
// better price first (the market traded through them), best first; then own orders queued
// ahead of the executed order at its price, front first.
void MatchingEngineCpp::on_execution(char side, std::int64_t price_ticks, Quantity qty,
                                     std::int64_t order_id, std::int64_t ts_ns) {
  const char own_side = side == kBid ? kBid : kAsk;
  if (qty <= 0 || own_levels(own_side).empty()) return;
  qty = fill_own_levels_better_than(own_side, price_ticks, qty, ts_ns);
  if (qty <= 0) return;
  fill_own_ahead_of(side, price_ticks, order_id, qty, ts_ns);
}

// Fills own orders on own_side at prices strictly better than price_ticks, best price first and
// each price front first, until qty is used up; returns what is left. Each fill looks up the
// front afresh: a filled order leaves the index (and its price, once empty), so each step costs
// O(1) and n orders O(n), however many share a price.
Quantity MatchingEngineCpp::fill_own_levels_better_than(char own_side, std::int64_t price_ticks,
                                                        Quantity qty, std::int64_t ts_ns) {
  OwnLevels& levels = own_levels(own_side);
  while (qty > 0 && !levels.empty()) {
    const auto best = own_side == kBid ? std::prev(levels.end()) : levels.begin();
    const bool better = own_side == kBid ? best->first > price_ticks : best->first < price_ticks;
    if (!better) break;
    qty = fill_own(best->second.front(), qty, ts_ns);
  }
  return qty;
}

// A maker fill of one resting own order at its own price, taken off its level; a fully filled
// order leaves its queue. Returns the quantity left for the next order.
Quantity MatchingEngineCpp::fill_own(EntryIndex holder, Quantity qty, std::int64_t ts_ns) {
  RestingOrder& order = entries_[holder].order;
  const Quantity take = std::min(qty, order.size);
  // Own orders rest with a positive 32-bit size and only shrink, so take fits. The fill is
  // logged first: if the log cannot grow, nothing has changed.
  fills_.push_back(FillRow{order.order_id, order.side, order.price_ticks,
                           static_cast<std::int32_t>(take), ts_ns});
  position_ = order.side == kBid ? add_saturated(position_, take) : sub_saturated(position_, take);
  order.size -= take;
  level_reduce(order.side, order.price_ticks, take);
  if (order.size == 0) {
    const RestingOrder filled = order;
    unindex_own(filled, holder);
    own_orders_.erase(filled.order_id, order_id_of());
    queue_remove(filled.side, filled.price_ticks, /*is_own=*/true, filled.order_id, holder);
  }
  return qty - take;
}

// Fills the own entries in front of the market order order_id in the queue at (side, price),
// front first, until qty is used up. An order that does not rest there (older than the replay,
// or an id the feed reused elsewhere) counts as ahead of every own order at that price, so none
// is filled; so does id 0, which feeds give executions of hidden quantity, even when a
// malformed feed added an order under it. The order's place is its entry that holds it (its
// latest add or move); the walk stops there or when qty runs out, and it is made only where
// own orders rest at that price.
void MatchingEngineCpp::fill_own_ahead_of(char side, std::int64_t price_ticks,
                                          std::int64_t order_id, Quantity qty,
                                          std::int64_t ts_ns) {
  if (side != kBid && side != kAsk) return;  // other side bytes never share a queue with ours
  if (order_id == kHiddenOrderId) return;
  if (!own_levels(side).contains(price_ticks)) return;
  const EntryIndex* found = orders_.find(order_id, order_id_of());
  if (found == nullptr) return;
  const EntryIndex executed = *found;
  const RestingOrder& order = entries_[executed].order;
  if (order.side != side || order.price_ticks != price_ticks) return;

  // Filling removes only own entries, never the executed order, so the queue stays and the
  // next link is read before each fill.
  const PriceQueue* queue = find_queue(side, price_ticks);
  for (EntryIndex index = queue == nullptr ? kNoEntry : queue->front;
       qty > 0 && index != kNoEntry && index != executed;) {
    const EntryIndex next = entries_[index].next;
    if (entries_[index].is_own) qty = fill_own(index, qty, ts_ns);
    index = next;
  }
}

// Every market order and its quantity leave the book; every resting own order is cancelled and
// remembered for pop_cleared. Fills, the position, the clock and own ids are kept.
void MatchingEngineCpp::on_clear() {
  std::vector<std::int64_t> cancelled;
  cancelled.reserve(own_orders_.size());
  own_orders_.for_each(
      [&](EntryIndex entry) { cancelled.push_back(entries_[entry].order.order_id); });
  std::sort(cancelled.begin(), cancelled.end());
  cleared_.reserve(cleared_.size() + cancelled.size());

  bids_ = BookSide{PriceLevels(/*higher_first=*/true)};
  asks_ = BookSide{PriceLevels(/*higher_first=*/false)};
  orders_ = OrderIndex{};
  own_orders_ = OrderIndex{};
  odd_queues_.clear();
  entries_ = EntryPool<QueueEntry>{};
  market_aliases_ = FlatHashMap<AliasChain, AliasKey>{};
  own_bids_.clear();
  own_asks_.clear();
  cleared_.insert(cleared_.end(), cancelled.begin(), cancelled.end());
}

// An add that stands ahead of every order at its price, own orders included: the quantity was
// resting there before the feed showed it, so it is older than anything queued since. Own
// orders behind it have that much more queued ahead of them. Filed as an ordinary add, then
// moved to the front. An id that already rests, or still has entries in that queue, is added
// at the back as by 'A': its entries stay in queue order, which their alias chain relies on.
void MatchingEngineCpp::on_front_add(std::int64_t order_id, char side, std::int64_t price_ticks,
                                     std::int32_t size) {
  const bool known = find_holder(/*is_own=*/false, order_id) != kNoEntry ||
                     market_aliases_.find(AliasKey{order_id, QueueKey{side, price_ticks}}) !=
                         nullptr;
  add_resting(/*is_own=*/false, RestingOrder{order_id, side, price_ticks, size});
  if (known) return;
  const EntryIndex entry = find_holder(/*is_own=*/false, order_id);
  PriceQueue& queue = queue_at(side, price_ticks);  // exists: the add just filed into it
  if (queue.front == entry) return;
  unlink(queue, entry);
  push_front(queue, entry);
}

std::vector<std::int64_t> MatchingEngineCpp::pop_cleared() {
  std::vector<std::int64_t> cleared;
  cleared.swap(cleared_);
  return cleared;
}

}  // namespace mbo
