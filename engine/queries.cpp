// Read-only views: top and depth of the aggregate book, and the resting own orders with the
// quantity queued ahead of each.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

std::pair<std::int64_t, std::int64_t> MatchingEngineCpp::book_top() const {
  return {bids_.levels.best().value_or(-1), asks_.levels.best().value_or(-1)};
}

std::pair<std::int64_t, std::int64_t> MatchingEngineCpp::market_top() const {
  return {market_best(kBid), market_best(kAsk)};
}

// The best price of a side whose level holds more than the own orders resting at it; -1 when
// no level does. Own orders are few, so the walk rarely passes more than a level or two.
std::int64_t MatchingEngineCpp::market_best(char side) const {
  const PriceLevels& levels = book_side(side).levels;
  const OwnLevels& own = side == kBid ? own_bids_ : own_asks_;
  for (std::optional<std::int64_t> price = levels.best(); price;
       price = levels.next_after(*price)) {
    const auto at = own.empty() ? own.end() : own.find(*price);
    if (at == own.end()) return *price;
    Quantity own_lots = 0;
    at->second.for_each([this, &own_lots](EntryIndex entry) {
      own_lots = add_saturated(own_lots, entries_[entry].order.size);
    });
    if (*levels.find(*price) > own_lots) return *price;
  }
  return -1;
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

void MatchingEngineCpp::market_top_levels(std::size_t n, std::vector<DepthEntry>& bids,
                                          std::vector<DepthEntry>& asks) const {
  const auto walk = [this, n](const PriceLevels& levels, const OwnLevels& own,
                              std::vector<DepthEntry>& out) {
    out.clear();
    for (std::optional<std::int64_t> price = levels.best(); price && out.size() < n;
         price = levels.next_after(*price)) {
      Quantity market = *levels.find(*price);
      if (!own.empty()) {
        const auto found = own.find(*price);
        if (found != own.end()) {
          found->second.for_each([this, &market](EntryIndex entry) {
            market = sub_saturated(market, entries_[entry].order.size);
          });
        }
      }
      if (market > 0) out.emplace_back(*price, market);
    }
  };
  walk(bids_.levels, own_bids_, bids);
  walk(asks_.levels, own_asks_, asks);
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() const {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_orders_.size());
  // One walk per queue that holds own orders, summing what stands in front as it goes.
  for (const OwnLevels* levels : {&own_bids_, &own_asks_}) {
    for (const auto& [price_ticks, own_level] : *levels) append_own_rows(own_level, rows);
  }
  if (rows.size() != own_orders_.size()) throw std::runtime_error("own order not found in queue");
  // Own ids grow with every placement, so ascending ids are placement order.
  std::sort(rows.begin(), rows.end(), [](const OwnOrderRow& a, const OwnOrderRow& b) {
    return std::get<0>(a) < std::get<0>(b);
  });
  return rows;
}

// The rows of the own orders of one queue, each with the remaining quantity of every entry in
// front of it; an entry whose order is gone counts nothing. The queue is walked once: an entry
// that is own is the level's next order (both run in queue order).
void MatchingEngineCpp::append_own_rows(const OwnLevel& own_level,
                                        std::vector<OwnOrderRow>& rows) const {
  const RestingOrder& first = entries_[own_level.front()].order;
  const PriceQueue* queue = find_queue(first.side, first.price_ticks);
  Quantity ahead = 0;
  std::size_t found = 0;
  for (EntryIndex index = queue == nullptr ? kNoEntry : queue->front;
       index != kNoEntry && found < own_level.size(); index = entries_[index].next) {
    const QueueEntry& entry = entries_[index];
    if (entry.is_own) {
      const RestingOrder& order = entry.order;
      rows.emplace_back(order.order_id, order.side, order.price_ticks, order.size, ahead);
      ++found;
    }
    const EntryIndex holder =
        entry.holds_order ? index : find_holder(entry.is_own, entry.order.order_id);
    if (holder != kNoEntry) ahead = add_saturated(ahead, entries_[holder].order.size);
  }
  if (found != own_level.size()) throw std::runtime_error("own order not found in queue");
}

}  // namespace mbo
