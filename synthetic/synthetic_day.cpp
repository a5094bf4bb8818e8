#include "synthetic/synthetic_day.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "synthetic/random_draws.hpp"

namespace mbo::synthetic {
namespace {

using feed_byte::kAdd;
using feed_byte::kAsk;
using feed_byte::kBid;
using feed_byte::kCancel;
using feed_byte::kExecution;
using feed_byte::kModify;
using feed_byte::kTrade;

// Bounds on the shape that keep every time, price and id far from int64 overflow.
constexpr double kLongestMeanNs = 1e12;  // of the arrival gap and of each lifetime kind
constexpr std::int64_t kLatestTsNs = std::int64_t{1} << 62;
constexpr std::int64_t kHighestStartPriceTicks = std::int64_t{1} << 52;
constexpr std::int64_t kMostLevels = 10'000;
constexpr std::int64_t kHighestFirstOrderId = std::int64_t{1} << 62;
// The fair price stays at least this many ticks above max_levels. A bid is placed at most
// max_levels + 1 ticks below the fair price or one tick below the best ask, and moved at most
// two ticks further, so every price stays above zero.
constexpr std::int64_t kFairFloorMargin = 8;
// How far a price-moving modify goes: one tick, or two with this probability.
constexpr double kTwoTickMoveShare = 0.3;
constexpr std::int64_t kDayNs = 86'400'000'000'000;
// Steps of the table that maps the activity clock to the time of day within a session.
constexpr std::size_t kClockSteps = 4096;

// An order the generator made; its index in the order table is its id minus the first id.
struct Order {
  std::int64_t price_ticks;
  std::int32_t size;    // lots left; 0 once the order is gone
  std::uint32_t epoch;  // grows whenever the order leaves its queue
  std::uint8_t side;
};

// An order as a queue entry or a scheduled change knows it: current while the epoch is the
// order's, stale once the order has left the queue it was filed in.
struct OrderRef {
  std::uint32_t index;
  std::uint32_t epoch;
};

// One price of one side: its queue in time priority from `head` on, stale entries skipped
// lazily, and the number of orders resting there.
struct Level {
  std::vector<OrderRef> queue;
  std::size_t head = 0;
  std::int64_t live = 0;
};

// The levels of one side, one per price from the lowest to the highest price seen.
class Ladder {
 public:
  Level& at(std::int64_t price_ticks) {
    if (levels_.empty()) {
      low_ = price_ticks;
      levels_.emplace_back();
    }
    for (; price_ticks < low_; --low_) levels_.emplace_front();
    while (price_ticks >= high()) levels_.emplace_back();
    return levels_[static_cast<std::size_t>(price_ticks - low_)];
  }

  // The price of the first level with resting orders from `price_ticks` on, stepping by
  // `step`; the caller knows that one exists.
  std::int64_t next_live(std::int64_t price_ticks, std::int64_t step) const {
    while (levels_[static_cast<std::size_t>(price_ticks - low_)].live == 0) price_ticks += step;
    return price_ticks;
  }

 private:
  std::int64_t high() const { return low_ + static_cast<std::int64_t>(levels_.size()); }

  std::deque<Level> levels_;
  std::int64_t low_ = 0;
};

// Maps the activity clock, on which the generator's streams keep constant rates, to ts_ns:
// each session takes as much activity as its length, spent at a rate that runs from
// open_activity at the open down to 1 at midday and up to close_activity at the close. One
// table, made once, holds the inverse of the activity spent by each fraction of the session.
class SessionClock {
 public:
  explicit SessionClock(const DayShape& shape)
      : open_ns_(shape.session_open_ns),
        length_ns_(shape.session_close_ns - shape.session_open_ns),
        last_session_((kLatestTsNs - kDayNs) / kDayNs) {
    // Activity spent by the fraction x of the session, up to a constant factor.
    const auto spent = [&shape](double x) {
      const double d = shape.activity_decay;
      return x + (shape.open_activity - 1.0) * d * -std::expm1(-x / d) +
             (shape.close_activity - 1.0) * d * (std::exp(-(1.0 - x) / d) - std::exp(-1.0 / d));
    };
    // The inverse by a walk over a finer grid of x, between whose points spent is close to
    // linear; both grids rise, so each target lies at or after the last one's segment.
    constexpr std::size_t kFine = 16 * kClockSteps;
    const double total = spent(1.0);
    fraction_.resize(kClockSteps + 1);
    fraction_.front() = 0.0;
    fraction_.back() = 1.0;
    std::size_t segment = 0;
    double low = 0.0;
    double high = spent(1.0 / kFine);
    for (std::size_t step = 1; step < kClockSteps; ++step) {
      const double target = total * static_cast<double>(step) / kClockSteps;
      while (high < target && segment + 1 < kFine) {
        ++segment;
        low = high;
        high = spent(static_cast<double>(segment + 1) / kFine);
      }
      const double within = high > low ? std::clamp((target - low) / (high - low), 0.0, 1.0) : 0.0;
      fraction_[step] = (static_cast<double>(segment) + within) / kFine;
    }
  }

  // The time of day (on the session's day) that activity_ns of activity has reached.
  std::int64_t at(std::int64_t activity_ns) const {
    const std::int64_t session = activity_ns / length_ns_;
    if (session > last_session_) {
      throw std::overflow_error("the synthetic day's clock passed 2**62 ns");
    }
    const double part =
        static_cast<double>(activity_ns % length_ns_) / static_cast<double>(length_ns_);
    const double scaled = part * kClockSteps;
    const auto step = std::min(static_cast<std::size_t>(scaled), kClockSteps - 1);
    const double fraction = fraction_[step] + (fraction_[step + 1] - fraction_[step]) *
                                                  (scaled - static_cast<double>(step));
    const auto into = static_cast<std::int64_t>(fraction * static_cast<double>(length_ns_));
    return session * kDayNs + open_ns_ + std::min(into, length_ns_ - 1);
  }

 private:
  std::int64_t open_ns_;
  std::int64_t length_ns_;
  std::int64_t last_session_;
  std::vector<double> fraction_;
};

int side_index(std::uint8_t side) { return side == kBid ? 0 : 1; }
std::uint8_t other_side(std::uint8_t side) { return side == kBid ? kAsk : kBid; }
bool better(std::uint8_t side, std::int64_t price, std::int64_t than) {
  return side == kBid ? price > than : price < than;
}

// The generator's order book: orders by index, the levels of both sides and the best prices.
class Book {
 public:
  Order& order(std::uint32_t index) { return orders_[index]; }
  bool current(OrderRef ref) const { return orders_[ref.index].epoch == ref.epoch; }
  std::optional<std::int64_t> best(std::uint8_t side) const { return best_[side_index(side)]; }

  // A new order at the back of its price queue; returns its index.
  std::uint32_t add(std::uint8_t side, std::int64_t price_ticks, std::int32_t size) {
    orders_.push_back(Order{price_ticks, size, /*epoch=*/0, side});
    const auto index = static_cast<std::uint32_t>(orders_.size() - 1);
    join(index);
    return index;
  }

  // The order leaves its level; its queue entries and scheduled changes go stale.
  void remove(std::uint32_t index) {
    Order& order = orders_[index];
    order.size = 0;
    ++order.epoch;
    const int s = side_index(order.side);
    --live_orders_[s];
    Level& level = ladders_[s].at(order.price_ticks);
    if (--level.live > 0) return;
    level.queue.clear();
    level.head = 0;
    if (best_[s] == order.price_ticks) {
      // Every other order of the side rests behind the emptied best price.
      const std::int64_t away = order.side == kBid ? -1 : 1;
      best_[s] = live_orders_[s] == 0
                     ? std::nullopt
                     : std::optional(ladders_[s].next_live(order.price_ticks + away, away));
    }
  }

  // The order goes to the back of another price's queue with a new size.
  void move(std::uint32_t index, std::int64_t price_ticks, std::int32_t size) {
    remove(index);
    orders_[index].price_ticks = price_ticks;
    orders_[index].size = size;
    join(index);
  }

  // The order at the front of the best queue of a side that has orders.
  OrderRef front(std::uint8_t side) {
    Level& level = ladders_[side_index(side)].at(*best(side));
    while (!current(level.queue[level.head])) ++level.head;
    return level.queue[level.head];
  }

  // Calls visit(ref) for each order resting at that price of the side, front first.
  template <class Visit>
  void for_each_at(std::uint8_t side, std::int64_t price_ticks, Visit visit) {
    Level& level = ladders_[side_index(side)].at(price_ticks);
    if (level.live == 0) return;
    for (std::size_t entry = level.head; entry < level.queue.size(); ++entry) {
      if (current(level.queue[entry])) visit(level.queue[entry]);
    }
  }

  // A passive order's price: never at or through the other side's best price.
  std::int64_t passive_price(std::uint8_t side, std::int64_t price_ticks) const {
    const std::optional<std::int64_t> other = best(other_side(side));
    if (!other) return price_ticks;
    return side == kBid ? std::min(price_ticks, *other - 1) : std::max(price_ticks, *other + 1);
  }

 private:
  void join(std::uint32_t index) {
    const Order& order = orders_[index];
    const int s = side_index(order.side);
    Level& level = ladders_[s].at(order.price_ticks);
    // Stale and consumed entries are dropped once they outnumber the live ones well.
    if (level.queue.size() > 4 * static_cast<std::size_t>(level.live) + 32) compact(level);
    level.queue.push_back(OrderRef{index, order.epoch});
    ++level.live;
    ++live_orders_[s];
    if (!best_[s] || better(order.side, order.price_ticks, *best_[s])) {
      best_[s] = order.price_ticks;
    }
  }

  void compact(Level& level) {
    const auto first = level.queue.begin() + static_cast<std::ptrdiff_t>(level.head);
    const auto kept = std::copy_if(first, level.queue.end(), level.queue.begin(),
                                   [this](OrderRef ref) { return current(ref); });
    level.queue.erase(kept, level.queue.end());
    level.head = 0;
  }

  std::vector<Order> orders_;
  Ladder ladders_[2];
  std::int64_t live_orders_[2] = {0, 0};
  std::optional<std::int64_t> best_[2];
};

// A cancel or a modify of an order, due at ts_ns of the activity clock. Sixteen bytes, as the
// schedule is the generator's largest and busiest structure.
struct Scheduled {
  std::int64_t ts_ns;
  std::uint32_t index;
  std::uint32_t epoch_and_kind;  // the order's epoch, then one bit: 1 modify, 0 end of life

  OrderRef order() const { return OrderRef{index, epoch_and_kind >> 1}; }
  bool is_modify() const { return (epoch_and_kind & 1u) != 0; }
};

// Earliest first; equal times in a fixed order of their contents, so that the day does not
// depend on how the standard library breaks ties.
struct LaterFirst {
  bool operator()(const Scheduled& a, const Scheduled& b) const {
    if (a.ts_ns != b.ts_ns) return a.ts_ns > b.ts_ns;
    if (a.index != b.index) return a.index > b.index;
    return a.epoch_and_kind > b.epoch_and_kind;
  }
};

// One run of the day. Arrivals come as a Poisson stream: a move of the fair price, an
// aggressor that trades the front of the best queue on one side, or a new order near the touch
// that gets a lifetime (and perhaps a modify before its end). Between arrivals, the scheduled
// modifies and cancels fall due. All of it happens on the activity clock (now_); the session
// clock stamps each event's rows.
//
// The fair price is the bid that the market would quote in calm; the ask it implies is one tick
// above, so that the settled spread is one tick.
class DayGenerator {
 public:
  DayGenerator(const DayShape& shape, std::uint64_t seed, const DayColumns& out)
      : shape_(shape),
        out_(out),
        rows_(out.ts_ns.size()),
        draws_(seed),
        clock_(shape),
        fair_(shape.start_price_ticks),
        fair_floor_(shape.max_levels + kFairFloorMargin) {
    for (const auto& [weight, mean_ns] : shape.lifetimes) lifetime_total_weight_ += weight;
    next_arrival_ = now_ + arrival_gap();
  }

  void run() {
    while (row_ < rows_) {
      if (!schedule_.empty() && schedule_.top().ts_ns <= next_arrival_) {
        apply_scheduled();
      } else {
        arrive();
      }
    }
  }

 private:
  // Scheduled changes

  void apply_scheduled() {
    const Scheduled due = schedule_.top();
    schedule_.pop();
    if (!book_.current(due.order())) return;  // traded away or moved since it was scheduled
    now_ = std::max(due.ts_ns, now_ + 1);
    stamp();
    if (due.is_modify()) {
      modify(due.index);
    } else {
      cancel(due.order());
    }
  }

  void cancel(OrderRef ref) {
    Order& order = book_.order(ref.index);
    const Order before = order;
    std::int32_t part = before.size;
    if (before.size > 1 && draws_.uniform() < shape_.partial_cancel_share) {
      part = 1 + below(before.size - 1);
      order.size = before.size - part;
      schedule(ref, lifetime(), /*is_modify=*/false);
    } else {
      book_.remove(ref.index);
    }
    emit(kCancel, before.side, before.price_ticks, part, ref.index);
  }

  void modify(std::uint32_t index) {
    Order& order = book_.order(index);
    const std::uint8_t side = order.side;
    const std::int64_t price = order.price_ticks;
    const std::int32_t size = order.size;
    std::int64_t new_price = price;
    std::int64_t new_size = size;
    const double u = draws_.uniform();
    if (u < shape_.modify_down_share && size > 1) {
      new_size = 1 + below(size - 1);
    } else if (u < shape_.modify_down_share + shape_.modify_up_share) {
      new_size = std::int64_t{size} + order_size();
    } else {
      std::int64_t away = draws_.uniform() < kTwoTickMoveShare ? 2 : 1;
      if (draws_.uniform() < 0.5) away = -away;  // toward the touch
      new_price = book_.passive_price(side, side == kBid ? price - away : price + away);
    }
    const auto final_size =
        static_cast<std::int32_t>(std::min<std::int64_t>(new_size, shape_.max_size));
    if (new_price == price) {
      order.size = final_size;  // keeps its place, larger or smaller
    } else {
      book_.move(index, new_price, final_size);
      schedule(OrderRef{index, book_.order(index).epoch}, lifetime(), /*is_modify=*/false);
    }
    emit(kModify, side, new_price, final_size, index);
  }

  // Arrivals

  void arrive() {
    now_ = std::max(next_arrival_, now_ + 1);
    next_arrival_ = now_ + arrival_gap();
    if (next_arrival_ > kLatestTsNs) {
      throw std::overflow_error("the synthetic day's clock passed 2**62 ns");
    }
    stamp();
    const double u = draws_.uniform();
    if (u < shape_.fair_move_share) {
      move_fair();
    } else if (u < shape_.fair_move_share + shape_.trade_share) {
      trade();
    } else {
      add_order();
    }
  }

  // A tick up or down. The orders the move leaves stale, asks at the new fair bid or bids at
  // the new fair ask, are pulled soon by those who placed them: each gets a cancel due after
  // an exponential delay of mean stale_cancel_mean_ns (the one it had may come first).
  void move_fair() {
    const bool up = draws_.uniform() < 0.5 || fair_ <= fair_floor_;
    fair_ += up ? 1 : -1;
    const std::uint8_t stale_side = up ? kAsk : kBid;
    book_.for_each_at(stale_side, up ? fair_ : fair_ + 1, [this](OrderRef ref) {
      schedule(ref, at_least_one_ns(draws_.exponential(shape_.stale_cancel_mean_ns)),
               /*is_modify=*/false);
    });
  }

  // An aggressor of some size trades the front of the best queue on the resting side, all
  // at one time. For each resting order it reaches: an execution of that order, then the
  // cancel of what it executed or, when the order is only partly filled, a modify down to what
  // is left, which keeps its place; or, with trade_action 'T', one trade event.
  void trade() {
    const std::uint8_t resting = aggressor_buys() ? kAsk : kBid;
    std::int64_t wanted = aggressor_size();
    while (wanted > 0 && row_ < rows_) {
      const std::optional<std::int64_t> price = book_.best(resting);
      if (!price) break;
      const OrderRef front = book_.front(resting);
      Order& order = book_.order(front.index);
      const std::int32_t take =
          static_cast<std::int32_t>(std::min<std::int64_t>(wanted, order.size));
      const std::int32_t left = order.size - take;
      if (shape_.trade_action == kTrade) {
        emit(kTrade, resting, *price, take, front.index);
      } else {
        emit(kExecution, resting, *price, take, front.index);
        if (row_ < rows_) {
          emit(left == 0 ? kCancel : kModify, resting, *price, left == 0 ? take : left,
               front.index);
        }
      }
      wanted -= take;
      if (left == 0) {
        book_.remove(front.index);
      } else {
        order.size = left;
      }
    }
  }

  // Buyers lean toward an ask at or below the fair bid, sellers toward a bid at or above the
  // fair ask.
  bool aggressor_buys() {
    const std::optional<std::int64_t> bid = book_.best(kBid);
    const std::optional<std::int64_t> ask = book_.best(kAsk);
    if (ask && *ask <= fair_) return draws_.uniform() < shape_.lean_buy_share;
    if (bid && *bid > fair_) return draws_.uniform() >= shape_.lean_buy_share;
    return draws_.uniform() < 0.5;
  }

  void add_order() {
    const std::uint8_t side = draws_.uniform() < 0.5 ? kBid : kAsk;
    const std::int64_t distance = draws_.geometric(shape_.level_decay, shape_.max_levels);
    const std::int64_t price =
        book_.passive_price(side, side == kBid ? fair_ - distance : fair_ + 1 + distance);
    const std::int32_t size = order_size();
    const std::uint32_t index = book_.add(side, price, size);
    const OrderRef ref{index, book_.order(index).epoch};
    const std::int64_t life_ns = lifetime();
    if (draws_.uniform() < shape_.modify_share) {
      const auto until_modify =
          static_cast<std::int64_t>(static_cast<double>(life_ns) * draws_.uniform());
      schedule(ref, until_modify, /*is_modify=*/true);
    }
    schedule(ref, life_ns, /*is_modify=*/false);
    emit(kAdd, side, price, size, index);
  }

  // Draws

  // Uniform in 0..n-1 for n >= 1.
  std::int32_t below(std::int32_t n) {
    return std::min(static_cast<std::int32_t>(draws_.uniform() * n), n - 1);
  }

  std::int64_t arrival_gap() {
    return at_least_one_ns(draws_.exponential(shape_.mean_arrival_gap_ns));
  }

  std::int64_t lifetime() {
    double pick = draws_.uniform() * lifetime_total_weight_;
    double mean_ns = shape_.lifetimes.back().second;
    for (const auto& [weight, kind_mean_ns] : shape_.lifetimes) {
      if (pick < weight) {
        mean_ns = kind_mean_ns;
        break;
      }
      pick -= weight;
    }
    return at_least_one_ns(draws_.exponential(mean_ns));
  }

  std::int32_t order_size() { return lots(1.0); }
  std::int32_t aggressor_size() { return lots(shape_.aggressor_size_factor); }

  std::int32_t lots(double factor) {
    const double drawn =
        std::rint(factor * draws_.lognormal(shape_.size_log_mean, shape_.size_log_sigma));
    return static_cast<std::int32_t>(std::clamp(drawn, 1.0, static_cast<double>(shape_.max_size)));
  }

  static std::int64_t at_least_one_ns(double ns) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::rint(ns)));
  }

  // Output

  void schedule(OrderRef order, std::int64_t after_ns, bool is_modify) {
    schedule_.push(Scheduled{now_ + after_ns, order.index,
                             order.epoch << 1 | static_cast<std::uint32_t>(is_modify)});
  }

  // The session's time of the event now_ begins: its rows share it. Times rise strictly from
  // one event to the next, however close the activity clock packs them.
  void stamp() { ts_ns_ = last_ts_ns_ = std::max(clock_.at(now_), last_ts_ns_ + 1); }

  void emit(std::uint8_t action, std::uint8_t side, std::int64_t price_ticks, std::int32_t size,
            std::uint32_t index) {
    out_.ts_ns[row_] = ts_ns_;
    out_.action[row_] = action;
    out_.side[row_] = side;
    out_.price_ticks[row_] = price_ticks;
    out_.size[row_] = size;
    out_.order_id[row_] = shape_.first_order_id + index;
    ++row_;
  }

  const DayShape& shape_;
  const DayColumns& out_;
  const std::size_t rows_;
  std::size_t row_ = 0;
  RandomDraws draws_;
  const SessionClock clock_;
  Book book_;
  std::priority_queue<Scheduled, std::vector<Scheduled>, LaterFirst> schedule_;
  double lifetime_total_weight_ = 0.0;
  std::int64_t fair_;
  const std::int64_t fair_floor_;
  std::int64_t now_ = 0;  // on the activity clock
  std::int64_t next_arrival_ = 0;
  std::int64_t ts_ns_ = 0;  // of the event being written
  std::int64_t last_ts_ns_ = -1;
};

bool finite_in(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

void require_share(double value, const char* name) {
  require(finite_in(value, 0.0, 1.0), std::string(name) + " must be from 0 to 1");
}

void require_mean_ns(double value, const char* name) {
  require(finite_in(value, 0.0, kLongestMeanNs) && value > 0.0,
          std::string(name) + " must be above 0 and at most 1e12 ns");
}

}  // namespace

void validate_shape(const DayShape& shape) {
  require(shape.session_open_ns >= 0 && shape.session_open_ns < shape.session_close_ns &&
              shape.session_close_ns <= kDayNs,
          "session_open_ns and session_close_ns must be times of one day, open before close");
  require(finite_in(shape.open_activity, 1.0, 100.0), "open_activity must be from 1 to 100");
  require(finite_in(shape.close_activity, 1.0, 100.0), "close_activity must be from 1 to 100");
  require(finite_in(shape.activity_decay, 0.001, 1.0), "activity_decay must be from 0.001 to 1");
  require(shape.max_levels >= 0 && shape.max_levels <= kMostLevels,
          "max_levels must be from 0 to 10000");
  require(shape.start_price_ticks >= shape.max_levels + kFairFloorMargin &&
              shape.start_price_ticks <= kHighestStartPriceTicks,
          "start_price_ticks must be from max_levels + 8 to 2**52");
  require(shape.first_order_id >= 1 && shape.first_order_id <= kHighestFirstOrderId,
          "first_order_id must be from 1 to 2**62");
  require_mean_ns(shape.mean_arrival_gap_ns, "mean_arrival_gap_ns");
  require_share(shape.fair_move_share, "fair_move_share");
  require(shape.trade_action == kExecution || shape.trade_action == kTrade,
          "trade_action must be 'F' or 'T'");
  require_share(shape.trade_share, "trade_share");
  require_mean_ns(shape.stale_cancel_mean_ns, "stale_cancel_mean_ns");
  require(shape.fair_move_share + shape.trade_share < 1.0,
          "fair_move_share + trade_share must be below 1, leaving a share for adds");
  require(finite_in(shape.level_decay, 0.0, 1.0) && shape.level_decay < 1.0,
          "level_decay must be at least 0 and below 1");
  require(std::isfinite(shape.size_log_mean), "size_log_mean must be finite");
  require(finite_in(shape.size_log_sigma, 0.0, std::numeric_limits<double>::max()),
          "size_log_sigma must be finite and at least 0");
  require(shape.max_size >= 1, "max_size must be at least 1");
  require(!shape.lifetimes.empty(), "lifetimes must name at least one (weight, mean) kind");
  double total_weight = 0.0;
  for (const auto& [weight, mean_ns] : shape.lifetimes) {
    require(finite_in(weight, 0.0, std::numeric_limits<double>::max()),
            "lifetimes weights must be finite and at least 0");
    require_mean_ns(mean_ns, "lifetimes means");
    total_weight += weight;
  }
  require(total_weight > 0.0 && std::isfinite(total_weight),
          "lifetimes weights must have a finite sum above 0");
  require_share(shape.modify_share, "modify_share");
  require_share(shape.partial_cancel_share, "partial_cancel_share");
  require_share(shape.modify_down_share, "modify_down_share");
  require_share(shape.modify_up_share, "modify_up_share");
  require(shape.modify_down_share + shape.modify_up_share <= 1.0,
          "modify_down_share + modify_up_share must be at most 1");
  require(finite_in(shape.aggressor_size_factor, 0.0, 1e6) && shape.aggressor_size_factor > 0.0,
          "aggressor_size_factor must be above 0 and at most 1e6");
  require_share(shape.lean_buy_share, "lean_buy_share");
}

void generate_day(const DayShape& shape, std::uint64_t seed, const DayColumns& out) {
  validate_shape(shape);
  const std::size_t rows = out.ts_ns.size();
  for (const std::size_t length : {out.action.size(), out.side.size(), out.price_ticks.size(),
                                   out.size.size(), out.order_id.size()}) {
    require(length == rows, "the day's columns must have equal length");
  }
  require(rows <= std::numeric_limits<std::uint32_t>::max(),
          "a synthetic day has at most 2**32 - 1 events");
  DayGenerator(shape, seed, out).run();
}

}  // namespace mbo::synthetic
