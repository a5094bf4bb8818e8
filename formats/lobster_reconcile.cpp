#include "formats/lobster_reconcile.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace mbo::formats {
namespace {

constexpr std::uint8_t kAdd = 'A';
constexpr std::uint8_t kCancel = 'C';
constexpr std::uint8_t kExecution = 'F';
constexpr std::uint8_t kFrontAdd = 'S';
constexpr std::uint8_t kBid = 'B';
constexpr std::uint8_t kAsk = 'A';

// A market order as the replay holds it. serial tells its place in a queue from an older place
// of a reused id.
struct Order {
  std::uint8_t side;
  std::int64_t price_ticks;
  std::int64_t size;
  std::uint64_t serial;
  bool restored;  // quantity a front add restored: older than every order queued since
};

struct Slot {
  std::int64_t order_id;
  std::uint64_t serial;
};

// One price level: its lots and its queue, front first. Slots of orders that left stay until
// they reach an end of the queue or outnumber the live ones.
struct Level {
  std::int64_t lots = 0;
  std::int64_t orders = 0;
  std::deque<Slot> queue;
};

// Orders prices best first: highest first for bids, lowest first for asks.
struct BestFirst {
  bool higher_first;
  bool operator()(std::int64_t a, std::int64_t b) const { return higher_first ? a > b : a < b; }
};

using Side = std::map<std::int64_t, Level, BestFirst>;

struct ListedLevel {
  std::int64_t price_ticks;
  std::int64_t size;
};

// The market's orders of the feed, replayed as the engine replays them (own orders play no
// part), writing every row it applies and every patch it makes to the output.
class MarketReplay {
 public:
  MarketReplay(ReconciledFeed& out, std::int64_t first_patch_id, std::size_t orders_hint)
      : out_(out), next_patch_id_(first_patch_id) {
    orders_.reserve(orders_hint);
  }

  void apply(std::int64_t ts_ns, std::uint8_t action, std::uint8_t side, std::int64_t price_ticks,
             std::int32_t size, std::int64_t order_id);
  void reconcile(std::int64_t ts_ns, std::span<const std::int64_t> row, std::size_t levels);

 private:
  Side& side_of(std::uint8_t side) { return side == kBid ? bids_ : asks_; }
  bool live(const Slot& slot) const {
    const auto it = orders_.find(slot.order_id);
    return it != orders_.end() && it->second.serial == slot.serial;
  }
  void add(std::int64_t order_id, std::uint8_t side, std::int64_t price_ticks, std::int64_t size,
           bool at_front);
  void take(std::int64_t order_id, std::int64_t lots);
  std::int64_t front_restored(std::uint8_t side, std::int64_t price_ticks);
  std::int64_t newest(std::uint8_t side, std::int64_t price_ticks);
  void emit(std::int64_t ts_ns, std::uint8_t action, std::uint8_t side, std::int64_t price_ticks,
            std::int64_t size, std::int64_t order_id);
  void reconcile_side(std::int64_t ts_ns, std::uint8_t side, std::span<const ListedLevel> listed,
                      bool window_full);
  void clear_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks);
  void trim_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks,
                  std::int64_t excess);
  void restore_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks,
                     std::int64_t missing);

  ReconciledFeed& out_;
  std::int64_t next_patch_id_;
  std::uint64_t next_serial_ = 0;
  std::unordered_map<std::int64_t, Order> orders_;
  Side bids_{BestFirst{/*higher_first=*/true}};
  Side asks_{BestFirst{/*higher_first=*/false}};
  // Scratch of reconcile, kept to spare an allocation per message.
  std::vector<ListedLevel> listed_bids_;
  std::vector<ListedLevel> listed_asks_;
  std::vector<std::int64_t> unlisted_;
};

void MarketReplay::emit(std::int64_t ts_ns, std::uint8_t action, std::uint8_t side,
                        std::int64_t price_ticks, std::int64_t size, std::int64_t order_id) {
  out_.ts_ns.push_back(ts_ns);
  out_.action.push_back(action);
  out_.side.push_back(side);
  out_.price_ticks.push_back(price_ticks);
  out_.size.push_back(static_cast<std::int32_t>(size));
  out_.order_id.push_back(order_id);
}

void MarketReplay::add(std::int64_t order_id, std::uint8_t side, std::int64_t price_ticks,
                       std::int64_t size, bool at_front) {
  if (size <= 0) return;
  // A reused id takes over the name, as in the engine; the older order's lots stay counted.
  const std::uint64_t serial = next_serial_++;
  orders_[order_id] = Order{side, price_ticks, size, serial, at_front};
  Level& level = side_of(side)[price_ticks];
  level.lots += size;
  ++level.orders;
  if (at_front) {
    level.queue.push_front(Slot{order_id, serial});
  } else {
    level.queue.push_back(Slot{order_id, serial});
  }
}

// Takes lots off a known order and its level, as a cancel does.
void MarketReplay::take(std::int64_t order_id, std::int64_t lots) {
  const auto it = orders_.find(order_id);
  Order& order = it->second;
  lots = std::min(lots, order.size);
  order.size -= lots;
  Side& side = side_of(order.side);
  const auto at = side.find(order.price_ticks);
  if (at == side.end()) return;
  Level& level = at->second;
  level.lots -= lots;
  if (order.size == 0) {
    --level.orders;
    orders_.erase(it);
  }
  // As in the engine, a level goes when its lots do (an id added twice can leave lots that no
  // live order holds, which keep it).
  if (level.lots <= 0) {
    side.erase(at);
    return;
  }
  // Drop the slots of departed orders from the ends, and from the middle once they outnumber
  // the live ones, so that a level's queue stays about as long as its orders.
  while (!level.queue.empty() && !live(level.queue.back())) level.queue.pop_back();
  while (!level.queue.empty() && !live(level.queue.front())) level.queue.pop_front();
  if (level.queue.size() > 2 * static_cast<std::size_t>(level.orders) + 16) {
    std::erase_if(level.queue, [this](const Slot& slot) { return !live(slot); });
  }
}

// The id of the order at the front of the level when it holds restored quantity; 0 otherwise.
// Restored orders always joined at the front, so they stand ahead of every other live order.
std::int64_t MarketReplay::front_restored(std::uint8_t side, std::int64_t price_ticks) {
  Side& levels = side_of(side);
  const auto at = levels.find(price_ticks);
  if (at == levels.end()) return 0;
  for (const Slot& slot : at->second.queue) {
    if (!live(slot)) continue;
    return orders_.at(slot.order_id).restored ? slot.order_id : 0;
  }
  return 0;
}

// The id of the newest live order of the level; 0 when it holds none.
std::int64_t MarketReplay::newest(std::uint8_t side, std::int64_t price_ticks) {
  Side& levels = side_of(side);
  const auto at = levels.find(price_ticks);
  if (at == levels.end()) return 0;
  for (auto slot = at->second.queue.rbegin(); slot != at->second.queue.rend(); ++slot) {
    if (live(*slot)) return slot->order_id;
  }
  return 0;
}

// One row of the input. Cancels and executions of orders the replay never saw (resting before
// the file, or outside its window) are aimed at restored quantity of their level, which is
// where such orders stand; a cancel that finds none takes the level's newest order, as the
// reconciliation would. An execution that finds none passes as it is: it changes no book.
void MarketReplay::apply(std::int64_t ts_ns, std::uint8_t action, std::uint8_t side,
                         std::int64_t price_ticks, std::int32_t size, std::int64_t order_id) {
  if (action == kAdd) {
    add(order_id, side, price_ticks, size, /*at_front=*/false);
  } else if (action == kCancel || action == kExecution) {
    if (order_id != 0 && !orders_.contains(order_id)) {
      std::int64_t aimed = front_restored(side, price_ticks);
      if (aimed != 0) {
        ++out_.counts.aimed_restored;
      } else if (action == kCancel) {
        aimed = newest(side, price_ticks);
        if (aimed != 0) ++out_.counts.aimed_newest;
      }
      if (aimed != 0) order_id = aimed;
    }
    if (action == kCancel && orders_.contains(order_id)) take(order_id, size);
  } else {
    throw std::invalid_argument("a LOBSTER feed has only 'A', 'C' and 'F' rows");
  }
  emit(ts_ns, action, side, price_ticks, size, order_id);
}

void MarketReplay::reconcile(std::int64_t ts_ns, std::span<const std::int64_t> row,
                             std::size_t levels) {
  listed_bids_.clear();
  listed_asks_.clear();
  for (std::size_t level = 0; level < levels; ++level) {
    const std::int64_t* values = row.data() + 4 * level;
    if (values[1] > 0) listed_asks_.push_back(ListedLevel{values[0], values[1]});
    if (values[3] > 0) listed_bids_.push_back(ListedLevel{values[2], values[3]});
  }
  reconcile_side(ts_ns, kBid, listed_bids_, listed_bids_.size() == levels);
  reconcile_side(ts_ns, kAsk, listed_asks_, listed_asks_.size() == levels);
}

// The file's levels of a side are the truth from its best price to its last listed one, and
// beyond that too when it lists fewer levels than it has room for (the side has no more).
void MarketReplay::reconcile_side(std::int64_t ts_ns, std::uint8_t side,
                                  std::span<const ListedLevel> listed, bool window_full) {
  Side& levels = side_of(side);
  const BestFirst better = levels.key_comp();
  // Rule 1: market lots at a price of the window that the file does not list leave.
  unlisted_.clear();
  for (const auto& entry : levels) {
    const std::int64_t price = entry.first;
    if (window_full && better(listed.back().price_ticks, price)) break;
    const bool is_listed = std::any_of(listed.begin(), listed.end(), [price](const ListedLevel& l) {
      return l.price_ticks == price;
    });
    if (!is_listed) unlisted_.push_back(price);
  }
  for (const std::int64_t price : unlisted_) clear_level(ts_ns, side, price);
  // Rules 2 and 3: a listed level above the file loses its newest lots, one below gains lots
  // at its front.
  for (const ListedLevel& want : listed) {
    const auto at = levels.find(want.price_ticks);
    const std::int64_t lots = at == levels.end() ? 0 : at->second.lots;
    if (lots > want.size) trim_level(ts_ns, side, want.price_ticks, lots - want.size);
    if (lots < want.size) restore_level(ts_ns, side, want.price_ticks, want.size - lots);
  }
}

void MarketReplay::clear_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks) {
  Side& levels = side_of(side);
  const auto at = levels.find(price_ticks);
  std::int64_t unnamed = at->second.lots;
  for (const Slot& slot : at->second.queue) {
    if (!live(slot)) continue;
    Order& order = orders_.at(slot.order_id);
    emit(ts_ns, kCancel, side, price_ticks, order.size, slot.order_id);
    ++out_.counts.left_window;
    out_.counts.left_window_lots += order.size;
    unnamed -= order.size;
    orders_.erase(slot.order_id);
  }
  // Lots no live order holds (an id added twice left its older order's) go by a cancel of an
  // id no order has, which takes lots off the level alone.
  if (unnamed > 0) {
    emit(ts_ns, kCancel, side, price_ticks, unnamed, next_patch_id_--);
    ++out_.counts.left_window;
    out_.counts.left_window_lots += unnamed;
  }
  levels.erase(at);
}

void MarketReplay::trim_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks,
                              std::int64_t excess) {
  while (excess > 0) {
    const std::int64_t order_id = newest(side, price_ticks);
    if (order_id == 0) break;
    const std::int64_t lots = std::min(excess, orders_.at(order_id).size);
    emit(ts_ns, kCancel, side, price_ticks, lots, order_id);
    ++out_.counts.trimmed;
    out_.counts.trimmed_lots += lots;
    take(order_id, lots);
    excess -= lots;
  }
  if (excess > 0) {
    emit(ts_ns, kCancel, side, price_ticks, excess, next_patch_id_--);
    ++out_.counts.trimmed;
    out_.counts.trimmed_lots += excess;
    Side& levels = side_of(side);
    const auto at = levels.find(price_ticks);
    if (at != levels.end() && (at->second.lots -= excess) <= 0) levels.erase(at);
  }
}

// The missing lots as orders of fresh ids at the front, at most 2**31-1 lots each.
void MarketReplay::restore_level(std::int64_t ts_ns, std::uint8_t side, std::int64_t price_ticks,
                                 std::int64_t missing) {
  constexpr std::int64_t kMaxLots = std::numeric_limits<std::int32_t>::max();
  while (missing > 0) {
    const std::int64_t lots = std::min(missing, kMaxLots);
    const std::int64_t order_id = next_patch_id_--;
    emit(ts_ns, kFrontAdd, side, price_ticks, lots, order_id);
    add(order_id, side, price_ticks, lots, /*at_front=*/true);
    ++out_.counts.restored;
    out_.counts.restored_lots += lots;
    missing -= lots;
  }
}

void check_lengths(const LobsterEvents& events, const LobsterMessages& messages,
                   const LobsterBook& book) {
  const std::size_t rows = events.ts_ns.size();
  if (events.action.size() != rows || events.side.size() != rows ||
      events.price_ticks.size() != rows || events.size.size() != rows ||
      events.order_id.size() != rows) {
    throw std::invalid_argument("the event columns differ in length");
  }
  const std::size_t count = messages.message_end.size();
  if (messages.message_ts_ns.size() != count) {
    throw std::invalid_argument("message ends and times differ in length");
  }
  if (book.levels == 0 || book.values.size() != count * 4 * book.levels) {
    throw std::invalid_argument("the orderbook needs 4 values per level for every message");
  }
  std::int64_t previous = static_cast<std::int64_t>(messages.seed_rows);
  for (const std::int64_t end : messages.message_end) {
    if (end < previous || end > static_cast<std::int64_t>(rows)) {
      throw std::invalid_argument("message ends must grow within the events");
    }
    previous = end;
  }
  if (previous != static_cast<std::int64_t>(rows)) {
    throw std::invalid_argument("the last message must end at the last event");
  }
}

}  // namespace

ReconciledFeed reconcile_lobster(const LobsterEvents& events, const LobsterMessages& messages,
                                 const LobsterBook& book, std::int64_t first_patch_id) {
  check_lengths(events, messages, book);
  ReconciledFeed out;
  const std::size_t rows = events.ts_ns.size();
  const std::size_t room = rows + rows / 4 + 16;
  out.ts_ns.reserve(room);
  out.action.reserve(room);
  out.side.reserve(room);
  out.price_ticks.reserve(room);
  out.size.reserve(room);
  out.order_id.reserve(room);

  out.message_end.reserve(messages.message_end.size());
  MarketReplay market(out, first_patch_id, rows / 2);
  const auto apply_rows = [&](std::size_t first, std::size_t last) {
    for (std::size_t row = first; row < last; ++row) {
      market.apply(events.ts_ns[row], events.action[row], events.side[row],
                   events.price_ticks[row], events.size[row], events.order_id[row]);
    }
  };
  apply_rows(0, messages.seed_rows);
  std::size_t first = messages.seed_rows;
  const std::size_t width = 4 * book.levels;
  for (std::size_t message = 0; message < messages.message_end.size(); ++message) {
    const auto last = static_cast<std::size_t>(messages.message_end[message]);
    apply_rows(first, last);
    market.reconcile(messages.message_ts_ns[message], book.values.subspan(message * width, width),
                     book.levels);
    out.message_end.push_back(static_cast<std::int64_t>(out.ts_ns.size()));
    first = last;
  }
  return out;
}

}  // namespace mbo::formats
