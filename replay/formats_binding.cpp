#include "replay/formats_binding.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/feed_columns.hpp"
#include "formats/dbn_mbo.hpp"
#include "formats/lobster_reconcile.hpp"
#include "formats/page_block.hpp"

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

// The six columns of a pass in one page block, with its two time columns, each with room for
// `capacity` rows and laid out widest first (ts_ns, price_ticks, order_id, ts_event_ns, size,
// action, side, event_end) so that each is aligned.
struct ColumnBlock {
  explicit ColumnBlock(std::size_t capacity)
      : block(capacity * kBytesPerRow),
        columns{.ts_ns = {at<std::int64_t>(0), capacity},
                .action = {at<std::uint8_t>(36 * capacity), capacity},
                .side = {at<std::uint8_t>(37 * capacity), capacity},
                .price_ticks = {at<std::int64_t>(8 * capacity), capacity},
                .size = {at<std::int32_t>(32 * capacity), capacity},
                .order_id = {at<std::int64_t>(16 * capacity), capacity}},
        times{.event_end = {at<std::uint8_t>(38 * capacity), capacity},
              .ts_event_ns = {at<std::int64_t>(24 * capacity), capacity}} {}

  static constexpr std::size_t kBytesPerRow = 8 + 8 + 8 + 8 + 4 + 1 + 1 + 1;

  template <typename T>
  T* at(std::size_t offset) const {
    return reinterpret_cast<T*>(block.data() + offset);
  }

  formats::PageBlock block;
  FeedColumns columns;
  formats::MboTimes times;
};

// The first `rows` rows of a column as a writable numpy array over the block that `base` owns.
template <typename T>
py::array_t<T> column_view(std::span<T> column, std::size_t rows, const py::capsule& base) {
  return py::array_t<T>({static_cast<py::ssize_t>(rows)}, column.data(), base);
}

// The records of a DBN MBO body into six new columns, views of one block, each as long as the
// rows written. The block first has room for one row per record, which most files do not fill
// (their dropped trades outnumber their split modifies), so that its memory is about the rows';
// a file that gives more is mapped again into room for two rows per record, the most it can.
py::tuple map_dbn_mbo(const py::buffer& body, std::size_t record_size, std::uint32_t instrument_id,
                      std::uint64_t tick_units, bool size_up_loses_priority) {
  // The exported buffer keeps its memory and size while `records` holds it.
  const py::buffer_info records = body.request();
  if (records.itemsize != 1 || records.ndim != 1 || records.strides[0] != 1) {
    throw py::value_error("the records must be a contiguous buffer of bytes");
  }
  const auto bytes = static_cast<std::size_t>(records.size);
  const auto map_into = [&](const ColumnBlock& block) {
    return formats::map_mbo_records({static_cast<const std::byte*>(records.ptr), bytes},
                                    {.record_size = record_size,
                                     .instrument_id = instrument_id,
                                     .tick_units = tick_units,
                                     .size_up_loses_priority = size_up_loses_priority},
                                    block.columns, block.times);
  };
  const std::size_t records_at_most = bytes / formats::kMboRecordSize;
  auto owner = std::make_unique<ColumnBlock>(records_at_most);
  formats::MboMapping mapping = map_into(*owner);
  if (mapping.out_of_room) {
    owner = std::make_unique<ColumnBlock>(2 * records_at_most);
    mapping = map_into(*owner);
  }
  const FeedColumns out = owner->columns;
  const formats::MboTimes times = owner->times;

  // The block lives as long as the last column: each holds the capsule that frees it. The
  // capsule takes the block over only once it exists; until then owner frees it.
  const py::capsule base(owner.get(),
                         [](void* block) { delete static_cast<ColumnBlock*>(block); });
  owner.release();
  const std::size_t rows = mapping.rows;
  const py::tuple columns =
      py::make_tuple(column_view(out.ts_ns, rows, base), column_view(out.action, rows, base),
                     column_view(out.side, rows, base), column_view(out.price_ticks, rows, base),
                     column_view(out.size, rows, base), column_view(out.order_id, rows, base));
  py::dict counts;
  counts["other_instrument"] = mapping.other_instrument;
  counts["trades"] = mapping.trades;
  counts["aggressor_fills"] = mapping.aggressor_fills;
  counts["fills_without_side"] = mapping.fills_without_side;
  counts["nones"] = mapping.nones;
  counts["splits"] = mapping.splits;
  counts["unknown_ids"] = mapping.unknown_ids;
  counts["tick_units"] = mapping.tick_units;
  counts["venue_time_repairs"] = mapping.venue_time_repairs;
  py::object fault = py::none();
  if (mapping.fault != MboFault::kNone) {
    fault =
        py::make_tuple(fault_name(mapping.fault), mapping.fault_record, mapping.previous_record);
  }
  const py::tuple time_columns = py::make_tuple(column_view(times.event_end, rows, base),
                                                column_view(times.ts_event_ns, rows, base));
  return py::make_tuple(columns, counts, fault, time_columns);
}

// A read-only view of a one-dimensional C-contiguous array of T.
template <typename T>
std::span<const T> column_of(const py::array_t<T, py::array::c_style>& array, const char* name) {
  if (array.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
  return {array.data(), static_cast<std::size_t>(array.size())};
}

// A vector's values as a new numpy array.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
  return array;
}

using I64 = py::array_t<std::int64_t, py::array::c_style>;

using U8 = py::array_t<std::uint8_t, py::array::c_style>;

// The events of a LOBSTER feed reconciled with its orderbook file, as six new columns, the
// patch counts and where each message's rows end. The arrays are read in place, under the
// interpreter lock: another thread could write to them otherwise.
py::tuple reconcile_lobster(const I64& ts_ns, const U8& action, const U8& side,
                            const I64& price_ticks,
                            const py::array_t<std::int32_t, py::array::c_style>& size,
                            const I64& order_id, std::size_t seed_rows, const I64& message_end,
                            const I64& message_ts_ns, const I64& book, std::int64_t first_patch_id) {
  if (book.ndim() != 2) throw py::value_error("the orderbook must be a two-dimensional array");
  const formats::LobsterEvents events{column_of(ts_ns, "ts_ns"), column_of(action, "action"),
                                      column_of(side, "side"),
                                      column_of(price_ticks, "price_ticks"),
                                      column_of(size, "size"), column_of(order_id, "order_id")};
  const formats::LobsterMessages messages{seed_rows, column_of(message_end, "message_end"),
                                          column_of(message_ts_ns, "message_ts_ns")};
  if (book.shape(1) % 4 != 0) throw py::value_error("the orderbook needs 4 values per level");
  const formats::LobsterBook levels{{book.data(), static_cast<std::size_t>(book.size())},
                                    static_cast<std::size_t>(book.shape(1) / 4)};
  formats::ReconciledFeed out;
  try {
    out = formats::reconcile_lobster(events, messages, levels, first_patch_id);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  const formats::ReconcileCounts& c = out.counts;
  py::dict counts;
  counts["left_window"] = c.left_window;
  counts["left_window_lots"] = c.left_window_lots;
  counts["trimmed"] = c.trimmed;
  counts["trimmed_lots"] = c.trimmed_lots;
  counts["restored"] = c.restored;
  counts["restored_lots"] = c.restored_lots;
  counts["aimed_restored"] = c.aimed_restored;
  counts["aimed_newest"] = c.aimed_newest;
  const py::tuple columns =
      py::make_tuple(array_of(out.ts_ns), array_of(out.action), array_of(out.side),
                     array_of(out.price_ticks), array_of(out.size), array_of(out.order_id));
  return py::make_tuple(columns, counts, array_of(out.message_end));
}

}  // namespace

void add_formats(py::module_& module) {
  module.def("map_dbn_mbo", &map_dbn_mbo, py::arg("records"), py::arg("record_size"),
             py::arg("instrument_id"), py::arg("tick_units"), py::arg("size_up_loses_priority"),
             R"doc(Maps the records of a DBN MBO body (bytes-like, whole records of record_size
bytes, read in place) to six new event columns in one pass; use matching_engine.load_dbn.
The columns are writable views of one new block of memory, freed with the last of them.
Records of other instruments are dropped; tick_units 0 divides the prices by their greatest
common divisor. Returns (columns, counts, fault, (event_end, ts_event_ns)): event_end is 1 on
each row that ends a venue event (a record flagged last), ts_event_ns the venue's time of each
row (a snapshot record's receive time; never going back: the count venue_time_repairs says how
often it would have). fault is None, or (kind, record index,
index of the previous record of the instrument) of the most important fault, whose kind is
one of "record type", "record length", "time back", "action", "size range",
"order id range", "undefined price", "off tick", in that order.)doc");
  module.def("reconcile_lobster", &reconcile_lobster, py::arg("ts_ns"), py::arg("action"),
             py::arg("side"), py::arg("price_ticks"), py::arg("size"), py::arg("order_id"),
             py::arg("seed_rows"), py::arg("message_end"), py::arg("message_ts_ns"),
             py::arg("book"), py::arg("first_patch_id"),
             R"doc(Reconciles the events of a LOBSTER feed (seed adds, then each message's A, C
and F rows) with its orderbook file in one pass; use matching_engine.load_lobster. Message k's
rows end at message_end[k]; book row k (4 values per level: ask price, ask size, bid price, bid
size; prices in ticks, size 0 for an empty level) is the book after it. Behind message k's rows
come the patches that make the market's first levels equal book row k, at message_ts_ns[k]:
cancels of lots where the file shows none, cancels of a level's newest lots where it shows
fewer, and front adds ('S', fresh ids from first_patch_id down) where it shows more. Returns
(six new columns, counts, where each message's rows and patches end in them).)doc");
}

}  // namespace mbo::replay
