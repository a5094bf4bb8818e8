// Adapters between the registered methods and the engine: each keeps the native signature,
// so the generated signature line is unchanged, and refuses an instance that was never
// initialised before any engine code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>
#include <utility>

#include "engine/matching_engine.hpp"

namespace mbo {

// An instance made by __new__ without __init__ reaches a method with memory that pybind11
// allocated but never constructed; only constructed objects are registered to an instance.
template <class T>
void require_initialised(const T& object, const char* refusal) {
  const auto* type = pybind11::detail::get_type_info(typeid(T));
  if (!pybind11::detail::get_object_handle(&object, type)) throw pybind11::type_error(refusal);
}

inline void require_initialised(const MatchingEngineCpp& engine) {
  require_initialised(engine, "MatchingEngineCpp instance is not initialised: __init__() was not called");
}

inline void require_initialised(const FillRow& row) {
  require_initialised(row, "FillRow instance is not initialised: fills come only from the engine");
}

template <class R, class... Args>
auto engine_method(R (MatchingEngineCpp::*method)(Args...)) {
  return [method](MatchingEngineCpp& engine, Args... args) -> R {
    require_initialised(engine);
    return (engine.*method)(std::forward<Args>(args)...);
  };
}

template <class R, class... Args>
auto engine_method(R (MatchingEngineCpp::*method)(Args...) const) {
  return [method](const MatchingEngineCpp& engine, Args... args) -> R {
    require_initialised(engine);
    return (engine.*method)(std::forward<Args>(args)...);
  };
}

// A free function taking the engine first, registered as a method.
template <class R, class... Args>
auto engine_method(R (*function)(MatchingEngineCpp&, Args...)) {
  return [function](MatchingEngineCpp& engine, Args... args) -> R {
    require_initialised(engine);
    return function(engine, std::forward<Args>(args)...);
  };
}

// The getter of one FillRow field, made as pybind11 makes a read-only member's getter, so
// that its signature names self.
template <auto Field>
pybind11::cpp_function fill_field(const pybind11::handle& fill_row_class) {
  return pybind11::cpp_function(
      [](const FillRow& row) {
        require_initialised(row);
        return row.*Field;
      },
      pybind11::is_method(fill_row_class));
}

}  // namespace mbo
