// libFuzzer target over the engine: turns bytes into a stream of feed events (executions of
// named orders and clears included), own orders, cancels, clock moves and queries, and checks
// the book's invariants after every call.
// The first byte chooses the feed: well formed (fresh ids, cancels and modifies only of orders
// known to rest, trades on 'B' and 'A', executions of resting orders followed by the feed's
// cancel of what they executed) or raw (any byte, any number). Prices cluster in regions far
// apart, so that the price window of a fuzz build (MATCHING_ENGINE_SMALL_LADDER) keeps moving.
// Under a well-formed feed every level's aggregate must equal the sizes resting there; under a
// raw feed only the structure (positive levels, intact queues, every order in its queue, the
// own-order index) is checked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/matching_engine.hpp"

namespace {

using mbo::MatchingEngineCpp;

// What the fuzzer knows for sure of a market order it added. An order at a price where trades
// or sweeps have run may have been consumed, so it is forgotten there: a well-formed feed never
// cancels or modifies an order that may be gone.
struct KnownOrder {
  char side;
  std::int64_t price_ticks;
  std::int32_t size;
};

class Driver {
 public:
  Driver(const std::uint8_t* data, std::size_t size) : in_(data, size) {
    well_formed_ = in_.ConsumeBool();
  }

  void run() {
    while (in_.remaining_bytes() > 0) {
      step();
      engine_.verify_invariants(well_formed_);
    }
  }

 private:
  // Mostly a few prices that collide often; else prices clustered in regions further apart
  // than the engine's window of prices (small in a fuzz build), so that levels arise outside
  // it and the window moves between regions; and any price at all for the raw feed.
  std::int64_t price() {
    const float roll = in_.ConsumeProbability<float>();
    if (roll < 0.75f) return in_.ConsumeIntegralInRange<std::int64_t>(1, 12);
    if (well_formed_ || roll < 0.95f) {
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
      constexpr std::int64_t kRegions[] = {5'000, 9'000, 1'000'000, kMax - 40, -7'000, kMin};
      const std::size_t regions = well_formed_ ? 4 : std::size(kRegions);
      return kRegions[in_.ConsumeIntegralInRange<std::size_t>(0, regions - 1)] +
             in_.ConsumeIntegralInRange<std::int64_t>(0, 40);
    }
    return in_.ConsumeIntegral<std::int64_t>();
  }

  char side() {
    if (well_formed_ || in_.ConsumeProbability<float>() < 0.8f)
      return in_.ConsumeBool() ? 'B' : 'A';
    return in_.ConsumeIntegral<char>();
  }

  std::int32_t size() {
    if (in_.ConsumeProbability<float>() < 0.9f)
      return in_.ConsumeIntegralInRange<std::int32_t>(1, 20);
    return well_formed_ ? in_.ConsumeIntegralInRange<std::int32_t>(
                              1, std::numeric_limits<std::int32_t>::max())
                        : in_.ConsumeIntegral<std::int32_t>();
  }

  std::int64_t next_time() {
    if (!well_formed_ && in_.ConsumeProbability<float>() < 0.1f) {
      clock_ = in_.ConsumeIntegral<std::int64_t>();
    } else if (clock_ < std::numeric_limits<std::int64_t>::max() - 1000) {
      clock_ += in_.ConsumeIntegralInRange<std::int64_t>(0, 1000);
    }
    return clock_;
  }

  void forget(char side, std::int64_t price_ticks) {
    for (auto it = known_.begin(); it != known_.end();) {
      it = it->second.side == side && it->second.price_ticks == price_ticks ? known_.erase(it)
                                                                            : std::next(it);
    }
  }

  void forget_swept(char taker_side, const std::vector<mbo::FillRow>& fills) {
    for (const mbo::FillRow& fill : fills) forget(taker_side == 'B' ? 'A' : 'B', fill.price_ticks);
  }

  // A feed event that the well-formed feed may send, or any event at all for the raw feed.
  void feed_event() {
    const std::int64_t ts = next_time();
    if (!well_formed_) {
      // Executions as often as trades, front adds as often as plain ones; a clear now and then.
      const char codes[] = {'A', 'C', 'M', 'T', 'A', 'T', 'C', 'M', 'F', 'F', 'S', 'S', 'R'};
      const float roll = in_.ConsumeProbability<float>();
      const char action = roll < 0.9f    ? codes[in_.ConsumeIntegralInRange(0, 11)]
                          : roll < 0.95f ? codes[12]
                                         : in_.ConsumeIntegral<char>();
      const bool replay_actions = in_.ConsumeProbability<float>() < 0.8f;
      const std::int64_t id = in_.ConsumeProbability<float>() < 0.9f
                                  ? in_.ConsumeIntegralInRange<std::int64_t>(0, 8)
                                  : in_.ConsumeIntegral<std::int64_t>();
      try {
        const char event_side = side();
        const std::int64_t event_price = price();
        const std::int32_t qty = in_.ConsumeProbability<float>() < 0.9f
                                     ? in_.ConsumeIntegralInRange<std::int32_t>(-3, 20)
                                     : in_.ConsumeIntegral<std::int32_t>();
        if (replay_actions) {
          engine_.apply_replay_event(ts, action, event_side, event_price, qty, id);
        } else {
          engine_.apply_event_code(ts, action, event_side, event_price, qty, id);
        }
      } catch (const std::runtime_error&) {  // unknown action
      }
      return;
    }
    const int kind = in_.ConsumeIntegralInRange(0, 5);
    if (kind == 5) {  // a clear, rarely; otherwise a hidden execution somewhere
      if (in_.ConsumeProbability<float>() < 0.1f) {
        engine_.apply_replay_event(ts, 'R', 'B', 0, 0, 0);
        known_.clear();
      } else {
        engine_.apply_replay_event(ts, 'F', side(), price(), size(), /*order_id=*/0);
      }
      return;
    }
    if (kind == 0 || known_.empty()) {  // add under a fresh id
      const KnownOrder order{side(), price(), size()};
      const std::int64_t id = next_id_++;
      engine_.apply_event_code(ts, 'A', order.side, order.price_ticks, order.size, id);
      known_[id] = order;
      return;
    }
    if (kind == 3) {  // trade on the side the orders rest under
      const char trade_side = side();
      const std::int64_t trade_price = price();
      engine_.apply_event_code(ts, 'T', trade_side, trade_price, size(), 0);
      forget(trade_side, trade_price);
      return;
    }
    auto it = std::next(known_.begin(),
                        in_.ConsumeIntegralInRange<std::ptrdiff_t>(0, std::ssize(known_) - 1));
    KnownOrder& order = it->second;
    if (kind == 4) {  // execution of the order, then the feed's cancel of what it executed
      const std::int32_t executed =
          in_.ConsumeIntegralInRange<std::int32_t>(1, order.size < 1 ? 1 : order.size);
      engine_.apply_replay_event(ts, 'F', order.side, order.price_ticks, executed, it->first);
      engine_.apply_replay_event(ts, 'C', order.side, order.price_ticks, executed, it->first);
      order.size = order.size > executed ? order.size - executed : 0;
      if (order.size == 0) known_.erase(it);
      return;
    }
    if (kind == 1) {  // cancel, in part or whole
      const std::int32_t cut =
          in_.ConsumeIntegralInRange<std::int32_t>(1, order.size < 1 ? 1 : order.size);
      engine_.apply_event_code(ts, 'C', order.side, order.price_ticks, cut, it->first);
      order.size = order.size > cut ? order.size - cut : 0;
      if (order.size == 0) known_.erase(it);
      return;
    }
    // modify: a new size, and maybe a new side or price
    KnownOrder moved = order;
    if (in_.ConsumeBool()) moved = KnownOrder{side(), price(), moved.size};
    moved.size = in_.ConsumeIntegralInRange<std::int32_t>(0, 40);
    engine_.apply_event_code(ts, 'M', moved.side, moved.price_ticks, moved.size, it->first);
    if (moved.size == 0 && moved.side == order.side && moved.price_ticks == order.price_ticks) {
      known_.erase(it);
    } else {
      order = moved;
    }
  }

  void step() {
    switch (in_.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3:
        feed_event();
        break;
      case 4: {
        const char taker =
            in_.ConsumeProbability<float>() < 0.9f ? side() : in_.ConsumeIntegral<char>();
        const std::int64_t limit =
            in_.ConsumeProbability<float>() < 0.95f ? price() : in_.ConsumeIntegral<std::int64_t>();
        const std::int32_t qty =
            in_.ConsumeProbability<float>() < 0.95f ? size() : in_.ConsumeIntegral<std::int32_t>();
        try {
          const auto [id, fills] =
              engine_.place_limit(taker, limit, qty, in_.ConsumeBool() ? "GTC" : "IOC");
          if (id != -1) own_ids_.push_back(id);
          forget_swept(taker, fills);
        } catch (const std::runtime_error&) {  // size or price not positive
        }
        break;
      }
      case 5: {
        const char taker = side();
        try {
          forget_swept(taker,
                       engine_.place_market(taker, in_.ConsumeProbability<float>() < 0.95f
                                                       ? size()
                                                       : in_.ConsumeIntegral<std::int32_t>()));
        } catch (const std::runtime_error&) {  // size not positive
        }
        break;
      }
      case 6:
        if (!own_ids_.empty()) {
          engine_.cancel(own_ids_[in_.ConsumeIntegralInRange<std::size_t>(0, own_ids_.size() - 1)]);
        } else {
          engine_.cancel(in_.ConsumeIntegral<std::int64_t>());
        }
        break;
      case 7:
        try {
          engine_.advance_time(in_.ConsumeBool() ? clock_ : in_.ConsumeIntegral<std::int64_t>());
        } catch (const std::runtime_error&) {  // backwards
        }
        break;
      case 8:
        try {
          engine_.book_depth(in_.ConsumeIntegral<std::int32_t>());
        } catch (const std::length_error&) {  // negative depth
        }
        break;
      default:
        engine_.book_top();
        engine_.own_orders();
        engine_.position();
        engine_.pop_cleared();
        break;
    }
  }

  FuzzedDataProvider in_;
  bool well_formed_;
  MatchingEngineCpp engine_;
  std::map<std::int64_t, KnownOrder> known_;
  std::vector<std::int64_t> own_ids_;
  std::int64_t next_id_ = 1;
  std::int64_t clock_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Driver(data, size).run();
  return 0;
}
