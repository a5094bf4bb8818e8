// Read-only views: top and depth of the aggregate book, and the resting own orders with the
// quantity queued ahead of each.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

std::pair<std::int64_t, std::int64_t> MatchingEngineCpp::book_top() const {
  return {bids_.levels.best().value_or(-1), asks_.levels.best().value_or(-1)};
}

BookDepth MatchingEngineCpp::book_depth(std::int32_t n) const {
  if (n < 0) throw std::length_error("vector too long");
  const auto wanted = static_cast<std::size_t>(n);
  BookDepth depth;
  for (const auto& [levels, out] :
       {std::pair{&bids_.levels, &depth.first}, std::pair{&asks_.levels, &depth.second}}) {
    // Reserve only what a side can return, so a huge n on a small book costs nothing.
    out->reserve(std::min(wanted, levels->size()));
    for (std::optional<std::int64_t> price = levels->best(); price && out->size() < wanted;
         price = levels->next_after(*price)) {
      out->emplace_back(*price, *levels->find(*price));
    }
  }
  return depth;
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() const {
  // Own ids grow with every placement, so ascending ids are placement order.
  std::vector<std::int64_t> ids;
  ids.reserve(own_orders_.size());
  own_orders_.for_each([&ids](std::int64_t order_id, EntryIndex) { ids.push_back(order_id); });
  std::sort(ids.begin(), ids.end());

  std::vector<OwnOrderRow> rows;
  rows.reserve(ids.size());
  for (const std::int64_t order_id : ids) {
    const EntryIndex* holder = own_orders_.find(order_id);
    if (holder == nullptr) throw std::out_of_range("invalid unordered_map<K, T> key");
    const RestingOrder& order = entries_[*holder].order;
    rows.emplace_back(order.order_id, order.side, order.price_ticks, order.size,
                      queue_ahead(order.side, order.price_ticks, order_id));
  }
  return rows;
}

// Remaining quantity of every entry in front of the own order; an entry whose order is gone
// counts nothing.
Quantity MatchingEngineCpp::queue_ahead(char side, std::int64_t price_ticks,
                                        std::int64_t order_id) const {
  const PriceQueue* queue = find_queue(side, price_ticks);
  Quantity ahead = 0;
  for (EntryIndex index = queue == nullptr ? kNoEntry : queue->front; index != kNoEntry;
       index = entries_[index].next) {
    const QueueEntry& entry = entries_[index];
    if (entry.is_own && entry.order.order_id == order_id) return ahead;
    const EntryIndex holder =
        entry.holds_order ? index : find_holder(entry.is_own, entry.order.order_id);
    if (holder != kNoEntry) ahead = add_saturated(ahead, entries_[holder].order.size);
  }
  throw std::runtime_error("own order not found in queue");
}

}  // namespace mbo
