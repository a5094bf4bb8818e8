// Own orders: entry with an immediate sweep of the opposite side, resting of "GTC"
// remainders, cancel, and the clock that stamps their fills.
#include <optional>
#include <stdexcept>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

std::pair<std::int64_t, std::vector<FillRow>> MatchingEngineCpp::place_limit(
    char side, std::int64_t price_ticks, std::int32_t size, const std::string& tif) {
  if (size <= 0) throw std::runtime_error("size must be positive");
  if (price_ticks <= 0) throw std::runtime_error("price must be positive");
  const std::int64_t order_id = take_own_id();
  SweepResult swept = sweep(order_id, side, size, price_ticks, /*is_limit=*/true);
  std::int64_t resting_id = -1;
  if (swept.remaining > 0 && tif == "GTC") {
    rest_own_order(order_id, side == kBid ? kBid : kAsk, price_ticks, swept.remaining);
    resting_id = order_id;
  }
  return {resting_id, std::move(swept.fills)};
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
  if (size <= 0) throw std::runtime_error("size must be positive");
  const std::int64_t order_id = take_own_id();
  return sweep(order_id, side, size, /*price_ticks=*/0, /*is_limit=*/false).fills;
}

// Takes quantity level by level from the best opposite price. Each level's share goes through
// trade execution, so the orders queued there, own ones included, are consumed in time
// priority; the taker is credited with the level's aggregate, the quantity the book shows.
MatchingEngineCpp::SweepResult MatchingEngineCpp::sweep(std::int64_t order_id, char side,
                                                        std::int32_t size, std::int64_t price_ticks,
                                                        bool is_limit) {
  const char opposite = side == kBid ? kAsk : kBid;
  const PriceLevels& levels = book_side(opposite).levels;
  SweepResult result{{}, size};
  std::optional<std::int64_t> previous;
  while (result.remaining > 0) {
    // Trade execution changes only the level it trades at, so stepping through the live
    // levels visits the same prices as a list taken before the first trade.
    const std::optional<std::int64_t> next =
        previous ? levels.next_after(*previous) : levels.best();
    if (!next) break;
    const std::int64_t level = *next;
    if (is_limit && (opposite == kAsk ? level > price_ticks : level < price_ticks)) break;

    const Quantity available = level_aggregate(opposite, level);
    const auto take = static_cast<std::int32_t>(std::min<Quantity>(available, result.remaining));
    const Quantity unplaced = on_trade(opposite, level, take, now_ns_);
    // The taker was credited with what the queue could not place, so it leaves the level
    // too; otherwise every later sweep would take the same quantity again.
    if (unplaced > 0) level_reduce(opposite, level, unplaced);

    result.fills.push_back(FillRow{order_id, side, level, take, now_ns_});
    position_ = side == kBid ? add_saturated(position_, take) : sub_saturated(position_, take);
    result.remaining -= take;
    previous = level;
  }
  return result;
}

void MatchingEngineCpp::rest_own_order(std::int64_t order_id, char side, std::int64_t price_ticks,
                                       std::int32_t size) {
  add_resting(/*is_own=*/true, RestingOrder{order_id, side, price_ticks, size});
}

bool MatchingEngineCpp::cancel(std::int64_t order_id) {
  EntryIndex* found = own_orders_.find(order_id, order_id_of());
  if (found == nullptr) return false;
  const EntryIndex holder = *found;
  const RestingOrder order = entries_[holder].order;
  own_orders_.erase_found(found);  // own_orders_ has not changed since the lookup
  unindex_own(order, holder);
  level_reduce(order.side, order.price_ticks, order.size);
  queue_remove(order.side, order.price_ticks, /*is_own=*/true, order_id, holder);
  return true;
}

std::optional<std::pair<std::int64_t, std::vector<FillRow>>> MatchingEngineCpp::amend(
    std::int64_t order_id, std::int64_t price_ticks, std::int32_t size) {
  if (size <= 0) throw std::runtime_error("size must be positive");
  if (price_ticks <= 0) throw std::runtime_error("price must be positive");
  EntryIndex* found = own_orders_.find(order_id, order_id_of());
  if (found == nullptr) return std::nullopt;
  RestingOrder& order = entries_[*found].order;
  if (amend_keeps_place(order, price_ticks, size)) {
    level_reduce(order.side, order.price_ticks, order.size - size);
    order.size = size;
    return std::make_pair(order_id, std::vector<FillRow>{});
  }
  const char side = order.side;
  cancel(order_id);
  SweepResult swept = sweep(order_id, side, size, price_ticks, /*is_limit=*/true);
  std::int64_t resting_id = -1;
  if (swept.remaining > 0) {
    rest_own_order(order_id, side, price_ticks, swept.remaining);
    resting_id = order_id;
  }
  return std::make_pair(resting_id, std::move(swept.fills));
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
  if (ts_ns < now_ns_) throw std::runtime_error("cannot move engine time backwards");
  now_ns_ = ts_ns;
}

}  // namespace mbo
