#include "batch/event_columns.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace py = pybind11;

namespace mbo {
namespace {

// The struct-module codes accepted for a column's element type. Exporters name an integer by
// its C type, so an int64 array arrives as "l" wherever a C long is 64 bits (numpy on Linux),
// and "n" is Py_ssize_t; each native code of the right width and signedness is the same
// element type. Byte-order prefixes are refused, "@" (native) included: native exporters write
// the bare code, and one rule, a single letter, is easier to state than a list of spellings.
template <class T>
bool is_format_of(std::string_view format);

template <>
bool is_format_of<std::int64_t>(std::string_view format) {
  return format == "q" || (format == "l" && sizeof(long) == 8) ||
         (format == "n" && sizeof(Py_ssize_t) == 8);
}

template <>
bool is_format_of<std::int32_t>(std::string_view format) {
  return format == "i" || (format == "l" && sizeof(long) == 4);
}

template <>
bool is_format_of<std::uint8_t>(std::string_view format) {
  return format == "B";
}

template <class T>
const T* checked_column(const py::buffer& column, const char* name, py::buffer_info& view,
                        const Py_ssize_t* expected_count) {
  view = column.request();  // read-only, with strides and format
  if (view.ndim != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
  if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || !is_format_of<T>(view.format)) {
    throw py::value_error(std::string(name) + " has the wrong dtype");
  }
  if (view.strides[0] != static_cast<Py_ssize_t>(sizeof(T))) {
    throw py::value_error(std::string(name) + " must be contiguous");
  }
  if (expected_count != nullptr && view.shape[0] != *expected_count) {
    throw py::value_error("batch columns must have equal length");
  }
  return static_cast<const T*>(view.ptr);
}

}  // namespace

EventColumns make_event_columns(const py::buffer& ts_ns, const py::buffer& action,
                                const py::buffer& side, const py::buffer& price_ticks,
                                const py::buffer& size, const py::buffer& order_id) {
  EventColumns columns{};
  columns.ts_ns = checked_column<std::int64_t>(ts_ns, "ts_ns", columns.views[0], nullptr);
  columns.count = columns.views[0].shape[0];
  const Py_ssize_t* count = &columns.count;
  columns.action = checked_column<std::uint8_t>(action, "action", columns.views[1], count);
  columns.side = checked_column<std::uint8_t>(side, "side", columns.views[2], count);
  columns.price_ticks =
      checked_column<std::int64_t>(price_ticks, "price_ticks", columns.views[3], count);
  columns.size = checked_column<std::int32_t>(size, "size", columns.views[4], count);
  columns.order_id = checked_column<std::int64_t>(order_id, "order_id", columns.views[5], count);
  return columns;
}

}  // namespace mbo
