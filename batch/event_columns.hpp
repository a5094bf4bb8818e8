// The validated view of one batch: six parallel columns of market-by-order events, read in
// place from the caller's buffer objects. Row i is element i of every column.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace mbo {

// The six pointers address the first elements, which need not be aligned to their type: a
// view cast from any byte offset is just as contiguous. Read elements with column_value.
struct EventColumns {
  Py_ssize_t count;  // rows; the common length of all six columns
  const std::int64_t* ts_ns;
  const std::uint8_t* action;
  const std::uint8_t* side;
  const std::int64_t* price_ticks;
  const std::int32_t* size;
  const std::int64_t* order_id;
  // The views that keep the columns' memory exported while the rows are read; released when
  // the view is destroyed, at the end of the batch call.
  std::array<pybind11::buffer_info, 6> views;
};

// Element row of a column. memcpy reads an unaligned element without undefined behaviour,
// where a load through the typed pointer would not; compilers make it one ordinary load.
template <class T>
T column_value(const T* column, Py_ssize_t row) {
  T value;
  std::memcpy(
      &value,
      reinterpret_cast<const unsigned char*>(column) + static_cast<std::size_t>(row) * sizeof(T),
      sizeof(T));
  return value;
}

// Checks each column in order (one-dimensional, element type, contiguous, length of ts_ns)
// and throws pybind11::value_error at the first failure; a Python error raised by an
// exporter passes through unchanged. Nothing is copied.
EventColumns make_event_columns(const pybind11::buffer& ts_ns, const pybind11::buffer& action,
                                const pybind11::buffer& side, const pybind11::buffer& price_ticks,
                                const pybind11::buffer& size, const pybind11::buffer& order_id);

}  // namespace mbo
