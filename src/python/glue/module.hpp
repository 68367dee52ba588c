// Filling modules: the add algorithm with `__all__`, classes, functions and child modules.
#pragma once

#include "glue/class.hpp"
#include "glue/errors.hpp"

namespace dvr::py {

// Appends `name` to the module's `__all__` (created on first use) and sets the attribute.
void add(PyObject* module, const char* name, PyObject* value);

// Registers T's class under its name (checked type lookup: a creation error is raised).
template <class T>
void add_class(PyObject* module) {
  PyTypeObject* type = PyClass<T>::type_checked();
  add(module, PyClass<T>::name(), reinterpret_cast<PyObject*>(type));
}

// Registers a built-in function bound to the module. `def` must live for the process.
void add_function(PyObject* module, PyMethodDef* def);

// Creates a plain child module named `name` (not entered in sys.modules), fills it with
// `build` and adds it to `parent`.
void add_child_module(PyObject* parent, const char* name, void (*build)(PyObject* child));

}  // namespace dvr::py
