// The Python module: FillRow, then MatchingEngineCpp with its constructor and methods.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "batch/batch_drivers.hpp"
#include "engine/matching_engine.hpp"
#include "module/bound_calls.hpp"

namespace py = pybind11;
using mbo::engine_method;
using mbo::FillRow;
using mbo::MatchingEngineCpp;

// Builds the Python module by registering both classes first and only then attaching getters and
// methods, because pybind11 writes a signature's type names when a function is defined and would
// print the raw C++ name of a class not yet registered. Importing it from a subinterpreter fails
// with ImportError.
PYBIND11_MODULE(_matching_engine_cpp, m, py::multiple_interpreters::not_supported()) {
  py::class_<FillRow> fill_row(m, "FillRow");
  py::class_<MatchingEngineCpp> engine(m, "MatchingEngineCpp");

  // No constructor is bound, so calling FillRow() from Python raises TypeError. Each getter takes
  // the class handle because is_method needs it as the scope.
  fill_row.def_property_readonly("order_id", mbo::fill_field<&FillRow::order_id>(fill_row))
      .def_property_readonly("side", mbo::fill_field<&FillRow::side>(fill_row))
      .def_property_readonly("price_ticks", mbo::fill_field<&FillRow::price_ticks>(fill_row))
      .def_property_readonly("size", mbo::fill_field<&FillRow::size>(fill_row))
      .def_property_readonly("ts_ns", mbo::fill_field<&FillRow::ts_ns>(fill_row));

  // The constructor is bound directly, since the adapters refuse an instance until it has run. The
  // batch functions are free functions whose first parameter, the engine, becomes self.
  engine.def(py::init<>())
      .def("apply_event", engine_method(&MatchingEngineCpp::apply_event))
      .def("apply_events_batch", engine_method(&mbo::apply_events_batch))
      .def("apply_events_batch_with_marks", engine_method(&mbo::apply_events_batch_with_marks))
      .def("apply_events_until_fill", engine_method(&mbo::apply_events_until_fill))
      .def("place_limit", engine_method(&MatchingEngineCpp::place_limit))
      .def("place_market", engine_method(&MatchingEngineCpp::place_market))
      .def("cancel", engine_method(&MatchingEngineCpp::cancel))
      .def("book_top", engine_method(&MatchingEngineCpp::book_top))
      .def("book_depth", engine_method(&MatchingEngineCpp::book_depth))
      .def("position", engine_method(&MatchingEngineCpp::position))
      .def("advance_time", engine_method(&MatchingEngineCpp::advance_time))
      .def("own_orders", engine_method(&MatchingEngineCpp::own_orders));
}
