// Adapters between the registered methods and the engine: each keeps the native signature, so
// the generated signature line is unchanged, and receives self as Initialised<T>, which loads
// only from an instance whose C++ object was constructed.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "engine/matching_engine.hpp"

namespace mbo {

// Self of a bound method or getter, known to be a constructed object.
template <class T>
struct Initialised {
  T& object;
};

inline const char* not_initialised_message(const MatchingEngineCpp*) {
  return "MatchingEngineCpp instance is not initialised: __init__() was not called";
}

inline const char* not_initialised_message(const FillRow*) {
  return "FillRow instance is not initialised: fills come only from the engine";
}

}  // namespace mbo

namespace pybind11::detail {

// Loads Initialised<T> exactly as pybind11 loads T (same signature name, same instances accepted
// and refused) except an instance that never ran __init__: MatchingEngineCpp.__new__, a
// subclass's __new__ or FillRow.__new__ make one, and pybind11 would hand the method freshly
// allocated, unconstructed storage for it. Both classes use the default holder, which is
// constructed together with the object (by __init__, or when a fill is returned by value), so
// the instance's holder flag tells the two apart without a lookup or an allocation.
template <class T>
class type_caster<mbo::Initialised<T>> : public type_caster_base<std::remove_const_t<T>> {
  using Object = std::remove_const_t<T>;

 public:
  bool load(handle src, bool convert) {
    return this->template load_impl<type_caster>(src, convert);
  }

  // Called by load_impl with the instance's storage for Object.
  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed()) {
      throw type_error(mbo::not_initialised_message(static_cast<const Object*>(nullptr)));
    }
    this->value = v_h.value_ptr();
  }

  template <class>
  using cast_op_type = mbo::Initialised<T>;

  explicit operator mbo::Initialised<T>() {
    // None loads as a null value; like T&, refuse it so that call matching fails with TypeError.
    if (this->value == nullptr) throw reference_cast_error();
    return {*static_cast<T*>(this->value)};
  }
};

}  // namespace pybind11::detail

namespace mbo {

template <class R, class... Args>
auto engine_method(R (MatchingEngineCpp::*method)(Args...)) {
  return [method](Initialised<MatchingEngineCpp> self, Args... args) -> R {
    return (self.object.*method)(std::forward<Args>(args)...);
  };
}

template <class R, class... Args>
auto engine_method(R (MatchingEngineCpp::*method)(Args...) const) {
  return [method](Initialised<const MatchingEngineCpp> self, Args... args) -> R {
    return (self.object.*method)(std::forward<Args>(args)...);
  };
}

// A free function taking the engine first, registered as a method.
template <class R, class... Args>
auto engine_method(R (*function)(MatchingEngineCpp&, Args...)) {
  return [function](Initialised<MatchingEngineCpp> self, Args... args) -> R {
    return function(self.object, std::forward<Args>(args)...);
  };
}

// The getter of one FillRow field, made as pybind11 makes a read-only member's getter, so
// that its signature names self.
template <auto Field>
pybind11::cpp_function fill_field(const pybind11::handle& fill_row_class) {
  return pybind11::cpp_function([](Initialised<const FillRow> row) { return row.object.*Field; },
                                pybind11::is_method(fill_row_class));
}

}  // namespace mbo
