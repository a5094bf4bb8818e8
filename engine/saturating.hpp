// Saturating 64-bit arithmetic for quantities that a malformed feed can push without bound
// (aggregates fed by negative cancels, say). A well-formed feed never reaches the limits.
#pragma once

#include <cstdint>
#include <limits>

namespace mbo {

inline std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

inline std::int64_t sub_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

}  // namespace mbo
