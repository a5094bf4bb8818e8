// Seeded random draws for the synthetic day: xoshiro256** seeded through splitmix64, and the
// few distributions the day needs, written out here because the standard library's
// distributions differ between implementations. Every draw is a pure function of the seed and
// of the draws before it.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace mbo::synthetic {

// One stream of random numbers. Not thread-safe; copying it repeats its draws.
class RandomDraws {
 public:
  explicit RandomDraws(std::uint64_t seed) {
    for (std::uint64_t& word : state_) word = splitmix64(seed);
  }

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Exponential of this mean; 1 - u lies in (0, 1], so the logarithm is finite.
  double exponential(double mean) { return -mean * std::log1p(-uniform()); }

  // Failures before the first success, each further failure of probability p in [0, 1),
  // at most `most`.
  std::int64_t geometric(double p, std::int64_t most) {
    if (p <= 0.0) return 0;
    const double failures = std::floor(std::log1p(-uniform()) / std::log(p));
    return failures < static_cast<double>(most) ? static_cast<std::int64_t>(failures) : most;
  }

  // Log-normal: exp of a normal draw (Box-Muller; the second value of each pair is kept).
  double lognormal(double log_mean, double log_sigma) {
    return std::exp(log_mean + log_sigma * normal());
  }

 private:
  static std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double radius = std::sqrt(-2.0 * std::log1p(-uniform()));
    const double angle = 2.0 * std::numbers::pi * uniform();
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

  std::uint64_t state_[4];
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace mbo::synthetic
