// Trade execution: a traded quantity consumes one price queue strictly in time priority.
// The only place where resting own orders are filled.
#include <algorithm>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

Quantity MatchingEngineCpp::on_trade(char side, std::int64_t price_ticks, Quantity qty,
                                     std::int64_t ts_ns) {
  PriceQueue* queue = find_queue(side, price_ticks);
  if (queue == nullptr) return std::max<Quantity>(qty, 0);

  // The queue keeps its address through the loop: only this price's slot is touched, and a
  // slot is not erased while its queue holds entries.
  while (qty > 0 && !queue->empty()) {
    const EntryIndex front = queue->front;
    const QueueEntry& entry = entries_[front];
    const EntryIndex holder =
        entry.holds_order ? front : find_holder(entry.is_own, entry.order.order_id);

    // An entry whose order is gone costs no quantity.
    if (holder == kNoEntry) {
      if (!entry.is_own) remove_alias(front);
      unlink(*queue, front);
      entries_.release(front);
      continue;
    }

    // The order is served whatever its own side and price: a feed that re-added the id
    // elsewhere still had it queued here.
    RestingOrder& order = entries_[holder].order;
    const Quantity take = std::min(qty, order.size);
    // What can allocate comes before this entry changes (the alias below, the fill log), so a
    // failed allocation leaves the entries served so far served and this one untouched.
    if (holder != front && take == order.size) {
      market_aliases_.reserve(market_aliases_.size() + 1);
    }
    if (entry.is_own) {
      // Own orders rest with a positive 32-bit size and only shrink, so take fits.
      fills_.push_back(FillRow{order.order_id, side == kBid ? kBid : kAsk, price_ticks,
                               static_cast<std::int32_t>(take), ts_ns});
      position_ = side == kBid ? add_saturated(position_, take) : sub_saturated(position_, take);
    }
    order.size -= take;
    level_reduce(side, price_ticks, take);

    if (order.size == 0) {
      // Served through an entry that held no order, the holder stays behind as one.
      if (holder != front) {
        add_alias(holder);
        remove_alias(front);
      }
      if (entry.is_own) unindex_own(order, holder);
      (entry.is_own ? own_orders_ : orders_).erase(entry.order.order_id, order_id_of());
      unlink(*queue, front);
      entries_.release(front);
    }
    qty = sub_saturated(qty, take);
  }

  const Quantity unplaced = std::max<Quantity>(qty, 0);
  if (queue->empty()) drop_queue_if_vacant(side, price_ticks);
  return unplaced;
}

}  // namespace mbo
