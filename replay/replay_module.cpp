// matching_engine._replay: the Engine class with its methods, and the numpy record types of
// fills and own orders.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "replay/fast_apply.hpp"
#include "replay/formats_binding.hpp"
#include "replay/market_tops.hpp"
#include "replay/replay_engine.hpp"
#include "synthetic/synthetic_day.hpp"

namespace py = pybind11;
using mbo::replay::FillRecord;
using mbo::replay::OwnOrderRecord;
using mbo::replay::ReplayEngine;

namespace {

// Every method reaches its engine through engine_of: pybind11 hands a method of an instance
// whose __init__ never ran (made by Engine.__new__ alone) storage that holds no engine.
ReplayEngine& engine_of(py::handle self) {
  // The lambdas made by checked take self as a bare handle, so pybind11 does no type check of its
  // own, and Engine.cancel(5, 1) gets as far as this line. The test has to come before
  // constructed_engine, which reinterprets the pointer as a pybind11 instance and would read
  // unrelated memory for any other object.
  if (!py::isinstance<ReplayEngine>(self)) {
    throw py::type_error("an Engine method was called on " +
                         py::str(py::type::of(self)).cast<std::string>());
  }
  ReplayEngine* engine = mbo::replay::constructed_engine(self.ptr());
  if (engine == nullptr) throw py::type_error(mbo::replay::kNotInitialised);
  // The reference borrows from the Python instance, which owns the engine; the caller's reference
  // to self keeps it alive for the length of the call, so it must not be stored.
  return *engine;
}

// A method of ReplayEngine as a function of the Python instance, checked by engine_of.
template <class Result, class... Args>
auto checked(Result (ReplayEngine::*method)(Args...)) {
  // Args are deduced from the method's signature, so pybind11 converts the Python arguments to
  // exactly the parameter types that ReplayEngine declares. Parameter names are lost on the way,
  // so the py::arg list at each def must follow the method's parameter order; self is not listed
  // there.
  return [method](py::handle self, Args... args) -> Result {
    return (engine_of(self).*method)(std::forward<Args>(args)...);
  };
}
// A pointer to a const method is a type of its own that the template above does not match;
// book_depth, own_orders, book_integrity and woke bind through this overload.
template <class Result, class... Args>
auto checked(Result (ReplayEngine::*method)(Args...) const) {
  return [method](py::handle self, Args... args) -> Result {
    return (engine_of(self).*method)(std::forward<Args>(args)...);
  };
}

// The small adapters whose Python arguments differ from the engine's.
std::pair<std::int64_t, std::int64_t> book_top(py::handle self) {
  // book_top, position, now and advance_time belong to the inner MatchingEngineCpp rather than to
  // ReplayEngine, so checked cannot wrap them and each adapter calls engine_of itself.
  return engine_of(self).engine().book_top();
}
std::int64_t position(py::handle self) { return engine_of(self).engine().position(); }
std::int64_t now(py::handle self) { return engine_of(self).engine().now(); }
void advance_time(py::handle self, std::int64_t ts_ns) {
  // This goes straight to the inner engine without observe_row, so moving the clock adds no row
  // and no time to the book_integrity counts.
  engine_of(self).engine().advance_time(ts_ns);
}

// The synthetic day as six new columns in replay order; shape is a FeedShape, read by field.
py::tuple synthetic_day(std::size_t events, std::uint64_t seed, const py::object& shape) {
  // The attribute is looked up when the result is cast, so a missing field raises Python's
  // AttributeError from the cast that reads it.
  const auto field = [&shape](const char* name) { return shape.attr(name); };
  // A trade action of other than one character reaches validation as a byte it refuses.
  const auto trade_action = field("trade_action").cast<std::string>();
  // Designated initialisers must follow the declaration order of DayShape, and a member left out
  // here would silently take its default. The trade action's length is counted in UTF-8 bytes: "T"
  // passes as 84, while "TT", an empty string or a single accented letter gives 0. The cast of
  // lifetimes to a vector of pairs relies on pybind11/stl.h.
  const mbo::synthetic::DayShape day{
      .session_open_ns = field("session_open_ns").cast<std::int64_t>(),
      .session_close_ns = field("session_close_ns").cast<std::int64_t>(),
      .open_activity = field("open_activity").cast<double>(),
      .close_activity = field("close_activity").cast<double>(),
      .activity_decay = field("activity_decay").cast<double>(),
      .start_price_ticks = field("start_price_ticks").cast<std::int64_t>(),
      .first_order_id = field("first_order_id").cast<std::int64_t>(),
      .mean_arrival_gap_ns = field("mean_arrival_gap_ns").cast<double>(),
      .fair_move_share = field("fair_move_share").cast<double>(),
      .trade_share = field("trade_share").cast<double>(),
      .stale_cancel_mean_ns = field("stale_cancel_mean_ns").cast<double>(),
      .trade_action =
          trade_action.size() == 1 ? static_cast<std::uint8_t>(trade_action[0]) : std::uint8_t{0},
      .level_decay = field("level_decay").cast<double>(),
      .max_levels = field("max_levels").cast<std::int64_t>(),
      .size_log_mean = field("size_log_mean").cast<double>(),
      .size_log_sigma = field("size_log_sigma").cast<double>(),
      .max_size = field("max_size").cast<std::int32_t>(),
      .lifetimes = field("lifetimes").cast<std::vector<std::pair<double, double>>>(),
      .modify_share = field("modify_share").cast<double>(),
      .partial_cancel_share = field("partial_cancel_share").cast<double>(),
      .modify_down_share = field("modify_down_share").cast<double>(),
      .modify_up_share = field("modify_up_share").cast<double>(),
      .aggressor_size_factor = field("aggressor_size_factor").cast<double>(),
      .lean_buy_share = field("lean_buy_share").cast<double>(),
  };
  // Runs while the interpreter lock is held and before the columns are allocated, so a refused
  // shape costs no memory.
  mbo::synthetic::validate_shape(day);
  const auto rows = static_cast<py::ssize_t>(events);
  // The arrays start uninitialised, so generate_day has to write every row of them. The element
  // types are those that Engine.replay requires of its columns.
  py::array_t<std::int64_t> ts_ns(rows), price_ticks(rows), order_id(rows);
  py::array_t<std::uint8_t> action(rows), side(rows);
  py::array_t<std::int32_t> size(rows);
  // Each pair is a pointer into an array and its length; the views own nothing and rely on the
  // arrays above outliving them. The order is positional, and since ts_ns, price_ticks and
  // order_id share a type, swapping two of them would still compile.
  const mbo::synthetic::DayColumns columns{
      {ts_ns.mutable_data(), events}, {action.mutable_data(), events},
      {side.mutable_data(), events},  {price_ticks.mutable_data(), events},
      {size.mutable_data(), events},  {order_id.mutable_data(), events}};
  {
    // No Python object may be touched inside this block. The lock is taken back when the block
    // ends, also when an exception leaves it, so the tuple below is built with the lock held.
    py::gil_scoped_release release;  // the new arrays are reachable from nowhere else yet
    // day holds plain C++ copies of the fields, so the Python shape object is not read here.
    mbo::synthetic::generate_day(day, seed, columns);
  }
  // The order is that of the first six arguments of Engine.replay and market_tops, so the tuple
  // can be unpacked into either.
  return py::make_tuple(ts_ns, action, side, price_ticks, size, order_id);
}

}  // namespace

PYBIND11_MODULE(_replay, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "The replay engine's Pythonic native face; use it through matching_engine.Engine.";
  // Registration must precede any use of the record's dtype, including the empty array that the
  // ReplayEngine constructor makes. It records the struct's real offsets, padding included, which
  // lets records_array copy whole records with memcpy: with 8-byte alignment order_id is at 0,
  // side at 8, price_ticks at 16, size at 24, ts_ns at 32 and taker at 40, 48 bytes in all. The
  // member names become the column names Python sees.
  PYBIND11_NUMPY_DTYPE(FillRecord, order_id, side, price_ticks, size, ts_ns, taker);
  PYBIND11_NUMPY_DTYPE(OwnOrderRecord, order_id, side, price_ticks, size, queue_ahead);
  m.attr("FILL_DTYPE") = py::dtype::of<FillRecord>();
  m.attr("OWN_ORDER_DTYPE") = py::dtype::of<OwnOrderRecord>();

  py::class_<ReplayEngine> engine(m, "Engine", R"doc(
One instrument's order book replayed from a market-by-order feed, with own simulated orders
queued among the market's orders. Prices are integer ticks, times integer nanoseconds, sizes
integer lots. Not thread-safe; one engine per replay.)doc");

  // The six columns may be passed by position; kw_only makes everything after them keyword-only
  // and takes no parameter slot itself. A None for stop or until_ts becomes an empty optional
  // through pybind11/stl.h.
  engine.def(py::init<>())
      .def("replay", checked(&ReplayEngine::replay), py::arg("ts_ns"), py::arg("action"),
           py::arg("side"), py::arg("price_ticks"), py::arg("size"), py::arg("order_id"),
           py::kw_only(), py::arg("start") = 0, py::arg("stop") = py::none(),
           py::arg("until_ts") = py::none(), py::arg("stop_on_fill") = false,
           py::arg("stop_on_book") = 0, py::arg("stop_on_trade") = false,
           py::arg("stop_on_row") = false, py::arg("on_match") = py::none(),
           py::arg("event_end") = py::none(), py::arg("book_prices_only") = false,
           R"doc(Replays rows start..stop-1 of six event columns (int64 ts_ns, uint8 action,
uint8 side, int64 price_ticks, int32 size, int64 order_id), read in place.
Stops before the first row with ts_ns >= until_ts, and with stop_on_fill after the first row
that fills an own order or clears own orders; after the first row that changes any of the first
stop_on_book levels of either side of the market, own orders left out (0: none); with
stop_on_trade after the first trade or execution; with stop_on_row after every row (`woke` says
which matched). With on_match, a matched row goes to on_match(row, woke) instead, and the
replay stops after it only when that returns true. With event_end (a uint8 column, 1 where a
row ends its venue event), the rows of one event are applied together: every stop and match is
taken at an event's last row, for what any of its rows did, and until_ts is tested at an
event's first row only. With book_prices_only, stop_on_book watches the prices of its levels
alone, not their lots. Returns (rows applied, fills). A row whose
action is not one of A, C, M, T, F, R, S or whose side is not B or A (a clear's side is
ignored) raises
ValueError before it is applied; the exception carries rows_applied and fills of the rows
before it.)doc")
      .def("place_limit", checked(&ReplayEngine::place_limit), py::arg("side"),
           py::arg("price_ticks"), py::arg("size"), py::arg("tif") = "GTC",
           R"doc(Matches a limit order against the other side, best price first; with tif "GTC"
the remainder rests at the back of its queue, with "IOC" it lapses. Returns (order id, or -1
when nothing rests; fills: the order's taker fills, then maker fills it gave own orders on the
other side). Raises ValueError for a side other than "B"/"A", a size or price below 1, or
another tif.)doc")
      .def("place_market", checked(&ReplayEngine::place_market), py::arg("side"), py::arg("size"),
           "Matches a market order against the whole other side; the remainder lapses. Returns "
           "the fills, as place_limit.")
      .def("cancel", checked(&ReplayEngine::cancel), py::arg("order_id"),
           "Withdraws a resting own order; False when no own order rests under that id.")
      .def("amend", checked(&ReplayEngine::amend), py::arg("order_id"), py::arg("price_ticks"),
           py::arg("size"),
           R"doc(Amends a resting own order to price_ticks and size (the lots left open). A
smaller size at the same price keeps its queue place; a price change or a larger size re-enters
it under the same id as a "GTC" limit: it takes what it crosses and rests at the back of its
new queue. Returns None when no own order rests under that id, else (the id, or -1 when
nothing rests; fills, as place_limit).)doc")
      .def("pop_cleared", checked(&ReplayEngine::pop_cleared),
           "Ids of the own orders that the feed's clears cancelled since the last call, in the "
           "order they were cancelled (int64 array); the list is emptied.")
      .def("book_top", &book_top, "(best bid, best ask) in ticks, -1 for an empty side.")
      .def("book_depth", checked(&ReplayEngine::book_depth), py::arg("levels"),
           "Up to `levels` levels per side, best first: ([(price, size), ...] bids, asks).")
      .def("own_orders", checked(&ReplayEngine::own_orders),
           "Resting own orders in placement order (own orders array: order_id, side, "
           "price_ticks, size, queue_ahead).")
      .def("book_integrity", checked(&ReplayEngine::book_integrity),
           R"doc(How the market's book (own orders left out) stood after the rows this engine
applied: a dict of rows, crossed_rows (best bid above best ask), locked_rows (equal), feed_ns
(from the first row's time to the last's), crossed_ns and locked_ns (feed time spent so: a
row's state lasts until the next row's time) and first_crossed_ts_ns (-1: never crossed).)doc")
      .def("advance_time", &advance_time, py::arg("ts_ns"),
           "Moves the clock forward; RuntimeError if ts_ns is before it.")
      .def_property_readonly("position", &position, "Bought minus sold lots over every own fill.")
      .def_property_readonly("now", &now, "The engine clock in nanoseconds.")
      .def_property_readonly("woke", checked(&ReplayEngine::woke),
                             "What the last row of the last replay matched: 1 the book's top, "
                             "2 a trade, 4 any row (summed); 0 none.");
  mbo::replay::add_fast_apply(engine);

  // events and seed are unsigned, so a negative Python integer raises TypeError before
  // synthetic_day runs.
  m.def("synthetic_day", &synthetic_day, py::arg("events"), py::arg("seed"), py::arg("shape"),
        "The seeded synthetic day's six event columns; use matching_engine.synthetic.generate.");
  mbo::replay::add_formats(m);
  // market_tops replays in a MatchingEngineCpp of its own, so it needs neither the Engine class
  // nor the record dtypes registered above.
  mbo::replay::add_market_tops(m);
}
