// The Pythonic face of the engine (matching_engine._replay): one Engine per replay, keyword
// arguments, every enumerated argument validated before the engine is touched, and results as
// numpy structured arrays. It converts and validates; the engine decides.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/book_integrity.hpp"
#include "engine/matching_engine.hpp"

namespace mbo::replay {

// One fill of an own order as Python sees it: a row of the fills array.
struct FillRecord {
  std::int64_t order_id;
  std::array<char, 1> side;  // b"B" or b"A"
  std::int64_t price_ticks;
  std::int32_t size;
  std::int64_t ts_ns;
  bool taker;  // the own order took liquidity (its entry sweep); false for resting fills
};

// One resting own order: a row of the own orders array.
struct OwnOrderRecord {
  std::int64_t order_id;
  std::array<char, 1> side;
  std::int64_t price_ticks;
  std::int64_t size;
  std::int64_t queue_ahead;  // quantity queued in front of it at its price
};

// The engine of one Python Engine instance, with the empty fills array that calls without a
// fill return (shared, read-only), so a replay event by event allocates nothing.
// Not thread-safe: calls are serialised by the interpreter lock, which is never released.
// Not copyable: it owns the engine.
class ReplayEngine {
 public:
  ReplayEngine();
  ReplayEngine(const ReplayEngine&) = delete;
  ReplayEngine& operator=(const ReplayEngine&) = delete;

  MatchingEngineCpp& engine() { return engine_; }
  const MatchingEngineCpp& engine() const { return engine_; }

  // Feed events
  pybind11::object apply(std::int64_t ts_ns, char action, char side, std::int64_t price_ticks,
                         std::int32_t size, std::int64_t order_id);
  pybind11::tuple replay(const pybind11::buffer& ts_ns, const pybind11::buffer& action,
                         const pybind11::buffer& side, const pybind11::buffer& price_ticks,
                         const pybind11::buffer& size, const pybind11::buffer& order_id,
                         Py_ssize_t start, std::optional<Py_ssize_t> stop,
                         std::optional<std::int64_t> until_ts, bool stop_on_fill,
                         std::int64_t stop_on_book, bool stop_on_trade, bool stop_on_row,
                         const pybind11::object& on_match, const pybind11::object& event_end,
                         bool book_prices_only);
  // What the last row a replay applied matched of its stop_on_book, stop_on_trade and
  // stop_on_row (kWokeBook | kWokeTrade | kWokeRow); 0 when it matched none or no row applied.
  int woke() const { return woke_; }
  pybind11::object pop_cleared();

  // Own orders
  pybind11::tuple place_limit(const std::string& side, std::int64_t price_ticks, std::int64_t size,
                              const std::string& tif);
  pybind11::object place_market(const std::string& side, std::int64_t size);
  bool cancel(std::int64_t order_id) { return engine_.cancel(order_id); }
  pybind11::object amend(std::int64_t order_id, std::int64_t price_ticks, std::int64_t size);

  // Queries
  pybind11::object own_orders() const;
  // The crossed and locked counts of the market's book (own orders left out) over every row
  // this engine applied, as a dict.
  pybind11::typing::Dict<pybind11::str, pybind11::int_> book_integrity() const;
  BookDepth book_depth(std::int64_t levels) const;

  // The fills array of the given rows; the shared empty array when there are none.
  pybind11::object fills_array(std::span<const FillRow> rows, bool taker) const;

 private:
  // Counts the market's top after a row.
  void observe_row(std::int64_t ts_ns) {
    const auto [bid, ask] = engine_.market_top();
    integrity_.observe(ts_ns, bid, ask);
  }
  // Whether the row just applied changed the first `levels` levels of either side since the
  // last look (their prices alone when prices_only); remembers what it saw.
  bool top_changed(std::size_t levels, bool prices_only);

  MatchingEngineCpp engine_;
  BookIntegrity integrity_;
  pybind11::object no_fills_;
  // The top of the book a replay watches: as last seen, and as after the row just applied.
  // Kept between calls so that a replay row by row allocates nothing.
  std::vector<DepthEntry> seen_bids_, seen_asks_, now_bids_, now_asks_;
  int woke_ = 0;
};

// What a replay row matched: a bit each for the book, a trade and any row.
inline constexpr int kWokeBook = 1;
inline constexpr int kWokeTrade = 2;
inline constexpr int kWokeRow = 4;

// The engine of a Python Engine instance; nullptr when its __init__ never ran (an instance
// made by Engine.__new__ alone), whose storage pybind11 would otherwise hand to a method
// uninitialised. The caller has checked that instance is an Engine; its class may derive from
// other native classes too, whose storage is never taken for the engine's. Never throws.
ReplayEngine* constructed_engine(PyObject* instance);
inline constexpr const char* kNotInitialised =
    "Engine instance is not initialised: __init__() was not called";

// Validation of the enumerated arguments; each throws pybind11::value_error naming the allowed
// values and the value given.
char side_byte(const std::string& side);
bool tif_rests(const std::string& tif);

}  // namespace mbo::replay
