// Market-by-order events: adds, cancels and modifies of other participants' orders, and the
// dispatch of every feed event, trades included.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/book_primitives.hpp"
#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {
namespace {

char action_code(std::string_view action) {
  if (action == "add") return 'A';
  if (action == "cancel") return 'C';
  if (action == "modify") return 'M';
  if (action == "trade") return 'T';
  throw std::runtime_error("unknown MBO action");
}

}  // namespace

std::vector<FillRow> MatchingEngineCpp::apply_event(std::int64_t ts_ns, const std::string& action,
                                                    char side, std::int64_t price_ticks,
                                                    std::int32_t size, std::int64_t order_id) {
  const std::span<const FillRow> fills =
      apply_event_code(ts_ns, action_code(action), side, price_ticks, size, order_id);
  return {fills.begin(), fills.end()};
}

std::span<const FillRow> MatchingEngineCpp::apply_event_code(std::int64_t ts_ns, char action,
                                                             char side, std::int64_t price_ticks,
                                                             std::int32_t size,
                                                             std::int64_t order_id) {
  return dispatch(ts_ns, action, side, price_ticks, size, order_id, /*replay_actions=*/false);
}

std::span<const FillRow> MatchingEngineCpp::apply_replay_event(std::int64_t ts_ns, char action,
                                                               char side, std::int64_t price_ticks,
                                                               std::int32_t size,
                                                               std::int64_t order_id) {
  return dispatch(ts_ns, action, side, price_ticks, size, order_id, /*replay_actions=*/true);
}

// The one switch of every feed event. Executions, clears and front adds exist only for the
// replay face; the word-based entry and the batch methods keep refusing them as unknown.
std::span<const FillRow> MatchingEngineCpp::dispatch(std::int64_t ts_ns, char action, char side,
                                                     std::int64_t price_ticks, std::int32_t size,
                                                     std::int64_t order_id, bool replay_actions) {
  // Feed time is taken as it comes, backwards included; only advance_time refuses that.
  now_ns_ = ts_ns;
  // Only trades and executions fill own orders: the other events skip the fill log.
  switch (action) {
    case 'A':
      on_add(order_id, side, price_ticks, size);
      return {};
    case 'C':
      on_cancel(order_id, side, price_ticks, size);
      return {};
    case 'M':
      on_modify(order_id, side, price_ticks, size);
      return {};
    case 'T': {
      const std::size_t first_fill = fills_.size();
      on_trade(side, price_ticks, size, ts_ns);
      return fills_since(first_fill);
    }
    case kExecution: {
      if (!replay_actions) throw std::runtime_error("unknown MBO action");
      const std::size_t first_fill = fills_.size();
      on_execution(side, price_ticks, size, order_id, ts_ns);
      return fills_since(first_fill);
    }
    case kClear:
      if (!replay_actions) throw std::runtime_error("unknown MBO action");
      on_clear();
      return {};
    case kFrontAdd:
      if (!replay_actions) throw std::runtime_error("unknown MBO action");
      on_front_add(order_id, side, price_ticks, size);
      return {};
    default:
      throw std::runtime_error("unknown MBO action");
  }
}

void MatchingEngineCpp::on_add(std::int64_t order_id, char side, std::int64_t price_ticks,
                               std::int32_t size) {
  add_resting(/*is_own=*/false, RestingOrder{order_id, side, price_ticks, size});
}

// A cancel acts on the order's own level and queue, whatever side and price the event names;
// for an unknown id it can only take the quantity off the level the event names.
void MatchingEngineCpp::on_cancel(std::int64_t order_id, char side, std::int64_t price_ticks,
                                  std::int32_t size) {
  EntryIndex* found = orders_.find(order_id, order_id_of());
  if (found == nullptr) {
    level_reduce(side, price_ticks, size);
    return;
  }
  const EntryIndex holder = *found;
  RestingOrder& order = entries_[holder].order;
  const Quantity cancelled = std::min<Quantity>(size, order.size);
  order.size = sub_saturated(order.size, cancelled);
  level_reduce(order.side, order.price_ticks, cancelled);
  if (order.size != 0) return;
  const char order_side = order.side;
  const std::int64_t order_price = order.price_ticks;
  orders_.erase_found(found);  // orders_ has not changed since the lookup
  queue_remove(order_side, order_price, /*is_own=*/false, order_id, holder);
}

// size is the order's new total. At the same side byte and price the order keeps its place;
// anywhere else it goes to the back of the new queue.
void MatchingEngineCpp::on_modify(std::int64_t order_id, char side, std::int64_t price_ticks,
                                  std::int32_t size) {
  EntryIndex* found = orders_.find(order_id, order_id_of());
  if (found == nullptr) {
    on_add(order_id, side, price_ticks, size);
    return;
  }
  const EntryIndex holder = *found;
  RestingOrder& order = entries_[holder].order;
  if (order.side == side && order.price_ticks == price_ticks) {
    const Quantity change = sub_saturated(size, order.size);
    if (change > 0) {
      level_add(side, price_ticks, change);
    } else if (change < 0) {
      level_reduce(side, price_ticks, sub_saturated(0, change));
    }
    order.size = size;
    if (size != 0) return;
    orders_.erase_found(found);  // orders_ has not changed since the lookup
    queue_remove(side, price_ticks, /*is_own=*/false, order_id, holder);
    return;
  }

  // All or nothing: allocate everything the move needs (entry, queue, a new level) before the
  // old entry goes, so that a failed allocation leaves the order where it was. The record
  // stays even at size 0.
  const RestingOrder old = order;
  const EntryIndex moved =
      new_entry(/*is_own=*/false, RestingOrder{order_id, side, price_ticks, size});
  const bool made_queue = find_queue(side, price_ticks) == nullptr;
  bool made_level = false;
  try {
    queue_at(side, price_ticks);  // not kept: the level below may move the window
    made_level = open_level(side, price_ticks, size);
  } catch (...) {
    if (made_queue) drop_queue_if_vacant(side, price_ticks);
    entries_.release(moved);
    throw;
  }
  // Nothing below allocates. Other side bytes count on the ask side, so the old and the new
  // place may share a level even in different queues: then the change is made in place.
  const bool same_level =
      (old.side == kBid) == (side == kBid) && old.price_ticks == price_ticks;
  if (same_level) {
    // A level opened above was absent, so the old order counted nowhere.
    if (!made_level) level_replace(side, price_ticks, old.size, size);
  } else {
    level_reduce(old.side, old.price_ticks, old.size);
    if (!made_level) level_add(side, price_ticks, size);  // never creates
  }
  queue_remove(old.side, old.price_ticks, /*is_own=*/false, order_id, holder);
  *found = moved;  // orders_ has not changed since the lookup
  push_back(*find_queue(side, price_ticks), moved);
}

}  // namespace mbo
