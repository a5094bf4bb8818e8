#include "replay/fast_apply.hpp"

#include <cstdint>
#include <string>

#include "replay/replay_engine.hpp"

namespace py = pybind11;

namespace mbo::replay {
namespace {

constexpr const char* kApplyDoc =
    "apply($self, ts_ns, action, side, price_ticks, size, order_id, /)\n--\n\n"
    "Applies one feed event and returns the fills of own orders it caused (a fills array,\n"
    "empty and read-only when there are none). action is one of 'A' add, 'C' cancel, 'M'\n"
    "modify, 'T' trade, 'F' execution of the named resting order, 'R' clear, 'S' add at the\n"
    "front of its queue; side is 'B' or 'A' (ignored by a clear); both as one-character str\n"
    "or bytes. Raises ValueError for any other action or side, TypeError for an action or side\n"
    "that is not str or bytes, and TypeError or OverflowError for numbers that are not\n"
    "integers of the column's width, all before anything changes.";

constexpr int kNotAByte = 256;

// The byte of a one-character str (code point below 256) or bytes; kNotAByte for any other
// str or bytes; -1 with TypeError set for an object of another type.
int one_byte(PyObject* value, const char* name) {
  if (PyUnicode_Check(value)) {
    if (PyUnicode_GET_LENGTH(value) != 1) return kNotAByte;
    const Py_UCS4 code = PyUnicode_READ_CHAR(value, 0);
    return code < 0x100 ? static_cast<int>(code) : kNotAByte;
  }
  if (PyBytes_Check(value)) {
    if (PyBytes_GET_SIZE(value) != 1) return kNotAByte;
    return static_cast<unsigned char>(PyBytes_AS_STRING(value)[0]);
  }
  PyErr_Format(PyExc_TypeError, "%s must be a one-character str or bytes, not %s", name,
               Py_TYPE(value)->tp_name);
  return -1;
}

bool is_action(int action) {
  switch (action) {
    case 'A':
    case 'C':
    case 'M':
    case 'T':
    case mbo::kExecution:
    case mbo::kClear:
    case mbo::kFrontAdd:
      return true;
    default:
      return false;
  }
}

// The action and side of an event, both checked; false with an exception set otherwise. The
// messages show the argument as Python does, whichever of str and bytes it came as.
bool event_codes(PyObject* action_arg, PyObject* side_arg, int& action, int& side) {
  action = one_byte(action_arg, "action");
  if (action < 0) return false;
  side = one_byte(side_arg, "side");
  if (side < 0) return false;
  if (!is_action(action)) {
    PyErr_Format(PyExc_ValueError, "action %R is not one of 'A', 'C', 'M', 'T', 'F', 'R', 'S'",
                 action_arg);
    return false;
  }
  // A clear ignores its side.
  if (action != mbo::kClear && side != mbo::kBid && side != mbo::kAsk) {
    PyErr_Format(PyExc_ValueError, "side %R is not 'B' or 'A'", side_arg);
    return false;
  }
  return true;
}

// PyLong_AsLong reads an int of several digits directly, where PyLong_AsLongLong converts it
// through a generic byte routine, and an event's time and order id are such ints. Where long
// has 64 bits an exact int takes the direct road; anything else, and any refusal, takes the
// general one, so that __index__ runs once and every error reads as it always has.
bool to_int64(PyObject* value, std::int64_t& out) {
  if constexpr (sizeof(long) == sizeof(std::int64_t)) {
    if (PyLong_CheckExact(value)) {
      const long number = PyLong_AsLong(value);
      if (number != -1 || PyErr_Occurred() == nullptr) {
        out = number;
        return true;
      }
      PyErr_Clear();
    }
  }
  const long long number = PyLong_AsLongLong(value);
  if (number == -1 && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool to_int32(PyObject* value, std::int32_t& out) {
  std::int64_t number;
  if (!to_int64(value, number)) return false;
  if (number < INT32_MIN || number > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "size %lld does not fit in 32 bits",
                 static_cast<long long>(number));
    return false;
  }
  out = static_cast<std::int32_t>(number);
  return true;
}

// The engine of self; null with TypeError set when __init__ never ran. The method descriptor
// has already checked that self is an Engine.
ReplayEngine* engine_of(PyObject* self) {
  ReplayEngine* engine = constructed_engine(self);
  if (engine == nullptr) PyErr_SetString(PyExc_TypeError, kNotInitialised);
  return engine;
}

PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_Format(PyExc_TypeError, "apply() takes 6 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  ReplayEngine* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  std::int64_t ts_ns, price_ticks, order_id;
  std::int32_t size;
  int action, side;
  if (!to_int64(args[0], ts_ns) || !event_codes(args[1], args[2], action, side)) return nullptr;
  if (!to_int64(args[3], price_ticks) || !to_int32(args[4], size) || !to_int64(args[5], order_id)) {
    return nullptr;
  }
  try {
    return engine
        ->apply(ts_ns, static_cast<char>(action), static_cast<char>(side), price_ticks, size,
                order_id)
        .release()
        .ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// A constant method table entry; CPython keeps a pointer to it for the method's life.
PyMethodDef apply_method = {"apply",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply)),
                            METH_FASTCALL, kApplyDoc};

}  // namespace

void add_fast_apply(py::handle engine_class) {
  PyObject* descriptor =
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(engine_class.ptr()), &apply_method);
  if (descriptor == nullptr) throw py::error_already_set();
  engine_class.attr("apply") = py::reinterpret_steal<py::object>(descriptor);
}

}  // namespace mbo::replay
