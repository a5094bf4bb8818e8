// Engine.apply: one feed event from Python by the quickest road CPython offers, a vectorcall
// method (METH_FASTCALL) that converts its six positional arguments itself, with no overload
// resolution and no keyword parsing, then validates like every other method of the face.
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::replay {

// Adds the method "apply" to the registered Engine class.
void add_fast_apply(pybind11::handle engine_class);

}  // namespace mbo::replay
