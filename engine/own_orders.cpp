// Own orders: entry with an immediate sweep of the opposite side, resting of "GTC"
// remainders, cancel, and the clock that stamps their fills.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

// All or nothing: what the sweep will take is known before it starts (it changes only the
// levels it takes from), so every allocation comes first. A "GTC" remainder is rested before
// the sweep: the sweep takes only from the other side, which the remainder does not touch.
std::pair<std::int64_t, std::vector<FillRow>> MatchingEngineCpp::place_limit(
    char side, std::int64_t price_ticks, std::int32_t size, const std::string& tif) {
  if (size <= 0) throw std::runtime_error("size must be positive");
  if (price_ticks <= 0) throw std::runtime_error("price must be positive");
  const SweepPlan plan = plan_sweep(side, size, price_ticks, /*is_limit=*/true);
  SweepResult swept = prepare_sweep(plan, size);
  const std::int64_t order_id = next_own_id_;
  const bool rests = plan.remaining > 0 && tif == "GTC";
  if (rests) rest_own_order(order_id, side == kBid ? kBid : kAsk, price_ticks, plan.remaining);
  take_own_id();
  try {
    run_sweep(swept, order_id, side, plan);
  } catch (...) {
    // Only a feed that added an id twice makes a sweep allocate (engine/trade_execution.cpp);
    // what it took before the failure stays taken, but nothing rests under an id the caller
    // never got.
    if (rests) cancel(order_id);
    throw;
  }
  return {rests ? order_id : -1, std::move(swept.fills)};
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
  if (size <= 0) throw std::runtime_error("size must be positive");
  const SweepPlan plan = plan_sweep(side, size, /*price_ticks=*/0, /*is_limit=*/false);
  SweepResult swept = prepare_sweep(plan, size);
  run_sweep(swept, take_own_id(), side, plan);
  return std::move(swept.fills);
}

// What a sweep will do, found without changing anything: the levels it takes from, the own
// orders resting there (each can give one maker fill) and the quantity it leaves. It takes
// level by level from the best opposite price, each level's aggregate or what is left.
MatchingEngineCpp::SweepPlan MatchingEngineCpp::plan_sweep(char side, std::int32_t size,
                                                           std::int64_t price_ticks,
                                                           bool is_limit) const {
  const char opposite = side == kBid ? kAsk : kBid;
  const PriceLevels& levels = book_side(opposite).levels;
  const OwnLevels& own = opposite == kBid ? own_bids_ : own_asks_;
  SweepPlan plan{0, 0, size};
  for (std::optional<std::int64_t> level = levels.best(); level && plan.remaining > 0;
       level = levels.next_after(*level)) {
    if (is_limit && (opposite == kAsk ? *level > price_ticks : *level < price_ticks)) break;
    const Quantity available = *levels.find(*level);
    plan.remaining -= static_cast<std::int32_t>(std::min<Quantity>(available, plan.remaining));
    ++plan.levels;
    if (const auto own_level = own.find(*level); own_level != own.end()) {
      plan.own_orders += own_level->second.size();
    }
  }
  return plan;
}

// Room for every fill the planned sweep can make: its taker fills, one per level, and the maker
// fills of the own orders it passes, in the fill log (grown geometrically, as push_back would).
// Throws std::bad_alloc with nothing changed.
MatchingEngineCpp::SweepResult MatchingEngineCpp::prepare_sweep(const SweepPlan& plan,
                                                                std::int32_t size) {
  SweepResult result{{}, size};
  result.fills.reserve(plan.levels);
  const std::size_t needed = fills_.size() + plan.own_orders;
  if (needed > fills_.capacity()) fills_.reserve(std::max(needed, 2 * fills_.capacity()));
  return result;
}

// Takes quantity level by level from the best opposite price, as planned. Each level's share
// goes through trade execution, so the orders queued there, own ones included, are consumed in
// time priority; the taker is credited with the level's aggregate, the quantity the book shows.
// Allocates nothing that prepare_sweep did not reserve, unless a feed added an id twice.
void MatchingEngineCpp::run_sweep(SweepResult& result, std::int64_t order_id, char side,
                                  const SweepPlan& plan) {
  const char opposite = side == kBid ? kAsk : kBid;
  const PriceLevels& levels = book_side(opposite).levels;
  std::optional<std::int64_t> previous;
  for (std::size_t taken = 0; taken < plan.levels; ++taken) {
    // Trade execution changes only the level it trades at, so stepping through the live
    // levels visits the same prices as the plan did.
    const std::optional<std::int64_t> next =
        previous ? levels.next_after(*previous) : levels.best();
    if (!next) break;  // never, as planned; a guard, not a branch the sweep takes
    const std::int64_t level = *next;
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
  // As a new order under the same id: the sweep's room is reserved first, and the remainder
  // rests before the sweep, which takes only from the other side.
  const char side = order.side;
  const SweepPlan plan = plan_sweep(side, size, price_ticks, /*is_limit=*/true);
  SweepResult swept = prepare_sweep(plan, size);
  cancel(order_id);
  const bool rests = plan.remaining > 0;
  if (rests) rest_own_order(order_id, side, price_ticks, plan.remaining);
  run_sweep(swept, order_id, side, plan);
  return std::make_pair(rests ? order_id : std::int64_t{-1}, std::move(swept.fills));
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
  if (ts_ns < now_ns_) throw std::runtime_error("cannot move engine time backwards");
  now_ns_ = ts_ns;
}

}  // namespace mbo
