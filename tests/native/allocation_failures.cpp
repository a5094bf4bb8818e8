// Injected allocation failures: runs a mixed scenario (market adds, cancels, modifies in place
// and to other prices, trades, executions, clears, own limit and market orders, own cancels,
// queries) once to count its allocations, then once for each allocation with exactly that one
// failing. After every step the book's invariants must hold. Adds, modifies, own limit orders
// and queries must be all or nothing: a step that fails leaves every observable part of the
// engine as it was, and retried it gives the same book as the run without failures. Any other
// step may stop part-way but must leave a valid book.
// Exit status 0 when every run holds, 1 with the first broken run described on stderr.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/matching_engine.hpp"

namespace {

// The allocation countdown of this test program: operator new fails when it reaches zero.
// A program-wide counter is the only way to reach every allocation the engine makes.
struct Countdown {
  bool armed = false;
  std::size_t left = 0;
};
Countdown countdown;
std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (countdown.armed) {
    if (countdown.left == 0) {
      countdown.armed = false;
      throw std::bad_alloc();
    }
    --countdown.left;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using mbo::MatchingEngineCpp;

// Suspends the countdown while the harness itself allocates.
class Paused {
 public:
  Paused() : was_armed_(countdown.armed) { countdown.armed = false; }
  ~Paused() { countdown.armed = was_armed_; }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  bool was_armed_;
};

// Everything a caller can observe of the engine but its clock, which a feed event sets first
// even when it then fails (as for an unknown action).
using State = std::tuple<std::pair<std::int64_t, std::int64_t>, mbo::BookDepth,
                         std::vector<mbo::OwnOrderRow>, std::int64_t, std::size_t>;

State state_of(const MatchingEngineCpp& engine) {
  Paused paused;
  return {engine.book_top(), engine.book_depth(std::numeric_limits<std::int32_t>::max()),
          engine.own_orders(), engine.position(), engine.fill_count()};
}

struct Step {
  std::string name;
  bool all_or_nothing;
  std::function<void(MatchingEngineCpp&)> call;
};

// A seeded, well-formed feed with own orders among it. Prices lie in three regions further
// apart than the engine's window of prices, so that levels arise outside it and it moves.
class Scenario {
 public:
  explicit Scenario(std::uint64_t seed) : random_(seed) {}

  std::vector<Step> build(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) add_step();
    return steps_;
  }

 private:
  struct Known {
    char side;
    std::int64_t price;
    std::int32_t size;
  };

  std::int64_t pick(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }
  std::int64_t price() {
    static constexpr std::int64_t kRegions[] = {1'000, 300'000, 9'000'000};
    return kRegions[pick(0, 2)] + pick(0, 6);
  }
  char side() { return pick(0, 1) == 0 ? 'B' : 'A'; }
  std::int64_t ts() { return ts_ += pick(0, 3); }

  void feed(const std::string& name, bool all_or_nothing, char action, char side,
            std::int64_t price, std::int32_t size, std::int64_t id) {
    const std::int64_t at = ts();
    steps_.push_back({name, all_or_nothing, [=](MatchingEngineCpp& engine) {
                        engine.apply_replay_event(at, action, side, price, size, id);
                      }});
  }

  // Orders that a trade or a sweep may have consumed are forgotten: a well-formed feed never
  // cancels or modifies an order that may be gone.
  void forget_at(std::int64_t price) {
    std::erase_if(known_, [price](const auto& entry) { return entry.second.price == price; });
  }
  void forget_side(char side) {
    std::erase_if(known_, [side](const auto& entry) { return entry.second.side == side; });
  }

  std::map<std::int64_t, Known>::iterator any_known() {
    auto it = known_.begin();
    std::advance(it, pick(0, static_cast<std::int64_t>(known_.size()) - 1));
    return it;
  }

  void add_step() {
    const std::int64_t roll = pick(0, 99);
    if (roll < 35 || known_.size() < 3) {
      const Known order{side(), price(), static_cast<std::int32_t>(pick(1, 9))};
      known_[next_id_] = order;
      feed("add", true, 'A', order.side, order.price, order.size, next_id_++);
    } else if (roll < 45) {
      auto it = any_known();
      const auto size = static_cast<std::int32_t>(pick(1, it->second.size));
      feed("cancel", false, 'C', it->second.side, it->second.price, size, it->first);
      if ((it->second.size -= size) == 0) known_.erase(it);
    } else if (roll < 60) {
      auto it = any_known();
      const bool moves = pick(0, 1) == 0;
      const Known to{moves ? side() : it->second.side, moves ? price() : it->second.price,
                     static_cast<std::int32_t>(pick(1, 9))};
      feed(moves ? "modify to another price" : "modify in place", true, 'M', to.side, to.price,
           to.size, it->first);
      it->second = to;
    } else if (roll < 68) {
      const char at_side = side();
      const std::int64_t at = price();
      feed("trade", false, 'T', at_side, at, static_cast<std::int32_t>(pick(1, 12)), 0);
      forget_at(at);
    } else if (roll < 74) {
      auto it = any_known();
      const Known order = it->second;
      const auto size = static_cast<std::int32_t>(pick(1, order.size));
      feed("execution", false, 'F', order.side, order.price, size, it->first);
      feed("cancel after execution", false, 'C', order.side, order.price, size, it->first);
      if ((it->second.size -= size) == 0) known_.erase(it);
    } else if (roll < 86) {
      const char own_side = side();
      const std::int64_t at = price();
      const auto size = static_cast<std::int32_t>(pick(1, 15));
      steps_.push_back({"own limit order", true, [=](MatchingEngineCpp& engine) {
                          engine.place_limit(own_side, at, size, "GTC");
                        }});
      ++own_placed_;
      forget_side(own_side == 'B' ? 'A' : 'B');
    } else if (roll < 89) {
      const char own_side = side();
      const auto size = static_cast<std::int32_t>(pick(1, 8));
      steps_.push_back({"own market order", false, [=](MatchingEngineCpp& engine) {
                          engine.place_market(own_side, size);
                        }});
      ++own_placed_;
      forget_side(own_side == 'B' ? 'A' : 'B');
    } else if (roll < 94) {
      const std::int64_t id =
          mbo::kFirstOwnOrderId + pick(0, static_cast<std::int64_t>(own_placed_));
      steps_.push_back({"own cancel", false, [=](MatchingEngineCpp& engine) {
                          engine.cancel(id);
                        }});
    } else if (roll < 98) {
      steps_.push_back({"own orders query", true,
                        [](MatchingEngineCpp& engine) { engine.own_orders(); }});
    } else {
      feed("clear", false, 'R', 'B', 0, 0, 0);
      known_.clear();
    }
  }

  std::mt19937_64 random_;
  std::vector<Step> steps_;
  std::map<std::int64_t, Known> known_;
  std::int64_t next_id_ = 1;
  std::int64_t ts_ = 0;
  std::size_t own_placed_ = 0;
};

struct Outcome {
  bool failed = false;  // the armed allocation failed during the run
  std::string fault;    // empty when the run holds
};

// Runs the steps with the allocation at index `failing` failing (none when it is past the end).
Outcome run(const std::vector<Step>& steps, std::size_t failing, const State* expected_end) {
  MatchingEngineCpp engine;
  Outcome outcome;
  bool well_formed = true;
  countdown = Countdown{true, failing};
  for (const Step& step : steps) {
    // Only the steps that must be all or nothing need the state they started from.
    const State before = step.all_or_nothing ? state_of(engine) : State{};
    try {
      step.call(engine);
    } catch (const std::bad_alloc&) {
      outcome.failed = true;
      countdown.armed = false;
      if (step.all_or_nothing) {
        if (state_of(engine) != before) {
          outcome.fault = step.name + " changed the engine before its allocation failed";
          break;
        }
        step.call(engine);  // retried, the run must end as the one without failures
      } else {
        well_formed = false;  // the feed's later events may name orders the step kept
      }
    }
    try {
      Paused paused;
      engine.verify_invariants(well_formed);
    } catch (const std::exception& broken) {
      outcome.fault = "after " + step.name + ": " + broken.what();
      break;
    }
  }
  countdown.armed = false;
  if (outcome.fault.empty() && well_formed && expected_end != nullptr &&
      state_of(engine) != *expected_end) {
    outcome.fault = "the book differs from the run without failures";
  }
  return outcome;
}

}  // namespace

int main() {
  int status = 0;
  // Runs times steps grow as the square of the scenario: two of 250 steps keep it quick.
  for (const std::uint64_t seed : {1, 2}) {
    std::vector<Step> steps;
    {
      Paused paused;
      steps = Scenario(seed).build(250);
    }
    // The run without failures: its allocations and its final book.
    MatchingEngineCpp reference;
    const std::size_t first = allocations;
    for (const Step& step : steps) step.call(reference);
    const std::size_t total = allocations - first;
    reference.verify_invariants(/*feed_well_formed=*/true);
    const State expected_end = state_of(reference);

    std::size_t failed_runs = 0;
    for (std::size_t failing = 0; failing < total; ++failing) {
      const Outcome outcome = run(steps, failing, &expected_end);
      if (!outcome.failed) {
        // Fewer allocations than counted: the allocation count depends on nothing but the
        // steps, so this is a fault of its own.
        std::fprintf(stderr, "seed %llu: allocation %zu of %zu never happened\n",
                     static_cast<unsigned long long>(seed), failing, total);
        status = 1;
        break;
      }
      ++failed_runs;
      if (!outcome.fault.empty()) {
        std::fprintf(stderr, "seed %llu, allocation %zu of %zu failing: %s\n",
                     static_cast<unsigned long long>(seed), failing, total,
                     outcome.fault.c_str());
        status = 1;
        break;
      }
    }
    std::printf("seed %llu: %zu steps, %zu allocations, each failing in turn: %s\n",
                static_cast<unsigned long long>(seed), steps.size(), total,
                status == 0 ? "book valid after every one" : "FAILED");
    std::fflush(stdout);
    if (status != 0) break;
  }
  return status;
}
