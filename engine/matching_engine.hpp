// The order book of one instrument, replayed from a market-by-order feed, with the caller's
// own simulated orders queued among the market's orders so that they fill only after the
// quantity ahead of them has traded.
// Prices are integer ticks, times integer nanoseconds, quantities integer lots. Sizes arrive
// and fills leave as 32-bit values; every quantity the engine accumulates (level aggregates,
// resting sizes, queue-ahead sums, the position) is held in 64 bits and saturates instead of
// overflowing, so malformed feeds cannot drive it into undefined behaviour.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/entry_pool.hpp"
#include "engine/flat_hash_map.hpp"
#include "engine/order_index.hpp"
#include "engine/own_level.hpp"
#include "engine/price_levels.hpp"

namespace mbo {

using Quantity = std::int64_t;

inline constexpr char kBid = 'B';
inline constexpr char kAsk = 'A';
// Action bytes beyond add, cancel, modify and trade, reached only through apply_replay_event.
inline constexpr char kExecution = 'F';
inline constexpr char kClear = 'R';
// An add that queues at the front of its price level, ahead of every order resting there: how a
// feed restores quantity that rested at a level before the feed showed it (an older order).
inline constexpr char kFrontAdd = 'S';
// The order id of an execution of hidden quantity: it names no resting order.
inline constexpr std::int64_t kHiddenOrderId = 0;
inline constexpr std::int64_t kFirstOwnOrderId = 1000000000;

// One fill of an own order. Field order is the Python attribute order.
struct FillRow {
  std::int64_t order_id;
  char side;  // 'B' or 'A' from trade execution; the caller's byte for taker fills
  std::int64_t price_ticks;
  std::int32_t size;
  std::int64_t ts_ns;
};

// A resting order, the market's or our own.
struct RestingOrder {
  std::int64_t order_id;
  char side;  // the feed's byte for market orders, 'B' or 'A' for own orders
  std::int64_t price_ticks;
  Quantity size;  // may exceed 32 bits: feed cancels of negative size add to it
};

// Names one price queue: the raw side byte of its orders and their price. Orders of every
// byte other than 'B' count on the ask side, but only 'A' shares a queue with own asks.
struct QueueKey {
  char side;
  std::int64_t price_ticks;
  friend auto operator<=>(const QueueKey&, const QueueKey&) = default;
};

// One place in a price queue. The entry that an order received when it was added (or moved
// by a modify) also holds the order itself. A malformed feed can leave market entries that
// hold no order (the older entry of an id added twice, or the entry of an order that a trade
// consumed through such an older entry); they name their order by id, are resolved by lookup,
// and are chained per id and queue so that removing them never scans a queue or other queues.
// An entry never changes queue: its order's side and price always name the queue it is in.
struct QueueEntry {
  bool is_own;
  bool holds_order;
  EntryIndex prev;
  EntryIndex next;
  EntryIndex next_alias;  // the next entry of the same chain; fills the padding
  RestingOrder order;     // order.order_id is the entry's id; the size is valid while holds_order
};

// Names the chain of one market id's entries that hold no order in one queue.
struct AliasKey {
  std::int64_t order_id;
  QueueKey queue;
  friend bool operator==(const AliasKey&, const AliasKey&) = default;
};

// Salted before the last mix, whose every output bit depends on every input bit.
inline std::uint64_t hash_key(const AliasKey& key, std::uint64_t salt) {
  const std::uint64_t queue = mix64(static_cast<std::uint64_t>(key.queue.price_ticks) ^
                                    static_cast<unsigned char>(key.queue.side));
  return mix64(static_cast<std::uint64_t>(key.order_id) ^ queue ^ salt);
}

// An entry becomes one that holds no order only while it is its id's newest entry, so it
// joins its chain behind every other entry of the id in its queue: a chain runs in queue
// order, and the front of a queue, the only single entry ever taken out, is its chain's first.
struct AliasChain {
  EntryIndex first;
  EntryIndex last;
};

using DepthEntry = std::pair<std::int64_t, Quantity>;  // price, aggregate
using BookDepth = std::pair<std::vector<DepthEntry>, std::vector<DepthEntry>>;
// order id, side, price, remaining size, quantity queued ahead
using OwnOrderRow = std::tuple<std::int64_t, char, std::int64_t, Quantity, Quantity>;

// One instrument's book. Owns every container; results leave by value, so nothing a caller
// holds points into the engine.
// Not thread-safe: calls are serialised by the interpreter lock of the Python binding.
// Not copyable or movable: each Python instance owns exactly one engine for its whole life.
class MatchingEngineCpp {
 public:
  MatchingEngineCpp() = default;
  MatchingEngineCpp(const MatchingEngineCpp&) = delete;
  MatchingEngineCpp& operator=(const MatchingEngineCpp&) = delete;

  // Feed events

  // Applies one event named by its action word ("add", "cancel", "modify", "trade") and
  // returns the fills of own orders that it caused. Throws std::runtime_error
  // "unknown MBO action" for any other word, before touching the engine.
  std::vector<FillRow> apply_event(std::int64_t ts_ns, const std::string& action, char side,
                                   std::int64_t price_ticks, std::int32_t size,
                                   std::int64_t order_id);

  // The same for an action byte ('A', 'C', 'M', 'T'); the entry of every feed event. Sets the
  // clock to ts_ns first, even when the byte is unknown and it throws "unknown MBO action".
  // Returns a view of this event's rows of the fill log, valid until the next call.
  std::span<const FillRow> apply_event_code(std::int64_t ts_ns, char action, char side,
                                            std::int64_t price_ticks, std::int32_t size,
                                            std::int64_t order_id);

  // The same for the replay face's wider action set: 'A', 'C', 'M', 'T' as above, 'F' an
  // execution of the named resting order, 'R' a clear of the book and 'S' an add at the front
  // of its queue (engine/replay_events.cpp).
  // Throws std::runtime_error "unknown MBO action" for any other byte, clock already set.
  std::span<const FillRow> apply_replay_event(std::int64_t ts_ns, char action, char side,
                                              std::int64_t price_ticks, std::int32_t size,
                                              std::int64_t order_id);

  // Ids of the own orders that clears cancelled since the last call, in the order they were
  // cancelled; the list is emptied.
  std::vector<std::int64_t> pop_cleared();
  // How many ids pop_cleared would return now: a caller compares it before and after an event
  // to learn whether that event's clear cancelled own orders (a count left over from earlier
  // clears says nothing about this one).
  std::size_t cleared_pending() const { return cleared_.size(); }

  // A hint that changes nothing: starts loading the slot of the order table where an event
  // for this market order id will look first. A replay that knows the coming events calls it
  // a few rows ahead, so that the lookup finds the slot in cache instead of waiting on memory.
  void prefetch_order(std::int64_t order_id) const { orders_.prefetch(order_id); }

  // Own orders

  // Matches a limit order against the opposite side, best price first, and rests a "GTC"
  // remainder at the back of its queue. Returns (id of the resting order or -1, taker fills).
  // Throws std::runtime_error "size must be positive" / "price must be positive", unchanged.
  std::pair<std::int64_t, std::vector<FillRow>> place_limit(char side, std::int64_t price_ticks,
                                                            std::int32_t size,
                                                            const std::string& tif);

  // Matches a market order against the whole opposite side; the remainder lapses. Returns the
  // taker fills. Throws std::runtime_error "size must be positive", unchanged.
  std::vector<FillRow> place_market(char side, std::int32_t size);

  // Withdraws a resting own order; false if no own order rests under that id.
  bool cancel(std::int64_t order_id);

  // Amends a resting own order to price_ticks and size (the lots left open). Where the venue
  // rule (amend_keeps_place) lets it, the order keeps its queue place; otherwise it leaves its
  // queue and re-enters as a "GTC" limit under the same id: it takes what it crosses and rests
  // at the back of its new queue. Returns nullopt if no own order rests under that id, else
  // (the id if a remainder rests or -1, the taker fills of the re-entry).
  // Throws std::runtime_error "size must be positive" / "price must be positive", unchanged.
  std::optional<std::pair<std::int64_t, std::vector<FillRow>>> amend(std::int64_t order_id,
                                                                     std::int64_t price_ticks,
                                                                     std::int32_t size);

  // The venue rule for an amendment: whether the resting order keeps its place in the queue.
  // Most venues keep it only for a smaller size at the same price; a price change or a larger
  // size sends the order to the back. A venue that rules otherwise changes this one function.
  static bool amend_keeps_place(const RestingOrder& order, std::int64_t price_ticks,
                                std::int32_t size) {
    return price_ticks == order.price_ticks && size <= order.size;
  }

  // Clock and position

  // Moves the clock forward. Throws std::runtime_error "cannot move engine time backwards".
  void advance_time(std::int64_t ts_ns);

  // Bought minus sold quantity over every own fill.
  std::int64_t position() const { return position_; }

  // The engine clock: the last event's time, or a later one set by advance_time.
  std::int64_t now() const { return now_ns_; }

  // Fill log: every fill of a resting own order, maker fills that an own sweep caused included.
  // A caller notes fill_count() before a call and reads what the call added with fills_since.
  std::size_t fill_count() const { return fills_.size(); }
  std::span<const FillRow> fills_since(std::size_t first) const {
    return std::span<const FillRow>(fills_).subspan(first);
  }

  // Queries

  // (best bid, best ask), -1 for an empty side; a crossed book is reported as it stands.
  std::pair<std::int64_t, std::int64_t> book_top() const;

  // The same for the market's orders alone: a level counts only while it holds more than the
  // own orders resting there. Costs what book_top costs while no own order rests at a touch.
  std::pair<std::int64_t, std::int64_t> market_top() const;

  // Up to n levels per side, best first, as (price, aggregate). Throws std::length_error
  // "vector too long" for negative n.
  BookDepth book_depth(std::int32_t n) const;

  // The first n levels of each side holding market quantity, best first, own orders left out,
  // written into bids and asks (emptied first; their capacity is reused, so a caller that
  // keeps them allocates nothing once they grew). What a replay compares row by row to tell
  // whether a row changed the market's top of the book.
  void market_top_levels(std::size_t n, std::vector<DepthEntry>& bids,
                         std::vector<DepthEntry>& asks) const;

  // Resting own orders in placement order, each with the quantity queued ahead of it.
  std::vector<OwnOrderRow> own_orders() const;

  // Self-check for C++ tests and fuzzing, not bound to Python (engine/invariants.cpp). Throws
  // std::logic_error naming the first broken rule: levels positive, queues linked, every
  // resting order in its queue, the own-order index holding exactly the resting own orders at
  // their side and price in queue order. With feed_well_formed, also every level's aggregate
  // equal to the sizes resting there and no entry without its order.
  void verify_invariants(bool feed_well_formed) const;

 private:
  // One side of the book: the aggregates by price, walked best first (aggregate > 0 only), and
  // the queues of orders filed under the side's own byte ('B' or 'A') by price, each present
  // while not empty.
  struct BookSide {
    PriceLevels levels;
  };

  struct SweepResult {
    std::vector<FillRow> fills;
    std::int32_t remaining;
  };
  struct SweepPlan {
    std::size_t levels;      // opposite levels it takes from
    std::size_t own_orders;  // own orders resting at those levels
    std::int32_t remaining;  // quantity left after it
  };

  // Book primitives
  BookSide& book_side(char side) { return side == kBid ? bids_ : asks_; }
  const BookSide& book_side(char side) const { return side == kBid ? bids_ : asks_; }
  void level_add(char side, std::int64_t price_ticks, Quantity qty);
  void level_reduce(char side, std::int64_t price_ticks, Quantity qty);
  void level_replace(char side, std::int64_t price_ticks, Quantity removed, Quantity added);
  bool open_level(char side, std::int64_t price_ticks, Quantity qty);
  Quantity level_aggregate(char side, std::int64_t price_ticks) const;
  PriceQueue& queue_at(char side, std::int64_t price_ticks);
  PriceQueue* find_queue(char side, std::int64_t price_ticks);
  [[gnu::noinline]] PriceQueue& odd_queue_at(char side, std::int64_t price_ticks);
  [[gnu::noinline]] PriceQueue* find_odd_queue(char side, std::int64_t price_ticks);
  [[gnu::noinline]] void erase_odd_queue(char side, std::int64_t price_ticks);
  const PriceQueue* find_queue(char side, std::int64_t price_ticks) const;
  void drop_queue_if_vacant(char side, std::int64_t price_ticks);
  void queue_remove(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id,
                    EntryIndex holder);
  EntryIndex new_entry(bool is_own, const RestingOrder& order);
  void add_resting(bool is_own, const RestingOrder& order);
  void push_back(PriceQueue& queue, EntryIndex index);
  void push_front(PriceQueue& queue, EntryIndex index);
  void unlink(PriceQueue& queue, EntryIndex index);
  EntryIndex find_holder(bool is_own, std::int64_t order_id) const;
  // The id of the order an entry holds: how the order tables confirm a lookup.
  auto order_id_of() const {
    return [this](EntryIndex entry) { return entries_[entry].order.order_id; };
  }
  void add_alias(EntryIndex index);
  void remove_alias(EntryIndex index);
  [[gnu::noinline]] void remove_aliases(PriceQueue& queue, char side, std::int64_t price_ticks,
                                        std::int64_t order_id);

  // Feed events
  void on_add(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  void on_cancel(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  void on_modify(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);

  // Trade execution: consumes qty from the front of the queue at (side, price) and returns
  // the quantity left when the queue ran out, which the queue could not place.
  Quantity on_trade(char side, std::int64_t price_ticks, Quantity qty, std::int64_t ts_ns);

  // Own orders
  std::int64_t take_own_id() { return next_own_id_++; }
  SweepPlan plan_sweep(char side, std::int32_t size, std::int64_t price_ticks,
                       bool is_limit) const;
  SweepResult prepare_sweep(const SweepPlan& plan, std::int32_t size);
  void run_sweep(SweepResult& result, std::int64_t order_id, char side, const SweepPlan& plan);
  void rest_own_order(std::int64_t order_id, char side, std::int64_t price_ticks,
                      std::int32_t size);
  void append_own_rows(const OwnLevel& own_level, std::vector<OwnOrderRow>& rows) const;

  BookSide bids_{PriceLevels(/*higher_first=*/true)};
  BookSide asks_{PriceLevels(/*higher_first=*/false)};
  OrderIndex orders_;                          // market order id -> entry holding the order
  OrderIndex own_orders_;                      // own order id -> entry holding the order
  std::map<QueueKey, PriceQueue> odd_queues_;  // queues of side bytes other than 'B' and 'A'
  EntryPool<QueueEntry> entries_;
  // (market id, queue) -> its entries there that hold no order; empty under a well-formed feed.
  FlatHashMap<AliasChain, AliasKey> market_aliases_;
  // Own orders by side and price, each price's orders in queue order: what an execution passed
  // is found without walking the market's queues. Own orders never move inside a queue, so
  // appending on rest keeps the order.
  using OwnLevels = std::map<std::int64_t, OwnLevel>;
  OwnLevels& own_levels(char side) { return side == kBid ? own_bids_ : own_asks_; }
  void index_own(const RestingOrder& order, EntryIndex entry);
  void unindex_own(const RestingOrder& order, EntryIndex entry);

  // Replay events
  std::span<const FillRow> dispatch(std::int64_t ts_ns, char action, char side,
                                    std::int64_t price_ticks, std::int32_t size,
                                    std::int64_t order_id, bool replay_actions);
  void on_execution(char side, std::int64_t price_ticks, Quantity qty, std::int64_t order_id,
                    std::int64_t ts_ns);
  Quantity fill_own_levels_better_than(char own_side, std::int64_t price_ticks, Quantity qty,
                                       std::int64_t ts_ns);
  Quantity fill_own(EntryIndex holder, Quantity qty, std::int64_t ts_ns);
  void fill_own_ahead_of(char side, std::int64_t price_ticks, std::int64_t order_id, Quantity qty,
                         std::int64_t ts_ns);
  void on_clear();
  void on_front_add(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  std::int64_t market_best(char side) const;

  std::vector<FillRow> fills_;  // fills of resting own orders, in the order they arose
  OwnLevels own_bids_;
  OwnLevels own_asks_;
  std::vector<std::int64_t> cleared_;  // own ids cancelled by clears, not yet popped
  std::int64_t next_own_id_ = kFirstOwnOrderId;
  std::int64_t now_ns_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace mbo
