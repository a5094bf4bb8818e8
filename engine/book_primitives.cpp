// Level aggregates and price queues: the primitives every handler is built on.
#include "engine/book_primitives.hpp"

#include <stdexcept>

#include "engine/matching_engine.hpp"
#include "engine/saturating.hpp"

namespace mbo {

// Memory per resting order is dominated by its entry; keep it to six words.
static_assert(sizeof(QueueEntry) <= 48);

Quantity MatchingEngineCpp::level_aggregate(char side, std::int64_t price_ticks) const {
  const Quantity* aggregate = book_side(side).levels.find(price_ticks);
  if (aggregate == nullptr) throw std::out_of_range("invalid map<K, T> key");
  return *aggregate;
}

// Queues of other side bytes, apart from the hot paths above: kept out of line, their map code
// would make every queue lookup save and restore registers it never needs.
PriceQueue& MatchingEngineCpp::odd_queue_at(char side, std::int64_t price_ticks) {
  return odd_queues_[QueueKey{side, price_ticks}];
}

PriceQueue* MatchingEngineCpp::find_odd_queue(char side, std::int64_t price_ticks) {
  auto it = odd_queues_.find(QueueKey{side, price_ticks});
  return it == odd_queues_.end() ? nullptr : &it->second;
}

const PriceQueue* MatchingEngineCpp::find_queue(char side, std::int64_t price_ticks) const {
  return const_cast<MatchingEngineCpp*>(this)->find_queue(side, price_ticks);
}

// An empty queue is erased.
void MatchingEngineCpp::drop_queue_if_vacant(char side, std::int64_t price_ticks) {
  if (side == kBid || side == kAsk) {
    PriceLevels& levels = book_side(side).levels;
    const PriceQueue* queue = levels.find_queue(price_ticks);
    if (queue != nullptr && queue->empty()) levels.erase_queue(price_ticks);
    return;
  }
  auto it = odd_queues_.find(QueueKey{side, price_ticks});
  if (it != odd_queues_.end() && it->second.empty()) odd_queues_.erase(it);
}

// Removes every entry of the given kind and id from the queue at (side, price): the holder,
// which lies in that queue, and the id's entries there that hold no order.
void MatchingEngineCpp::queue_remove(char side, std::int64_t price_ticks, bool is_own,
                                     std::int64_t order_id, EntryIndex holder) {
  PriceQueue* queue = find_queue(side, price_ticks);
  if (queue == nullptr) return;
  // Under a well-formed feed no market id has entries that hold no order.
  if (!is_own && !market_aliases_.empty()) remove_aliases(*queue, side, price_ticks, order_id);
  if (holder != kNoEntry) {
    unlink(*queue, holder);
    entries_.release(holder);
  }
  if (!queue->empty()) return;
  // The queue was found above, so it exists.
  if (side == kBid || side == kAsk) {
    book_side(side).levels.erase_queue(price_ticks);
  } else {
    erase_odd_queue(side, price_ticks);
  }
}

void MatchingEngineCpp::erase_odd_queue(char side, std::int64_t price_ticks) {
  odd_queues_.erase(QueueKey{side, price_ticks});
}

// Files an order at the back of its queue, counted in its level. A second market order under
// a resting id takes over the id; the older entry stays in its queue with its quantity still
// in its level, as the feed left it. (Own ids are never reused.)
// All or nothing: every step that can allocate comes first, each undone if a later one fails,
// and nothing after the last of them can fail.
void MatchingEngineCpp::add_resting(bool is_own, const RestingOrder& order) {
  const EntryIndex entry = new_entry(is_own, order);
  const bool made_queue = find_queue(order.side, order.price_ticks) == nullptr;
  bool indexed = false;
  bool made_level = false;
  try {
    // The reference is not kept: creating the level below may move the window and the queue.
    queue_at(order.side, order.price_ticks);
    if (is_own) {
      index_own(order, entry);
      indexed = true;
    }
    made_level = open_level(order.side, order.price_ticks, order.size);
    // The id table last: it either files the id or changes nothing, alias included.
    auto [holder, inserted] =
        (is_own ? own_orders_ : orders_).try_emplace(order.order_id, entry, order_id_of());
    if (!inserted) {
      add_alias(*holder);
      *holder = entry;
    }
  } catch (...) {
    if (made_level) book_side(order.side).levels.erase(order.price_ticks);
    if (indexed) unindex_own(order, entry);
    if (made_queue) drop_queue_if_vacant(order.side, order.price_ticks);
    entries_.release(entry);
    throw;
  }
  push_back(*find_queue(order.side, order.price_ticks), entry);
  if (!made_level) level_add(order.side, order.price_ticks, order.size);  // never creates
}

// Creates the level at (side, price) with qty when there is none and qty is positive, and says
// whether it did: the one step of a level change that allocates, taken ahead of the others.
// Throws std::bad_alloc with nothing changed. Creating a level may move the window, which
// invalidates every queue reference of the side.
bool MatchingEngineCpp::open_level(char side, std::int64_t price_ticks, Quantity qty) {
  PriceLevels& levels = book_side(side).levels;
  if (qty <= 0 || levels.find(price_ticks) != nullptr) return false;
  levels.insert(price_ticks, qty);
  return true;
}

EntryIndex MatchingEngineCpp::find_holder(bool is_own, std::int64_t order_id) const {
  const EntryIndex* holder = (is_own ? own_orders_ : orders_).find(order_id, order_id_of());
  return holder == nullptr ? kNoEntry : *holder;
}

namespace {

AliasKey alias_key(const QueueEntry& entry) {
  return AliasKey{entry.order.order_id, QueueKey{entry.order.side, entry.order.price_ticks}};
}

}  // namespace

// Turns a market entry, its id's newest, into one that holds no order, at the back of its
// chain. Allocates (if at all) before anything changes.
void MatchingEngineCpp::add_alias(EntryIndex index) {
  QueueEntry& entry = entries_[index];
  auto [chain, inserted] = market_aliases_.try_emplace(alias_key(entry));
  entry.holds_order = false;
  entry.next_alias = kNoEntry;
  if (inserted) {
    chain->first = index;
  } else {
    entries_[chain->last].next_alias = index;
  }
  chain->last = index;
}

// Takes one entry that holds no order out of its chain. Called for the front of a queue,
// which is its chain's first, so the walk ends at once. An entry in no chain is a broken book:
// std::logic_error, before anything changes.
void MatchingEngineCpp::remove_alias(EntryIndex index) {
  const QueueEntry& entry = entries_[index];
  const AliasKey key = alias_key(entry);
  AliasChain* chain = market_aliases_.find(key);
  if (chain == nullptr) throw std::logic_error("queue entry without its alias chain");
  EntryIndex previous = kNoEntry;
  EntryIndex* link = &chain->first;
  while (*link != index) {
    if (*link == kNoEntry) throw std::logic_error("queue entry missing from its alias chain");
    previous = *link;
    link = &entries_[previous].next_alias;
  }
  *link = entry.next_alias;
  if (chain->last == index) chain->last = previous;
  if (chain->first == kNoEntry) market_aliases_.erase(key);
}

// Removes the id's entries that hold no order from the queue at (side, price): one whole chain.
void MatchingEngineCpp::remove_aliases(PriceQueue& queue, char side, std::int64_t price_ticks,
                                       std::int64_t order_id) {
  const AliasKey key{order_id, QueueKey{side, price_ticks}};
  const AliasChain* chain = market_aliases_.find(key);
  if (chain == nullptr) return;
  for (EntryIndex index = chain->first; index != kNoEntry;) {
    const EntryIndex next = entries_[index].next_alias;
    unlink(queue, index);
    entries_.release(index);
    index = next;
  }
  market_aliases_.erase(key);
}

}  // namespace mbo
