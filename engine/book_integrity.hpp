// How often and for how long a replayed book was crossed (best bid above best ask) or locked
// (equal), counted over the rows of a feed. Times are feed nanoseconds; a row's state lasts
// until the next row's time, so the last row's state counts no time.
#pragma once

#include <cstdint>

namespace mbo {

class BookIntegrity {
 public:
  // Records the market's top after a row at ts_ns (-1 for an empty side). Time spent in the
  // previous row's state is credited first; time that runs backwards credits nothing.
  void observe(std::int64_t ts_ns, std::int64_t best_bid, std::int64_t best_ask) {
    if (rows_ != 0 && ts_ns > last_ts_ns_) {
      const std::int64_t spent = ts_ns - last_ts_ns_;
      feed_ns_ += spent;
      if (state_ == State::kCrossed) crossed_ns_ += spent;
      if (state_ == State::kLocked) locked_ns_ += spent;
    }
    last_ts_ns_ = ts_ns;
    ++rows_;
    state_ = state_of(best_bid, best_ask);
    if (state_ == State::kCrossed) {
      if (crossed_rows_ == 0) first_crossed_ts_ns_ = ts_ns;
      ++crossed_rows_;
    } else if (state_ == State::kLocked) {
      ++locked_rows_;
    }
  }

  std::int64_t rows() const { return rows_; }
  std::int64_t crossed_rows() const { return crossed_rows_; }
  std::int64_t locked_rows() const { return locked_rows_; }
  std::int64_t feed_ns() const { return feed_ns_; }  // from the first row to the last
  std::int64_t crossed_ns() const { return crossed_ns_; }
  std::int64_t locked_ns() const { return locked_ns_; }
  std::int64_t first_crossed_ts_ns() const { return first_crossed_ts_ns_; }  // -1: never

 private:
  enum class State { kNormal, kLocked, kCrossed };

  static State state_of(std::int64_t best_bid, std::int64_t best_ask) {
    if (best_bid < 0 || best_ask < 0 || best_bid < best_ask) return State::kNormal;
    return best_bid == best_ask ? State::kLocked : State::kCrossed;
  }

  State state_ = State::kNormal;
  std::int64_t rows_ = 0;
  std::int64_t crossed_rows_ = 0;
  std::int64_t locked_rows_ = 0;
  std::int64_t last_ts_ns_ = 0;
  std::int64_t feed_ns_ = 0;
  std::int64_t crossed_ns_ = 0;
  std::int64_t locked_ns_ = 0;
  std::int64_t first_crossed_ts_ns_ = -1;
};

}  // namespace mbo
