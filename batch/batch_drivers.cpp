#include "batch/batch_drivers.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "batch/event_columns.hpp"

namespace py = pybind11;

namespace mbo {
namespace {

// How far ahead of the row being applied the order table is prefetched: far enough for the
// load to finish first, near enough for it to be still in cache when its row comes.
constexpr Py_ssize_t kPrefetchRows = 8;

std::span<const FillRow> apply_row(MatchingEngineCpp& engine, const EventColumns& columns,
                                   Py_ssize_t row) {
  if (row + kPrefetchRows < columns.count) {
    engine.prefetch_order(column_value(columns.order_id, row + kPrefetchRows));
  }
  return engine.apply_event_code(
      column_value(columns.ts_ns, row), static_cast<char>(column_value(columns.action, row)),
      static_cast<char>(column_value(columns.side, row)), column_value(columns.price_ticks, row),
      column_value(columns.size, row), column_value(columns.order_id, row));
}

void append(std::vector<FillRow>& fills, std::span<const FillRow> rows) {
  fills.insert(fills.end(), rows.begin(), rows.end());
}

// Raises the exception in flight as the Python exception it normally maps to, carrying the
// rows already applied and their fills, which moved the position and must not be lost.
// Call only from a catch block.
[[noreturn]] void raise_with_progress(Py_ssize_t rows_applied, const std::vector<FillRow>& fills) {
  py::detail::try_translate_exceptions();
  py::error_already_set error;
  error.value().attr("rows_applied") = py::int_(rows_applied);
  error.value().attr("fills") = py::cast(fills);
  throw error;
}

// Two's complement, wrapping like the packed format it is stored in.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A bytes object written in place with packed little-endian int64 values, sized for the most
// values it can receive and cut to the values written at the end: the values are never copied
// out of a second buffer, and pages it never reaches are never touched.
class Int64BytesWriter {
 public:
  // Throws pybind11::error_already_set (MemoryError) when the object cannot be allocated.
  explicit Int64BytesWriter(Py_ssize_t most_values)
      : bytes_(new_bytes(std::max<Py_ssize_t>(most_values, 1))),
        data_(PyBytes_AS_STRING(bytes_.ptr())) {}

  // Writes value number index, which the caller keeps below the number of values given to the
  // constructor: columns written row by row share one count, instead of each checking its own
  // on every row.
  void put(Py_ssize_t index, std::int64_t value) {
    if constexpr (std::endian::native == std::endian::big) {
      value = static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(value)));
    }
    std::memcpy(data_ + index * static_cast<Py_ssize_t>(sizeof value), &value, sizeof value);
  }

  // The first count values, count at most the number given to the constructor; the writer is
  // spent.
  py::bytes finish(Py_ssize_t count) {
    resize(count);
    return py::reinterpret_steal<py::bytes>(bytes_.release());
  }

 private:
  static py::object new_bytes(Py_ssize_t values) {
    PyObject* bytes =
        PyBytes_FromStringAndSize(nullptr, values * static_cast<Py_ssize_t>(sizeof(std::int64_t)));
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bytes);
  }

  // The object is referenced only here, as resizing requires. On failure the old object is
  // released and MemoryError is set.
  void resize(Py_ssize_t values) {
    PyObject* bytes = bytes_.release().ptr();
    if (_PyBytes_Resize(&bytes, values * static_cast<Py_ssize_t>(sizeof(std::int64_t))) < 0) {
      throw py::error_already_set();
    }
    bytes_ = py::reinterpret_steal<py::object>(bytes);
  }

  py::object bytes_;
  char* data_;  // the object's contents, in place until the final resize
};

}  // namespace

std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
  const EventColumns columns = make_event_columns(ts_ns, action, side, price_ticks, size, order_id);
  std::vector<FillRow> fills;
  Py_ssize_t row = 0;
  try {
    while (row < columns.count) {
      const std::span<const FillRow> rows = apply_row(engine, columns, row);
      ++row;  // applied, even if collecting its fills runs out of memory below
      append(fills, rows);
    }
  } catch (...) {
    raise_with_progress(row, fills);
  }
  return fills;
}

py::tuple apply_events_batch_with_marks(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
  const EventColumns columns = make_event_columns(ts_ns, action, side, price_ticks, size, order_id);
  std::vector<FillRow> fills;
  // At most one mark per row: marks < row <= columns.count whenever a mark is written.
  Int64BytesWriter mark_ts_ns(columns.count);
  Int64BytesWriter mark_bid_ask_sum(columns.count);
  Py_ssize_t marks = 0;
  Py_ssize_t row = 0;
  try {
    while (row < columns.count) {
      const std::span<const FillRow> rows = apply_row(engine, columns, row);
      const std::int64_t row_ts_ns = column_value(columns.ts_ns, row);
      ++row;  // applied, even if collecting its fills runs out of memory below
      append(fills, rows);
      // A best price of 0 is a level; -1 is an empty side.
      const auto [bid, ask] = engine.book_top();
      if (bid >= 0 && ask >= 0) {
        mark_ts_ns.put(marks, row_ts_ns);
        mark_bid_ask_sum.put(marks, wrapping_sum(bid, ask));
        ++marks;
      }
    }
  } catch (...) {
    raise_with_progress(row, fills);
  }
  py::bytes sums = mark_bid_ask_sum.finish(marks);
  py::bytes times = mark_ts_ns.finish(marks);
  return py::make_tuple(py::cast(fills), times, sums);
}

py::tuple apply_events_until_fill(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                  const py::buffer& action, const py::buffer& side,
                                  const py::buffer& price_ticks, const py::buffer& size,
                                  const py::buffer& order_id) {
  const EventColumns columns = make_event_columns(ts_ns, action, side, price_ticks, size, order_id);
  Py_ssize_t row = 0;
  std::span<const FillRow> fills;
  try {
    for (; row < columns.count; ++row) {
      fills = apply_row(engine, columns, row);
      if (!fills.empty()) {
        ++row;  // the filling row counts as applied
        break;
      }
    }
  } catch (...) {
    raise_with_progress(row, {});
  }
  return py::make_tuple(row, py::cast(std::vector<FillRow>(fills.begin(), fills.end())));
}

}  // namespace mbo
