#include "replay/formats_binding.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/dbn_mbo.hpp"

namespace py = pybind11;

namespace mbo::replay {
namespace {

using formats::MboFault;

const char* fault_name(MboFault fault) {
  switch (fault) {
    case MboFault::kNone:
      return "none";
    case MboFault::kRecordType:
      return "record type";
    case MboFault::kRecordLength:
      return "record length";
    case MboFault::kTimeBack:
      return "time back";
    case MboFault::kAction:
      return "action";
    case MboFault::kSizeRange:
      return "size range";
    case MboFault::kOrderIdRange:
      return "order id range";
    case MboFault::kUndefinedPrice:
      return "undefined price";
    case MboFault::kOffTick:
      return "off tick";
  }
  return "unknown";
}

// The records of a DBN MBO body into six new columns, allocated once for the most rows the
// records can give and shrunk in place to the rows written.
py::tuple map_dbn_mbo(const py::buffer& body, std::size_t record_size, std::uint32_t instrument_id,
                      std::uint64_t tick_units, bool size_up_loses_priority) {
  // The exported buffer keeps its memory and size while `records` holds it.
  const py::buffer_info records = body.request();
  if (records.itemsize != 1 || records.ndim != 1 || records.strides[0] != 1) {
    throw py::value_error("the records must be a contiguous buffer of bytes");
  }
  const auto bytes = static_cast<std::size_t>(records.size);
  const auto capacity = static_cast<py::ssize_t>(2 * (bytes / formats::kMboRecordSize));
  py::array_t<std::int64_t> ts_ns(capacity), price_ticks(capacity), order_id(capacity);
  py::array_t<std::uint8_t> action(capacity), side(capacity);
  py::array_t<std::int32_t> size(capacity);
  const auto rows = static_cast<std::size_t>(capacity);
  const formats::MboMapping mapping =
      formats::map_mbo_records({static_cast<const std::byte*>(records.ptr), bytes},
                               {.record_size = record_size,
                                .instrument_id = instrument_id,
                                .tick_units = tick_units,
                                .size_up_loses_priority = size_up_loses_priority},
                               {{ts_ns.mutable_data(), rows},
                                {action.mutable_data(), rows},
                                {side.mutable_data(), rows},
                                {price_ticks.mutable_data(), rows},
                                {size.mutable_data(), rows},
                                {order_id.mutable_data(), rows}});

  const std::vector<py::ssize_t> written{static_cast<py::ssize_t>(mapping.rows)};
  ts_ns.resize(written);
  action.resize(written);
  side.resize(written);
  price_ticks.resize(written);
  size.resize(written);
  order_id.resize(written);
  py::dict counts;
  counts["other_instrument"] = mapping.other_instrument;
  counts["trades"] = mapping.trades;
  counts["aggressor_fills"] = mapping.aggressor_fills;
  counts["fills_without_side"] = mapping.fills_without_side;
  counts["nones"] = mapping.nones;
  counts["splits"] = mapping.splits;
  counts["unknown_ids"] = mapping.unknown_ids;
  counts["tick_units"] = mapping.tick_units;
  py::object fault = py::none();
  if (mapping.fault != MboFault::kNone) {
    fault =
        py::make_tuple(fault_name(mapping.fault), mapping.fault_record, mapping.previous_record);
  }
  return py::make_tuple(py::make_tuple(ts_ns, action, side, price_ticks, size, order_id), counts,
                        fault);
}

}  // namespace

void add_formats(py::module_& module) {
  module.def("map_dbn_mbo", &map_dbn_mbo, py::arg("records"), py::arg("record_size"),
             py::arg("instrument_id"), py::arg("tick_units"), py::arg("size_up_loses_priority"),
             R"doc(Maps the records of a DBN MBO body (bytes-like, whole records of record_size
bytes, read in place) to six new event columns in one pass; use matching_engine.load_dbn.
Records of other instruments are dropped; tick_units 0 divides the prices by their greatest
common divisor. Returns (columns, counts, fault): fault is None, or (kind, record index,
index of the previous record of the instrument) of the most important fault, whose kind is
one of "record type", "record length", "time back", "action", "size range",
"order id range", "undefined price", "off tick", in that order.)doc");
}

}  // namespace mbo::replay
