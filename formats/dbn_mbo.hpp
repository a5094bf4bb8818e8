// DBN market-by-order records mapped to the feed's six event columns in one pass over the body
// of the file as it lies in memory (DBN versions 1 to 3 share the record). Plain C++, no Python:
// matching_engine.loaders.dbn reads the metadata, chooses the instrument and words the errors.
// Prices arrive in units of 1e-9 and leave in ticks; times are ts_recv, nanoseconds since the
// epoch; sizes are lots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/feed_columns.hpp"

namespace mbo::formats {

// The size of an MBO record; with ts_out each record carries 8 more bytes, its send time.
inline constexpr std::size_t kMboRecordSize = 56;

struct MboOptions {
  std::size_t record_size;      // the stride of the records: kMboRecordSize, or 8 more
  std::uint32_t instrument_id;  // records of other instruments are dropped and counted
  std::uint64_t tick_units;     // the tick in units of 1e-9; 0: the prices' greatest divisor
  // A modify that raises a resting order's size at its price leaves as a cancel of what rested
  // and an add of the new size, since the venue sends such an order to the back of its queue.
  bool size_up_loses_priority;
};

// Where the events go: the feed's columns. A record gives at most two rows (a split modify),
// and most files fewer than one a record, since trades and fills on the aggressor's side are
// dropped.
using MboColumns = FeedColumns;

// Where the pass writes what each row says about time, when asked (spans of the columns'
// length; empty spans are not written): event_end is 1 on the last row of each venue event (a
// record flagged last closes the event of the rows before it, dropped records included, and the
// last row closes the file's), ts_event_ns the venue's time of the row's record. A snapshot
// record carries its order's original time in ts_event, so its venue time is its receive time;
// a venue time before the previous record's is taken as that one (counted).
struct MboTimes {
  std::span<std::uint8_t> event_end;
  std::span<std::int64_t> ts_event_ns;
};

// What is wrong with a file, most important first: when a body has several faults, the
// first kind in this order is the one reported, at its first record.
enum class MboFault : std::uint8_t {
  kNone,
  kRecordType,      // not an MBO record (rtype 0xa0); the pass stops at the first
  kRecordLength,    // its length byte disagrees with the stride; the pass stops at the first
  kTimeBack,        // ts_recv before the previous record's of the instrument
  kAction,          // an action none of A, C, M, R, T, F, N
  kSizeRange,       // the size of a mapped record beyond 2**31 - 1
  kOrderIdRange,    // the order id of a mapped record beyond 2**63 - 1
  kUndefinedPrice,  // a mapped record (not a clear) without a price
  kOffTick,         // a mapped price that is not a whole number of the given tick
};

// What the pass made of the records. Every record of the instrument is mapped to one row (two
// for a modify that is split) or dropped and counted; a clear's side is written as 'B' and
// its price as 0. The rows are valid only when fault is kNone and the columns held them all.
struct MboMapping {
  std::size_t rows = 0;  // rows written to the columns
  // The columns filled up before the records ended: the pass stopped there, and the rest of
  // this mapping is incomplete. Columns of two rows per record never fill up.
  bool out_of_room = false;
  std::size_t other_instrument = 0;
  std::size_t trades = 0;              // T: where a trade happened; the F records name orders
  std::size_t aggressor_fills = 0;     // F on the side of its event's T: no resting order
  std::size_t fills_without_side = 0;  // F of side N (an auction's)
  std::size_t nones = 0;               // N
  std::size_t splits = 0;              // modifies left as a cancel and an add
  std::size_t unknown_ids = 0;         // C and M naming an order no A or M brought in since a clear
  std::size_t venue_time_repairs = 0;  // records whose venue time went back: given the previous
  std::uint64_t tick_units = 0;        // the tick the prices were divided by
  MboFault fault = MboFault::kNone;
  std::size_t fault_record = 0;     // index of the record at fault
  std::size_t previous_record = 0;  // for kTimeBack, the record whose time it goes back from
};

// Maps the records of `body` (whole records of options.record_size bytes, any alignment) to the
// rows of `out`, or as many as fit (see out_of_room), and their times to `times` when given.
// Throws std::invalid_argument for a stride other than 56 or 64, a body that is not whole
// records, or columns of unequal length.
MboMapping map_mbo_records(std::span<const std::byte> body, const MboOptions& options,
                           const MboColumns& out, const MboTimes& times = {});

}  // namespace mbo::formats
