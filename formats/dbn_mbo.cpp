#include "formats/dbn_mbo.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engine/flat_hash_map.hpp"
#include "formats/page_block.hpp"

namespace mbo::formats {
namespace {

static_assert(std::endian::native == std::endian::little, "DBN records are little-endian");

// Byte offsets of the fields the mapping reads, the same in DBN versions 1 to 3.
constexpr std::size_t kLengthAt = 0;      // u8: the record's length in 4-byte units
constexpr std::size_t kRtypeAt = 1;       // u8
constexpr std::size_t kInstrumentAt = 4;  // u32
constexpr std::size_t kTsEventAt = 8;     // i64, the venue's time, nanoseconds since the epoch
constexpr std::size_t kOrderIdAt = 16;    // u64
constexpr std::size_t kPriceAt = 24;      // i64, units of 1e-9
constexpr std::size_t kSizeAt = 32;       // u32
constexpr std::size_t kFlagsAt = 36;      // u8
constexpr std::size_t kActionAt = 38;     // u8
constexpr std::size_t kSideAt = 39;       // u8
constexpr std::size_t kTsRecvAt = 40;     // i64, nanoseconds since the epoch

constexpr std::uint8_t kMboRtype = 0xA0;
constexpr std::uint8_t kLastOfEvent = 128;  // flag of an event's last record
constexpr std::uint8_t kSnapshot = 32;      // flag of a snapshot record
constexpr std::int64_t kUndefinedPrice = std::numeric_limits<std::int64_t>::max();
constexpr std::uint8_t kAdd = 'A';
constexpr std::uint8_t kCancel = 'C';
constexpr std::uint8_t kModify = 'M';
constexpr std::uint8_t kClear = 'R';
constexpr std::uint8_t kTrade = 'T';
constexpr std::uint8_t kFill = 'F';
constexpr std::uint8_t kNoAction = 'N';
constexpr std::uint8_t kBid = 'B';
constexpr std::uint8_t kAsk = 'A';
constexpr int kNoTrade = -1;  // no side byte: an event without a T record

template <typename T>
T load(const std::byte* record, std::size_t at) {
  T value;
  std::memcpy(&value, record + at, sizeof value);  // records need not be aligned
  return value;
}

// The fields of one record that the mapping uses.
struct Record {
  std::int64_t ts_ns;
  std::int64_t ts_event_ns;
  std::uint64_t order_id;
  std::int64_t price;
  std::uint32_t size;
  std::uint8_t flags;
  std::uint8_t action;
  std::uint8_t side;
};

Record read_record(const std::byte* record) {
  return {.ts_ns = load<std::int64_t>(record, kTsRecvAt),
          .ts_event_ns = load<std::int64_t>(record, kTsEventAt),
          .order_id = load<std::uint64_t>(record, kOrderIdAt),
          .price = load<std::int64_t>(record, kPriceAt),
          .size = load<std::uint32_t>(record, kSizeAt),
          .flags = load<std::uint8_t>(record, kFlagsAt),
          .action = load<std::uint8_t>(record, kActionAt),
          .side = load<std::uint8_t>(record, kSideAt)};
}

std::uint64_t magnitude(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? 0 - bits : bits;
}

// Division by one divisor, quick in floating point: below 2**53 the product with the
// reciprocal, rounded, is the quotient of every exact division, which multiplying back
// confirms. Other values, and the rare roundings that miss, take the integer division.
class Divisor {
 public:
  explicit Divisor(std::uint64_t divisor)
      : divisor_(divisor), reciprocal_(divisor == 0 ? 0.0 : 1.0 / static_cast<double>(divisor)) {}

  std::uint64_t value() const { return divisor_; }

  // Whether value is a whole multiple of the divisor (0 is of every divisor, even 0), and if
  // so the quotient.
  bool divides(std::uint64_t value, std::uint64_t& quotient) const {
    if (value < kExactInDouble) {
      quotient = static_cast<std::uint64_t>(static_cast<double>(value) * reciprocal_ + 0.5);
      if (quotient * divisor_ == value) return true;
    }
    if (divisor_ == 0) return false;
    quotient = value / divisor_;
    return value % divisor_ == 0;
  }

 private:
  static constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
  std::uint64_t divisor_;
  double reciprocal_;
};

// What the mapped records since the last clear say about one order.
struct OrderState {
  std::uint64_t order_id;
  std::int64_t price;     // of its latest record
  std::uint32_t resting;  // its latest add's or modify's size less the cancels since, >= 0
  std::uint32_t epoch;    // the table's epoch when it was written; 0 marks an empty slot
  std::uint8_t side;      // of its latest record
  bool known;             // an add or a modify brought it in
};
// Slots live in zeroed memory, read as they are: all zero bytes must be an empty state.
static_assert(std::is_trivial_v<OrderState> && std::is_standard_layout_v<OrderState>);

// Order states by order id: open addressing with linear probing, doubled when half full. The
// slots lie in a page block, whose zero bytes read as empty slots (epoch 0): a new table needs
// no pass of its own over its memory, which the kernel zeroes a (huge) page at a time as orders
// land. A clear forgets every order at once by starting the next epoch: a state of an earlier
// epoch reads as a new order's. Salted as the engine's tables (engine/flat_hash_map.hpp), so a
// file cannot be made of ids that share a slot.
class OrderTable {
 public:
  // Room for about `orders` orders before it first grows.
  explicit OrderTable(std::size_t orders) : salt_(table_salt(this)) {
    allocate(std::bit_ceil(std::max(2 * orders, kLeastCapacity)));
  }

  // Asks the processor to bring the order's first slot closer: an order id's slot is at a
  // random place in a table larger than the caches, fetched well before it is needed.
  void prefetch(std::uint64_t order_id) const { __builtin_prefetch(&slots_[home(order_id)]); }

  // The state of order_id since the last clear; a new one (not known, nothing resting) if the
  // records since then never named it.
  OrderState& find_or_add(std::uint64_t order_id) {
    for (std::size_t at = home(order_id);; at = (at + 1) & (capacity_ - 1)) {
      OrderState& slot = slots_[at];
      if (slot.epoch == 0) {
        if (2 * (used_ + 1) > capacity_) {
          grow();
          return find_or_add(order_id);
        }
        ++used_;
        return slot = fresh(order_id);
      }
      if (slot.order_id == order_id) {
        if (slot.epoch != epoch_) slot = fresh(order_id);
        return slot;
      }
    }
  }

  void forget_all() {
    if (++epoch_ == 0) {  // after 2**32 - 1 clears: empty every slot for real, once
      std::fill(slots_, slots_ + capacity_, OrderState{});
      used_ = 0;
      epoch_ = 1;
    }
  }

 private:
  static constexpr std::size_t kLeastCapacity = 1024;

  // A power of two of empty slots, the old ones released.
  void allocate(std::size_t capacity) {
    block_ = PageBlock(capacity * sizeof(OrderState));
    slots_ = reinterpret_cast<OrderState*>(block_.data());
    capacity_ = capacity;
    shift_ = 64 - std::countr_zero(capacity);
  }

  OrderState fresh(std::uint64_t order_id) const {
    return {
        .order_id = order_id, .price = 0, .resting = 0, .epoch = epoch_, .side = 0, .known = false};
  }

  // Order ids often count up, and the engine's salted Fibonacci hashing spreads them.
  std::size_t home(std::uint64_t order_id) const {
    return static_cast<std::size_t>(hash_key(static_cast<std::int64_t>(order_id), salt_) >>
                                    shift_);
  }

  // Twice the slots, holding the orders of this epoch alone.
  void grow() {
    PageBlock old_block = std::move(block_);
    const OrderState* old = slots_;
    const std::size_t old_capacity = capacity_;
    allocate(2 * old_capacity);
    used_ = 0;
    for (const OrderState& state : std::span(old, old_capacity)) {
      if (state.epoch != epoch_) continue;
      std::size_t at = home(state.order_id);
      while (slots_[at].epoch != 0) at = (at + 1) & (capacity_ - 1);
      slots_[at] = state;
      ++used_;
    }
  }

  PageBlock block_;
  OrderState* slots_ = nullptr;  // capacity_ slots in block_
  std::size_t capacity_ = 0;
  int shift_ = 0;  // 64 less log2 of the capacity
  std::size_t used_ = 0;
  std::uint32_t epoch_ = 1;
  std::uint64_t salt_;
};

// One pass over the records: each record of the instrument is checked, mapped to its rows or
// counted as dropped; then the prices are divided by the tick. Not copyable: one per call.
class MboPass {
 public:
  MboPass(std::span<const std::byte> body, const MboOptions& options, const MboColumns& out,
          const MboTimes& times)
      : body_(body),
        options_(options),
        out_(out),
        times_(times),
        count_(body.size() / options.record_size),
        tick_(options.tick_units),
        orders_(count_ / kRecordsPerOrder) {
    first_.fill(kNoRecord);
  }
  MboPass(const MboPass&) = delete;
  MboPass& operator=(const MboPass&) = delete;

  MboMapping run();

 private:
  static constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();
  // The order table starts with room for one order per four records and grows past that.
  // More room up front costs on every record (a larger table to zero, its slots further apart
  // in the caches); a day of a future, about two records per order, fills it or grows it once.
  static constexpr std::size_t kRecordsPerOrder = 4;
  // How many records ahead the slot of an order is fetched, and further ahead the record
  // itself, whose order id that fetch reads: the records stream in faster so.
  static constexpr std::size_t kPrefetchDistance = 16;
  static constexpr std::size_t kRecordPrefetchDistance = 64;

  const std::byte* bytes_of(std::size_t index) const {
    return body_.data() + index * options_.record_size;
  }
  bool of_the_instrument(const std::byte* record) const {
    return load<std::uint32_t>(record, kInstrumentAt) == options_.instrument_id;
  }
  bool check_header(std::size_t index);
  void map_order_event(std::size_t index, const Record& record);
  void map_fill(std::size_t index, const Record& record);
  void map_clear(std::size_t index, const Record& record);
  int aggressor_side(std::size_t index, const Record& record);
  void check_ranges(std::size_t index, const Record& record);
  void fit_price(std::size_t index, std::int64_t price);
  void write_row(const Record& record, std::uint8_t action, std::uint32_t size);
  // Keeps the first record of each fault; true when this is the first.
  bool note(MboFault fault, std::size_t index) {
    std::size_t& first = first_[static_cast<std::size_t>(fault)];
    if (first != kNoRecord) return false;
    first = index;
    return true;
  }
  void report_first_fault();
  void divide_prices();

  // The venue time of a record of the instrument: see MboTimes.
  std::int64_t venue_time(const Record& record) {
    std::int64_t ts = (record.flags & kSnapshot) ? record.ts_ns : record.ts_event_ns;
    if (any_venue_time_ && ts < venue_ts_ns_) {
      ts = venue_ts_ns_;
      ++result_.venue_time_repairs;
    }
    any_venue_time_ = true;
    return venue_ts_ns_ = ts;
  }

  std::span<const std::byte> body_;
  MboOptions options_;
  MboColumns out_;
  MboTimes times_;
  std::int64_t venue_ts_ns_ = 0;  // of the latest record of the instrument
  bool any_venue_time_ = false;
  std::size_t count_;
  Divisor tick_;  // the given tick, or the greatest divisor of the prices so far (0: none yet)
  OrderTable orders_;
  MboMapping result_;
  std::array<std::size_t, static_cast<std::size_t>(MboFault::kOffTick) + 1> first_;
  std::size_t time_back_from_ = 0;
  // The aggressor's side of the current event: of its latest T so far, else of its first T
  // after the fill, found by looking ahead once up to ahead_stop_ (a T or the event's end).
  int event_trade_side_ = kNoTrade;
  std::size_t ahead_stop_ = 0;
  int ahead_side_ = kNoTrade;
};

MboMapping MboPass::run() {
  bool any_before = false;
  std::int64_t previous_ts_ns = 0;
  std::size_t previous = 0;
  for (std::size_t index = 0; index < count_; ++index) {
    if (!check_header(index)) return result_;  // outranks every other fault: stop here
    if (index + kRecordPrefetchDistance < count_) {
      __builtin_prefetch(bytes_of(index + kRecordPrefetchDistance));
    }
    if (index + kPrefetchDistance < count_) {
      orders_.prefetch(load<std::uint64_t>(bytes_of(index + kPrefetchDistance), kOrderIdAt));
    }
    const std::byte* bytes = bytes_of(index);
    if (!of_the_instrument(bytes)) {
      ++result_.other_instrument;
      continue;
    }
    Record record = read_record(bytes);
    if (!times_.ts_event_ns.empty()) record.ts_event_ns = venue_time(record);
    if (any_before && record.ts_ns < previous_ts_ns && note(MboFault::kTimeBack, index)) {
      time_back_from_ = previous;
    }
    any_before = true;
    previous_ts_ns = record.ts_ns;
    previous = index;

    switch (record.action) {
      case kAdd:
      case kCancel:
      case kModify:
        map_order_event(index, record);
        break;
      case kFill:
        map_fill(index, record);
        break;
      case kClear:
        map_clear(index, record);
        break;
      case kTrade:
        ++result_.trades;
        event_trade_side_ = record.side;
        break;
      case kNoAction:
        ++result_.nones;
        break;
      default:
        note(MboFault::kAction, index);
    }
    if (record.flags & kLastOfEvent) {
      event_trade_side_ = kNoTrade;
      if (!times_.event_end.empty() && result_.rows > 0) times_.event_end[result_.rows - 1] = 1;
    }
    if (result_.out_of_room) return result_;
  }
  if (!times_.event_end.empty() && result_.rows > 0) times_.event_end[result_.rows - 1] = 1;
  report_first_fault();
  if (result_.fault == MboFault::kNone) divide_prices();
  return result_;
}

bool MboPass::check_header(std::size_t index) {
  const std::byte* bytes = bytes_of(index);
  if (load<std::uint8_t>(bytes, kRtypeAt) != kMboRtype) {
    result_.fault = MboFault::kRecordType;
  } else if (std::size_t{load<std::uint8_t>(bytes, kLengthAt)} * 4 != options_.record_size) {
    result_.fault = MboFault::kRecordLength;
  } else {
    return true;
  }
  result_.fault_record = index;
  return false;
}

// An add, cancel, modify or kept fill. A modify that raises the size of an order resting at
// the same side and price (as its latest record left it) is split when the options ask.
void MboPass::map_order_event(std::size_t index, const Record& record) {
  check_ranges(index, record);
  fit_price(index, record.price);
  OrderState& order = orders_.find_or_add(record.order_id);
  std::uint32_t split_from = 0;  // the size that rested before a split modify
  switch (record.action) {
    case kAdd:
      order.known = true;
      order.resting = record.size;
      break;
    case kCancel:
      if (!order.known) ++result_.unknown_ids;
      order.resting -= std::min(order.resting, record.size);
      break;
    case kModify:
      if (!order.known) {
        ++result_.unknown_ids;
      } else if (options_.size_up_loses_priority && order.resting > 0 &&
                 record.size > order.resting && record.side == order.side &&
                 record.price == order.price) {
        split_from = order.resting;
      }
      order.known = true;
      order.resting = record.size;
      break;
    default:  // a fill changes no size: the cancel or modify of its event does
      break;
  }
  order.side = record.side;
  order.price = record.price;
  if (split_from > 0) {
    ++result_.splits;
    write_row(record, feed_byte::kCancel, split_from);
    write_row(record, feed_byte::kAdd, record.size);
  } else {
    write_row(record, record.action, record.size);  // A, C, M and F are the feed's bytes too
  }
}

// A fill names a resting order on its own side; one on the aggressor's side names an order
// that did not rest, and one without a side (an auction's) names none.
void MboPass::map_fill(std::size_t index, const Record& record) {
  if (record.side != kBid && record.side != kAsk) {
    ++result_.fills_without_side;
  } else if (record.side == aggressor_side(index, record)) {
    ++result_.aggressor_fills;
  } else {
    map_order_event(index, record);
  }
}

// A clear names no side or price; the engine ignores both.
void MboPass::map_clear(std::size_t index, const Record& record) {
  check_ranges(index, record);
  orders_.forget_all();
  Record clear = record;
  clear.price = 0;
  clear.side = feed_byte::kBid;
  write_row(clear, feed_byte::kClear, record.size);
}

// The side of the T record of the fill's event: the latest before it, else the first after it
// (events end at a record flagged last). Each record is looked ahead at once at most.
int MboPass::aggressor_side(std::size_t index, const Record& record) {
  if (event_trade_side_ != kNoTrade) return event_trade_side_;
  if (index < ahead_stop_) return ahead_side_;
  if (record.flags & kLastOfEvent) return kNoTrade;
  ahead_side_ = kNoTrade;
  for (ahead_stop_ = index + 1; ahead_stop_ < count_; ++ahead_stop_) {
    const std::byte* bytes = bytes_of(ahead_stop_);
    if (!of_the_instrument(bytes)) continue;
    if (load<std::uint8_t>(bytes, kActionAt) == kTrade) {
      ahead_side_ = load<std::uint8_t>(bytes, kSideAt);
      break;
    }
    if (load<std::uint8_t>(bytes, kFlagsAt) & kLastOfEvent) break;
  }
  return ahead_side_;
}

void MboPass::check_ranges(std::size_t index, const Record& record) {
  if (record.size > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
    note(MboFault::kSizeRange, index);
  }
  if (record.order_id > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    note(MboFault::kOrderIdRange, index);
  }
}

// Checks a price against the given tick, or narrows the greatest divisor of the prices to it.
void MboPass::fit_price(std::size_t index, std::int64_t price) {
  if (price == kUndefinedPrice) {
    note(MboFault::kUndefinedPrice, index);
    return;
  }
  const std::uint64_t units = magnitude(price);
  std::uint64_t ticks = 0;
  if (tick_.divides(units, ticks)) return;
  if (options_.tick_units != 0) {
    note(MboFault::kOffTick, index);
  } else {
    tick_ = Divisor(std::gcd(tick_.value(), units));
  }
}

void MboPass::write_row(const Record& record, std::uint8_t action, std::uint32_t size) {
  const std::size_t row = result_.rows;
  if (row == out_.ts_ns.size()) {
    result_.out_of_room = true;
    return;
  }
  result_.rows = row + 1;
  out_.ts_ns[row] = record.ts_ns;
  out_.action[row] = action;
  out_.side[row] = record.side;
  out_.price_ticks[row] = record.price;  // divided by the tick once it is known
  out_.size[row] = static_cast<std::int32_t>(size);
  out_.order_id[row] = static_cast<std::int64_t>(record.order_id);
  if (!times_.event_end.empty()) times_.event_end[row] = 0;
  if (!times_.ts_event_ns.empty()) times_.ts_event_ns[row] = record.ts_event_ns;
}

void MboPass::report_first_fault() {
  for (std::size_t fault = 0; fault < first_.size(); ++fault) {
    if (first_[fault] == kNoRecord) continue;
    result_.fault = static_cast<MboFault>(fault);
    result_.fault_record = first_[fault];
    if (result_.fault == MboFault::kTimeBack) result_.previous_record = time_back_from_;
    return;
  }
}

void MboPass::divide_prices() {
  if (tick_.value() == 0) tick_ = Divisor(1);  // no price but 0
  result_.tick_units = tick_.value();
  if (tick_.value() == 1) return;
  for (std::int64_t& price : out_.price_ticks.first(result_.rows)) {
    std::uint64_t ticks = 0;
    tick_.divides(magnitude(price), ticks);  // every price is a multiple of the tick by now
    price = static_cast<std::int64_t>(price < 0 ? 0 - ticks : ticks);
  }
}

}  // namespace

MboMapping map_mbo_records(std::span<const std::byte> body, const MboOptions& options,
                           const MboColumns& out, const MboTimes& times) {
  if (options.record_size != kMboRecordSize && options.record_size != kMboRecordSize + 8) {
    throw std::invalid_argument("an MBO record is 56 bytes, or 64 with its send time");
  }
  if (body.size() % options.record_size != 0) {
    throw std::invalid_argument("the body is not whole records");
  }
  const std::size_t rows = out.ts_ns.size();
  if (out.action.size() != rows || out.side.size() != rows || out.price_ticks.size() != rows ||
      out.size.size() != rows || out.order_id.size() != rows) {
    throw std::invalid_argument("the event columns differ in length");
  }
  if ((!times.event_end.empty() && times.event_end.size() != rows) ||
      (!times.ts_event_ns.empty() && times.ts_event_ns.size() != rows)) {
    throw std::invalid_argument("the time columns differ in length from the event columns");
  }
  MboPass pass(body, options, out, times);
  return pass.run();
}

}  // namespace mbo::formats
