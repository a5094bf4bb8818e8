// The native passes of the package's loaders, as module functions: conversion only, the work
// is in formats/.
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::replay {

// Adds map_dbn_mbo and reconcile_lobster to the module.
void add_formats(pybind11::module_& module);

}  // namespace mbo::replay
