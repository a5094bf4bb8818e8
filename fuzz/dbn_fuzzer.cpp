// libFuzzer target over the DBN loader's native pass (formats/dbn_mbo.cpp): turns bytes into
// the pass's options and a body of records, maps them, and checks what the mapping promises.
// Half the inputs are repaired first (right length and type, small instrument ids, known
// actions and sides, times that mostly move forward), so that the fuzzer reaches the mapping
// of every action rather than stopping at the first bad header. On a mapping without fault,
// every record of the instrument is either a row (two for a split modify) or counted as
// dropped, times do not go back, and actions are the feed's.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/dbn_mbo.hpp"

namespace {

using mbo::formats::MboColumns;
using mbo::formats::MboFault;
using mbo::formats::MboMapping;
using mbo::formats::MboOptions;

constexpr std::size_t kInstrumentAt = 4;
constexpr std::size_t kActionAt = 38;
constexpr std::size_t kSideAt = 39;
constexpr std::size_t kTsRecvAt = 40;

void fail(const std::string& what) {
  std::fprintf(stderr, "dbn_fuzzer: %s\n", what.c_str());
  std::abort();
}

std::uint32_t instrument_of(const std::byte* record) {
  std::uint32_t id = 0;
  std::memcpy(&id, record + kInstrumentAt, sizeof id);
  return id;
}

// Makes each record's header right and its fields likely, keeping the fuzzer's other bytes.
void repair(std::vector<std::byte>& body, std::size_t record_size) {
  static constexpr char kActions[] = "ACMRTFN";
  static constexpr char kSides[] = "BAN";
  std::int64_t ts = 0;
  for (std::size_t at = 0; at + record_size <= body.size(); at += record_size) {
    std::byte* record = body.data() + at;
    record[0] = static_cast<std::byte>(record_size / 4);
    record[1] = std::byte{0xA0};
    const std::uint32_t instrument = instrument_of(record) % 3;
    std::memcpy(record + kInstrumentAt, &instrument, sizeof instrument);
    const auto action = std::to_integer<unsigned>(record[kActionAt]);
    record[kActionAt] = static_cast<std::byte>(kActions[action % 7]);
    const auto side = std::to_integer<unsigned>(record[kSideAt]);
    record[kSideAt] = static_cast<std::byte>(kSides[side % 3]);
    // Forward by up to 15 ns; now and then back by one, which the pass must report.
    const auto step = std::to_integer<int>(record[kTsRecvAt]);
    ts += step == 255 ? -1 : step % 16;
    std::memcpy(record + kTsRecvAt, &ts, sizeof ts);
  }
}

void check(const std::vector<std::byte>& body, const MboOptions& options,
           const MboMapping& mapping, const std::vector<std::int64_t>& ts_ns,
           const std::vector<std::uint8_t>& action) {
  const std::size_t count = body.size() / options.record_size;
  if (mapping.rows > 2 * count) fail("more rows than two a record");
  if (mapping.out_of_room) fail("columns of two rows a record filled up");
  if (mapping.fault != MboFault::kNone) return;
  if (mapping.tick_units == 0) fail("no tick");
  if (options.tick_units != 0 && mapping.tick_units != options.tick_units) {
    fail("the given tick was not kept");
  }
  std::size_t of_instrument = 0;
  for (std::size_t i = 0; i < count; ++i) {
    of_instrument += instrument_of(body.data() + i * options.record_size) == options.instrument_id;
  }
  if (mapping.other_instrument != count - of_instrument) fail("records of others miscounted");
  const std::size_t dropped = mapping.trades + mapping.aggressor_fills +
                              mapping.fills_without_side + mapping.nones;
  if (mapping.rows - mapping.splits + dropped != of_instrument) {
    fail("a record is neither mapped nor counted as dropped");
  }
  for (std::size_t row = 0; row < mapping.rows; ++row) {
    if (row && ts_ns[row] < ts_ns[row - 1]) fail("time goes back without a fault");
    if (std::strchr("ACMFR", action[row]) == nullptr || action[row] == 0) {
      fail("an action the feed does not know");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr std::uint64_t kTicks[] = {0, 1, 250'000'000, 10'000'000};
  MboOptions options{};
  options.record_size = in.ConsumeBool() ? mbo::formats::kMboRecordSize
                                         : mbo::formats::kMboRecordSize + 8;
  options.instrument_id = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
  const auto tick_choice = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  options.tick_units =
      tick_choice < 4 ? kTicks[tick_choice]
                      : in.ConsumeIntegralInRange<std::uint64_t>(1, std::uint64_t{1} << 62);
  options.size_up_loses_priority = in.ConsumeBool();
  const bool repaired = in.ConsumeBool();

  const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<std::byte> body(rest.size() - rest.size() % options.record_size);
  if (!body.empty()) std::memcpy(body.data(), rest.data(), body.size());
  if (repaired) repair(body, options.record_size);

  const std::size_t rows = 2 * (body.size() / options.record_size);
  std::vector<std::int64_t> ts_ns(rows), price_ticks(rows), order_id(rows);
  std::vector<std::uint8_t> action(rows), side(rows);
  std::vector<std::int32_t> sizes(rows);
  const MboColumns out{ts_ns, action, side, price_ticks, sizes, order_id};
  const MboMapping mapping = mbo::formats::map_mbo_records(body, options, out);
  check(body, options, mapping, ts_ns, action);
  return 0;
}
