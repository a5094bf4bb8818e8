// The book's structural rules, checked from scratch by walking every level and queue: the
// self-check behind the fuzz target and the C++ tests. Not used on any replay path.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {
namespace {

[[noreturn]] void broken(const std::string& rule, std::int64_t price_ticks) {
  throw std::logic_error("invariant broken at price " + std::to_string(price_ticks) + ": " + rule);
}

}  // namespace

void MatchingEngineCpp::verify_invariants(bool feed_well_formed) const {
  // Levels: positive, in a ladder whose own bookkeeping agrees with itself.
  for (const char side : {kBid, kAsk}) {
    const PriceLevels& levels = book_side(side).levels;
    levels.verify();
    levels.for_each([](std::int64_t price, Quantity aggregate) {
      if (aggregate <= 0) broken("level at 0 or below", price);
    });
  }

  // Queues: intact links; each entry that holds an order is that order's registered entry and
  // lies in the queue of the order's side and price.
  std::map<std::int64_t, Quantity> resting[2];  // [bid, ask]: price -> sum of resting sizes
  std::size_t holders[2] = {0, 0};              // [market, own]
  // (id, side, price) -> the id's entries there that hold no order, in queue order
  std::map<std::tuple<std::int64_t, char, std::int64_t>, std::vector<EntryIndex>> aliases;
  std::map<QueueKey, std::vector<EntryIndex>> own_queued;  // own holders per queue, front first
  std::size_t entries = 0;
  const auto walk = [&](char side, std::int64_t price, const PriceQueue& queue) {
    EntryIndex previous = kNoEntry;
    for (EntryIndex index = queue.front; index != kNoEntry; index = entries_[index].next) {
      const QueueEntry& entry = entries_[index];
      if (entry.prev != previous) broken("queue links disagree", price);
      previous = index;
      ++entries;
      const RestingOrder& order = entry.order;
      if (order.side != side || order.price_ticks != price)
        broken("entry in a foreign queue", price);
      if (!entry.holds_order) {
        if (entry.is_own) broken("own entry without its order", price);
        if (feed_well_formed) broken("entry without its order under a well-formed feed", price);
        aliases[{order.order_id, side, price}].push_back(index);
        continue;
      }
      const EntryIndex* holder =
          (entry.is_own ? own_orders_ : orders_).find(order.order_id, order_id_of());
      if (holder == nullptr || *holder != index) broken("order not registered to its entry", price);
      ++holders[entry.is_own ? 1 : 0];
      if (entry.is_own) own_queued[QueueKey{side, price}].push_back(index);
      Quantity& sum = resting[side == kBid ? 0 : 1][price];
      sum = add_saturated(sum, order.size);
    }
    if (queue.back != previous) broken("queue back is not its last entry", price);
  };
  for (const char side : {kBid, kAsk}) {
    book_side(side).levels.for_each_queue([&](std::int64_t price, const PriceQueue& queue) {
      if (queue.empty()) broken("empty queue kept", price);
      walk(side, price, queue);
    });
  }
  for (const auto& [key, queue] : odd_queues_) walk(key.side, key.price_ticks, queue);

  if (holders[0] != orders_.size()) broken("market order missing from every queue", 0);
  if (holders[1] != own_orders_.size()) broken("own order missing from every queue", 0);
  // The own-order index: exactly the own orders resting in each queue, in queue order.
  std::map<QueueKey, std::vector<EntryIndex>> indexed;
  for (const char side : {kBid, kAsk}) {
    for (const auto& [price, own_level] : side == kBid ? own_bids_ : own_asks_) {
      if (own_level.empty()) broken("own-order index keeps an empty price", price);
      indexed[QueueKey{side, price}] = own_level.entries();
    }
  }
  if (indexed != own_queued) {
    const auto differs =
        std::mismatch(indexed.begin(), indexed.end(), own_queued.begin(), own_queued.end());
    broken("own-order index differs from the own orders in the queues",
           differs.first != indexed.end()       ? differs.first->first.price_ticks
           : differs.second != own_queued.end() ? differs.second->first.price_ticks
                                                : 0);
  }

  // Each chain links exactly its id's entries in its queue that hold no order, in queue order.
  market_aliases_.for_each([&](const AliasKey& key, const AliasChain& chain) {
    const auto found = aliases.find({key.order_id, key.queue.side, key.queue.price_ticks});
    if (found == aliases.end()) broken("alias chain without entries", key.queue.price_ticks);
    const std::vector<EntryIndex>& expected = found->second;
    std::size_t chained = 0;
    for (EntryIndex index = chain.first; index != kNoEntry; index = entries_[index].next_alias) {
      if (chained == expected.size() || expected[chained] != index) {
        broken("alias chain is wrong", key.queue.price_ticks);
      }
      ++chained;
    }
    if (chained != expected.size() || chain.last != expected.back()) {
      broken("alias chain is wrong", key.queue.price_ticks);
    }
  });
  if (market_aliases_.size() != aliases.size()) broken("alias without its chain", 0);

  // Aggregates: under a well-formed feed, exactly the sizes resting at each price.
  if (!feed_well_formed) return;
  for (const int index : {0, 1}) {
    const PriceLevels& levels = (index == 0 ? bids_ : asks_).levels;
    for (const auto& [price, sum] : resting[index]) {
      const Quantity* aggregate = levels.find(price);
      if ((aggregate == nullptr ? 0 : *aggregate) != sum) {
        broken("aggregate differs from the resting sizes", price);
      }
    }
    levels.for_each([&](std::int64_t price, Quantity) {
      if (!resting[index].contains(price)) broken("level with no order resting there", price);
    });
  }
}

}  // namespace mbo
