#include "replay/market_tops.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "batch/event_columns.hpp"
#include "engine/matching_engine.hpp"

namespace py = pybind11;

namespace mbo::replay {
namespace {

// One state of the top: the time from which it holds, and the best prices (-1: empty side).
struct Top {
  std::int64_t ts_ns;
  std::int64_t bid;
  std::int64_t ask;
};

bool is_market_row(unsigned char action, unsigned char side) {
  switch (action) {
    case 'A':
    case 'C':
    case 'M':
    case 'T':
    case kExecution:
    case kFrontAdd:
      return side == kBid || side == kAsk;
    case kClear:
      return true;
    default:
      return false;
  }
}

// Records the top after a row. Rows sharing a time leave one state, the last (a reader looking
// up a time sees the book after every row of that time); a state equal to the one before it is
// dropped, so the series holds changes only.
void record(std::vector<Top>& tops, std::int64_t ts_ns, std::int64_t bid, std::int64_t ask) {
  if (!tops.empty() && tops.back().ts_ns == ts_ns) {
    tops.back().bid = bid;
    tops.back().ask = ask;
    const std::size_t n = tops.size();
    if (n >= 2 && tops[n - 2].bid == bid && tops[n - 2].ask == ask) tops.pop_back();
    return;
  }
  tops.push_back(Top{ts_ns, bid, ask});
}

py::array_t<std::int64_t> column_of(const std::vector<Top>& tops, std::int64_t Top::* member) {
  py::array_t<std::int64_t> column(static_cast<py::ssize_t>(tops.size()));
  std::int64_t* out = column.mutable_data();
  for (std::size_t i = 0; i < tops.size(); ++i) out[i] = tops[i].*member;
  return column;
}

py::tuple market_tops(const py::buffer& ts_ns, const py::buffer& action, const py::buffer& side,
                      const py::buffer& price_ticks, const py::buffer& size,
                      const py::buffer& order_id, const py::object& event_end) {
  const EventColumns columns = make_event_columns(ts_ns, action, side, price_ticks, size, order_id);
  // Event-end marks, read in place: the top is taken only after an event's last row.
  py::buffer_info ends_view;
  const std::uint8_t* ends = nullptr;
  if (!event_end.is_none()) {
    ends_view = py::reinterpret_borrow<py::buffer>(event_end).request();
    if (ends_view.ndim != 1 || ends_view.itemsize != 1 || ends_view.format != "B" ||
        ends_view.strides[0] != 1 || ends_view.shape[0] != columns.count) {
      throw py::value_error("event_end must be a one-dimensional contiguous uint8 column of " +
                            std::to_string(columns.count) + " rows");
    }
    ends = static_cast<const std::uint8_t*>(ends_view.ptr);
  }
  MatchingEngineCpp engine;
  std::vector<Top> tops;
  std::int64_t last_bid = -2;  // no state recorded yet: the first row always records one
  std::int64_t last_ask = -2;
  for (Py_ssize_t row = 0; row < columns.count; ++row) {
    const auto row_action = column_value(columns.action, row);
    const auto row_side = column_value(columns.side, row);
    if (!is_market_row(row_action, row_side)) {
      throw py::value_error("row " + std::to_string(row) +
                            ": not a replayable action and side (see Engine.replay)");
    }
    const std::int64_t row_ts_ns = column_value(columns.ts_ns, row);
    engine.apply_replay_event(row_ts_ns, static_cast<char>(row_action),
                              static_cast<char>(row_side), column_value(columns.price_ticks, row),
                              column_value(columns.size, row), column_value(columns.order_id, row));
    if (ends != nullptr && column_value(ends, row) == 0 && row + 1 < columns.count) continue;
    const auto [bid, ask] = engine.book_top();
    if (bid == last_bid && ask == last_ask) continue;
    record(tops, row_ts_ns, bid, ask);
    last_bid = bid;
    last_ask = ask;
  }
  return py::make_tuple(column_of(tops, &Top::ts_ns), column_of(tops, &Top::bid),
                        column_of(tops, &Top::ask));
}

}  // namespace

void add_market_tops(py::module_& module) {
  module.def("market_tops", &market_tops, py::arg("ts_ns"), py::arg("action"), py::arg("side"),
             py::arg("price_ticks"), py::arg("size"), py::arg("order_id"),
             py::arg("event_end") = py::none(),
             R"doc(The market's best bid and ask over six event columns, replayed in a book of
their own with no own orders: (ts_ns, bid, ask) int64 arrays, one row per change of the top, each
the state after the last row of its time (-1 for an empty side). With event_end (uint8, 1 where
a row ends its venue event) the top is read only at events' ends. Raises ValueError at a row
that Engine.replay would refuse.)doc");
}

}  // namespace mbo::replay
