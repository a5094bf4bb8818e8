#include "replay/replay_engine.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "batch/event_columns.hpp"

namespace py = pybind11;

namespace mbo::replay {
namespace {

// How far ahead of the row being applied the order table is prefetched (as the batch drivers).
constexpr Py_ssize_t kPrefetchRows = 8;

bool is_replay_action(unsigned char action) {
  switch (action) {
    case 'A':
    case 'C':
    case 'M':
    case 'T':
    case kExecution:
    case kClear:
    case kFrontAdd:
      return true;
    default:
      return false;
  }
}

bool is_side(unsigned char side) { return side == kBid || side == kAsk; }

bool needs_price(unsigned char action) { return action != kClear && action != 'C'; }

std::string byte_text(unsigned char byte) {
  char text[16];
  if (byte >= 0x20 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", byte);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
  }
  return text;
}

// Why a row is refused; empty when the row may be applied. A clear ignores its side, so only
// the other actions need one of the two sides. A cancel finds its order by id, so only the
// actions that put or trade at a price need a positive one (0 and below read as an empty
// side). A negative size would queue negative lots ahead of own orders and leave phantom lots
// after a trade, so no action takes one here.
std::string row_fault(unsigned char action, unsigned char side, std::int64_t price_ticks,
                      std::int32_t size) {
  if (!is_replay_action(action)) {
    return "action " + byte_text(action) + " is not one of 'A', 'C', 'M', 'T', 'F', 'R', 'S'";
  }
  if (action != kClear && !is_side(side)) return "side " + byte_text(side) + " is not 'B' or 'A'";
  if (needs_price(action) && price_ticks <= 0) {
    return "price_ticks " + std::to_string(price_ticks) + " is not positive";
  }
  if (size < 0) return "size " + std::to_string(size) + " is negative";
  return {};
}

// The test of every row, kept apart from the message so that a good row builds no string.
bool is_good_row(unsigned char action, unsigned char side, std::int64_t price_ticks,
                 std::int32_t size) {
  return is_replay_action(action) && (action == kClear || is_side(side)) &&
         (price_ticks > 0 || !needs_price(action)) && size >= 0;
}

// Python's repr of an argument that arrived as str or bytes: text that is not UTF-8 (only
// bytes can be) is shown as the bytes it was, so building the message cannot fail.
std::string argument_repr(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return py::repr(py::bytes(text)).cast<std::string>();
  }
  return py::repr(py::reinterpret_steal<py::str>(decoded)).cast<std::string>();
}

void check_size(std::int64_t size) {
  if (size <= 0 || size > INT32_MAX) {
    throw py::value_error("size must be a positive number of lots up to 2**31-1, got " +
                          std::to_string(size));
  }
}

// Raises the exception in flight as the Python exception it maps to, carrying the rows already
// applied and their fills, which moved the position and must not be lost. Call only from a
// catch block.
[[noreturn]] void raise_with_progress(Py_ssize_t rows_applied, const py::object& fills) {
  py::detail::try_translate_exceptions();
  py::error_already_set error;
  error.value().attr("rows_applied") = py::int_(rows_applied);
  error.value().attr("fills") = fills;
  throw error;
}

// The event-end marks of a replay, read in place: a one-dimensional contiguous uint8 column of
// the rows' length, or none (every row ends an event). The view keeps the memory exported for
// the call.
const std::uint8_t* event_end_column(const py::object& event_end, Py_ssize_t count,
                                     py::buffer_info& view) {
  if (event_end.is_none()) return nullptr;
  view = py::reinterpret_borrow<py::buffer>(event_end).request();
  if (view.ndim != 1 || view.itemsize != 1 || view.format != "B" || view.strides[0] != 1 ||
      view.shape[0] != count) {
    throw py::value_error("event_end must be a one-dimensional contiguous uint8 column of " +
                          std::to_string(count) + " rows");
  }
  return static_cast<const std::uint8_t*>(view.ptr);
}

void append_records(std::vector<FillRecord>& records, std::span<const FillRow> rows, bool taker) {
  for (const FillRow& row : rows) {
    records.push_back(
        FillRecord{row.order_id, {row.side}, row.price_ticks, row.size, row.ts_ns, taker});
  }
}

py::array_t<FillRecord> records_array(const std::vector<FillRecord>& records) {
  py::array_t<FillRecord> array(static_cast<py::ssize_t>(records.size()));
  if (!records.empty()) {
    std::memcpy(array.mutable_data(), records.data(), records.size() * sizeof(FillRecord));
  }
  return array;
}

}  // namespace

ReplayEngine* constructed_engine(PyObject* instance) {
  auto* object = reinterpret_cast<py::detail::instance*>(instance);
  // An instance with one native base keeps one slot, and the caller has checked that the base
  // is Engine. A Python class that also derives from another native class (the exact module's
  // MatchingEngineCpp, say) keeps a slot per native base in the order of its bases, so the
  // first slot may hold another type: find the Engine's by its type, as pybind11's own
  // argument loading does.
  const py::detail::value_and_holder holder =
      object->simple_layout
          ? object->get_value_and_holder()
          : object->get_value_and_holder(py::detail::get_type_info(typeid(ReplayEngine)),
                                         /*throw_if_missing=*/false);
  return holder && holder.holder_constructed() ? holder.value_ptr<ReplayEngine>() : nullptr;
}

char side_byte(const std::string& side) {
  if (side == "B") return kBid;
  if (side == "A") return kAsk;
  throw py::value_error("side must be 'B' or 'A', got " + argument_repr(side));
}

bool tif_rests(const std::string& tif) {
  if (tif == "GTC") return true;
  if (tif == "IOC") return false;
  throw py::value_error("tif must be 'GTC' or 'IOC', got " + argument_repr(tif));
}

ReplayEngine::ReplayEngine() {
  py::array_t<FillRecord> empty(0);
  empty.attr("flags").attr("writeable") = false;
  no_fills_ = std::move(empty);
}

py::object ReplayEngine::fills_array(std::span<const FillRow> rows, bool taker) const {
  if (rows.empty()) return no_fills_;
  std::vector<FillRecord> records;
  records.reserve(rows.size());
  append_records(records, rows, taker);
  return records_array(records);
}

py::object ReplayEngine::apply(std::int64_t ts_ns, char action, char side, std::int64_t price_ticks,
                               std::int32_t size, std::int64_t order_id) {
  const auto action_byte = static_cast<unsigned char>(action);
  const auto side_byte = static_cast<unsigned char>(side);
  if (!is_good_row(action_byte, side_byte, price_ticks, size))
    throw py::value_error(row_fault(action_byte, side_byte, price_ticks, size));
  const std::span<const FillRow> rows =
      engine_.apply_replay_event(ts_ns, action, side, price_ticks, size, order_id);
  observe_row(ts_ns);
  return fills_array(rows, /*taker=*/false);
}

py::tuple ReplayEngine::replay(const py::buffer& ts_ns, const py::buffer& action,
                               const py::buffer& side, const py::buffer& price_ticks,
                               const py::buffer& size, const py::buffer& order_id, Py_ssize_t start,
                               std::optional<Py_ssize_t> stop, std::optional<std::int64_t> until_ts,
                               bool stop_on_fill, std::int64_t stop_on_book, bool stop_on_trade,
                               bool stop_on_row, const py::object& on_match,
                               const py::object& event_end, bool book_prices_only) {
  const EventColumns columns = make_event_columns(ts_ns, action, side, price_ticks, size, order_id);
  if (!event_end.is_none() && !py::isinstance<py::buffer>(event_end)) {
    throw py::type_error("event_end must be a uint8 buffer or None");
  }
  py::buffer_info ends_view;
  const std::uint8_t* ends = event_end_column(event_end, columns.count, ends_view);
  const Py_ssize_t end = stop.value_or(columns.count);
  if (start < 0 || start > columns.count) {
    throw py::value_error("start must lie in 0.." + std::to_string(columns.count) + ", got " +
                          std::to_string(start));
  }
  if (end < start || end > columns.count) {
    throw py::value_error("stop must lie in " + std::to_string(start) + ".." +
                          std::to_string(columns.count) + ", got " + std::to_string(end));
  }

  if (stop_on_book < 0 || stop_on_book > INT32_MAX) {
    throw py::value_error("stop_on_book must lie in 0..2**31-1, got " +
                          std::to_string(stop_on_book));
  }
  const auto book_levels = static_cast<std::size_t>(stop_on_book);
  // The top as the replay starts: what the caller did in between (own orders) never wakes it.
  if (book_levels > 0) engine_.market_top_levels(book_levels, seen_bids_, seen_asks_);
  woke_ = 0;

  std::vector<FillRecord> fills;
  Py_ssize_t row = start;
  // What the rows of the event being applied did; the caller hears of it at the event's end.
  bool event_filled = false;
  bool event_traded = false;
  bool event_open = false;  // a row of the event is applied and its end is still to come
  try {
    for (; row < end; ++row) {
      const std::int64_t row_ts_ns = column_value(columns.ts_ns, row);
      // A stop in time falls between events: the rows of one event are applied together.
      if (until_ts && !event_open && row_ts_ns >= *until_ts) break;
      const auto row_action = column_value(columns.action, row);
      const auto row_side = column_value(columns.side, row);
      const std::int64_t row_price = column_value(columns.price_ticks, row);
      const std::int32_t row_size = column_value(columns.size, row);
      if (!is_good_row(row_action, row_side, row_price, row_size)) {
        throw py::value_error("row " + std::to_string(row) + ": " +
                              row_fault(row_action, row_side, row_price, row_size));
      }
      if (row + kPrefetchRows < end) {
        engine_.prefetch_order(column_value(columns.order_id, row + kPrefetchRows));
      }
      const std::size_t cleared_before = engine_.cleared_pending();
      const std::span<const FillRow> rows = engine_.apply_replay_event(
          row_ts_ns, static_cast<char>(row_action), static_cast<char>(row_side),
          row_price, row_size, column_value(columns.order_id, row));
      if (!rows.empty()) append_records(fills, rows, /*taker=*/false);
      // Only this row's own effect counts: ids that earlier clears left unpopped do not.
      event_filled = event_filled || !rows.empty() || engine_.cleared_pending() != cleared_before;
      event_traded = event_traded || row_action == kExecution || row_action == 'T';
      // The last row of the range ends its event too, so that a replay cut short still reports.
      if (ends != nullptr && column_value(ends, row) == 0 && row + 1 < end) {
        event_open = true;
        continue;
      }
      event_open = false;
      observe_row(row_ts_ns);
      if (stop_on_row) woke_ |= kWokeRow;
      if (stop_on_trade && event_traded) woke_ |= kWokeTrade;
      if (book_levels > 0 && top_changed(book_levels, book_prices_only)) woke_ |= kWokeBook;
      const bool filled = stop_on_fill && event_filled;
      event_filled = event_traded = false;
      // A matched event goes to on_match, when given, without leaving the replay; the replay
      // stops there only if on_match says so (or raises). Fills stop it first.
      if (woke_ != 0 && !filled && !on_match.is_none()) {
        const bool stop_here = py::cast<bool>(on_match(row, woke_));
        if (!stop_here) {
          woke_ = 0;
          continue;
        }
      }
      if (woke_ != 0 || filled) {
        ++row;  // the row that woke the caller counts as applied
        break;
      }
    }
  } catch (...) {
    raise_with_progress(row - start, records_array(fills));
  }
  return py::make_tuple(row - start, records_array(fills));
}

bool ReplayEngine::top_changed(std::size_t levels, bool prices_only) {
  engine_.market_top_levels(levels, now_bids_, now_asks_);
  const auto same_prices = [](const std::vector<DepthEntry>& a, const std::vector<DepthEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const DepthEntry& x, const DepthEntry& y) { return x.first == y.first; });
  };
  if (prices_only ? same_prices(now_bids_, seen_bids_) && same_prices(now_asks_, seen_asks_)
                  : now_bids_ == seen_bids_ && now_asks_ == seen_asks_) {
    return false;
  }
  seen_bids_.swap(now_bids_);
  seen_asks_.swap(now_asks_);
  return true;
}

py::object ReplayEngine::pop_cleared() {
  const std::vector<std::int64_t> cleared = engine_.pop_cleared();
  py::array_t<std::int64_t> ids(static_cast<py::ssize_t>(cleared.size()));
  if (!cleared.empty()) {
    std::memcpy(ids.mutable_data(), cleared.data(), cleared.size() * sizeof(std::int64_t));
  }
  return ids;
}

// Taker fills of the order itself first, then the maker fills its sweep gave own orders resting
// on the other side.
py::tuple ReplayEngine::place_limit(const std::string& side, std::int64_t price_ticks,
                                    std::int64_t size, const std::string& tif) {
  const char side_code = side_byte(side);
  check_size(size);
  if (price_ticks <= 0) {
    throw py::value_error("price_ticks must be positive, got " + std::to_string(price_ticks));
  }
  const bool rests = tif_rests(tif);
  const std::size_t first_maker = engine_.fill_count();
  auto [order_id, taker] = engine_.place_limit(
      side_code, price_ticks, static_cast<std::int32_t>(size), rests ? "GTC" : "IOC");
  std::vector<FillRecord> fills;
  append_records(fills, taker, /*taker=*/true);
  append_records(fills, engine_.fills_since(first_maker), /*taker=*/false);
  return py::make_tuple(order_id, records_array(fills));
}

py::object ReplayEngine::place_market(const std::string& side, std::int64_t size) {
  const char side_code = side_byte(side);
  check_size(size);
  const std::size_t first_maker = engine_.fill_count();
  const std::vector<FillRow> taker =
      engine_.place_market(side_code, static_cast<std::int32_t>(size));
  std::vector<FillRecord> fills;
  append_records(fills, taker, /*taker=*/true);
  append_records(fills, engine_.fills_since(first_maker), /*taker=*/false);
  return records_array(fills);
}

// None when no own order rests under order_id; else (the id while a remainder rests or -1,
// fills as place_limit gives them).
py::object ReplayEngine::amend(std::int64_t order_id, std::int64_t price_ticks, std::int64_t size) {
  check_size(size);
  if (price_ticks <= 0) {
    throw py::value_error("price_ticks must be positive, got " + std::to_string(price_ticks));
  }
  const std::size_t first_maker = engine_.fill_count();
  auto amended = engine_.amend(order_id, price_ticks, static_cast<std::int32_t>(size));
  if (!amended) return py::none();
  std::vector<FillRecord> fills;
  append_records(fills, amended->second, /*taker=*/true);
  append_records(fills, engine_.fills_since(first_maker), /*taker=*/false);
  return py::make_tuple(amended->first, records_array(fills));
}

py::object ReplayEngine::own_orders() const {
  const std::vector<OwnOrderRow> rows = engine_.own_orders();
  py::array_t<OwnOrderRecord> array(static_cast<py::ssize_t>(rows.size()));
  auto records = array.mutable_unchecked<1>();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [order_id, side, price_ticks, size, ahead] = rows[i];
    records(static_cast<py::ssize_t>(i)) =
        OwnOrderRecord{order_id, {side}, price_ticks, size, ahead};
  }
  return array;
}

py::typing::Dict<py::str, py::int_> ReplayEngine::book_integrity() const {
  py::typing::Dict<py::str, py::int_> counts;
  counts["rows"] = integrity_.rows();
  counts["crossed_rows"] = integrity_.crossed_rows();
  counts["locked_rows"] = integrity_.locked_rows();
  counts["feed_ns"] = integrity_.feed_ns();
  counts["crossed_ns"] = integrity_.crossed_ns();
  counts["locked_ns"] = integrity_.locked_ns();
  counts["first_crossed_ts_ns"] = integrity_.first_crossed_ts_ns();
  return counts;
}

BookDepth ReplayEngine::book_depth(std::int64_t levels) const {
  if (levels < 0 || levels > INT32_MAX) {
    throw py::value_error("levels must lie in 0..2**31-1, got " + std::to_string(levels));
  }
  return engine_.book_depth(static_cast<std::int32_t>(levels));
}

}  // namespace mbo::replay
