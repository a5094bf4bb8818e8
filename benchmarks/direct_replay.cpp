// Replays a stored market-by-order stream straight through the engine, with no Python in the
// way: the yardstick for the batch methods. Reads the file that matching_engine.data.synthetic.save
// writes (8 magic bytes, int64 count, seed, version and shape digest, then the columns ts_ns,
// price_ticks, order_id as int64, size as int32, action and side as bytes, little-endian),
// replays it `runs` times into fresh engines and prints one line per run:
//   events=N seconds=S cpu_seconds=T events_per_second=R fills=F top=BID,ASK depth_checksum=C
// seconds is wall-clock time, cpu_seconds the replaying thread's CPU time. The replay loop is
// the batch driver's: one apply_event_code per row, fills collected.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/matching_engine.hpp"

namespace {

struct Stream {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price_ticks;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> order_id;
};

template <class T>
void read_column(std::ifstream& in, std::vector<T>& column, std::size_t count) {
  column.resize(count);
  in.read(reinterpret_cast<char*>(column.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) throw std::runtime_error("stream file is truncated");
}

// The file is little-endian, as is every machine this runs on.
Stream read_stream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  char magic[8];
  std::int64_t header[4];
  in.read(magic, sizeof magic);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || std::memcmp(magic, "MBOFEED\x02", sizeof magic) != 0 || header[0] < 0) {
    throw std::runtime_error(path + " is not a market-by-order stream file");
  }
  const auto count = static_cast<std::size_t>(header[0]);
  Stream stream;
  read_column(in, stream.ts_ns, count);
  read_column(in, stream.price_ticks, count);
  read_column(in, stream.order_id, count);
  read_column(in, stream.size, count);
  read_column(in, stream.action, count);
  read_column(in, stream.side, count);
  return stream;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A summary of the final book that the Python side compares with its own replay.
std::int64_t depth_checksum(const mbo::MatchingEngineCpp& engine) {
  const mbo::BookDepth depth = engine.book_depth(1'000'000);
  std::uint64_t sum = 0;
  for (const auto* levels : {&depth.first, &depth.second}) {
    for (const auto& [price, aggregate] : *levels) {
      sum = sum * 31 + static_cast<std::uint64_t>(price) * 1'000'003u +
            static_cast<std::uint64_t>(aggregate);
    }
  }
  return static_cast<std::int64_t>(sum >> 1);
}

// As in the batch drivers: the order table is prefetched this many rows ahead.
constexpr std::size_t kPrefetchRows = 8;

void replay_once(const Stream& stream) {
  mbo::MatchingEngineCpp engine;
  std::vector<mbo::FillRow> fills;
  const std::size_t count = stream.ts_ns.size();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (std::size_t row = 0; row < count; ++row) {
    if (row + kPrefetchRows < count) engine.prefetch_order(stream.order_id[row + kPrefetchRows]);
    const std::span<const mbo::FillRow> rows =
        engine.apply_event_code(stream.ts_ns[row], static_cast<char>(stream.action[row]),
                                static_cast<char>(stream.side[row]), stream.price_ticks[row],
                                stream.size[row], stream.order_id[row]);
    fills.insert(fills.end(), rows.begin(), rows.end());
  }
  const double cpu_seconds = thread_cpu_seconds() - cpu_start;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const auto [bid, ask] = engine.book_top();
  std::printf(
      "events=%zu seconds=%.6f cpu_seconds=%.6f events_per_second=%.0f fills=%zu "
      "top=%lld,%lld depth_checksum=%lld\n",
      count, elapsed.count(), cpu_seconds, static_cast<double>(count) / elapsed.count(),
      fills.size(), static_cast<long long>(bid), static_cast<long long>(ask),
      static_cast<long long>(depth_checksum(engine)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s STREAM_FILE [RUNS]\n", argv[0]);
    return 2;
  }
  try {
    const Stream stream = read_stream(argv[1]);
    const int runs = argc == 3 ? std::stoi(argv[2]) : 1;
    for (int run = 0; run < runs; ++run) replay_once(stream);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "direct_replay: %s\n", error.what());
    return 1;
  }
  return 0;
}
