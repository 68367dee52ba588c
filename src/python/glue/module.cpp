// Module filling helpers.
#include "glue/module.hpp"

namespace dvr::py {

void add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means there is no list yet; any other error stays pending and is
    // thrown on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    all = Ref::steal(check(PyList_New(0)));
    check(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    throw_type_error("'" + type_name(all.get()) + "' object cannot be converted to 'PyList'");
  }
  Ref py_name = Ref::steal(expect(PyUnicode_FromString(name)));
  // No duplicate check: adding a name twice lists it twice, and if setting the attribute then
  // fails, the name stays listed.
  if (PyList_Append(all.get(), py_name.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  check(PyObject_SetAttr(module, py_name.get(), value));
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
  // The module becomes the function's self argument, and its name the function's __module__.
  Ref fn = Ref::steal(check(PyCFunction_NewEx(def, module, module_name.get())));
  add(module, def->ml_name, fn.get());
}

void add_child_module(PyObject* parent, const char* name, void (*build)(PyObject* child)) {
  Ref child = Ref::steal(check(PyModule_New(name)));
  // Filled before it is attached, so a build that throws leaves the parent unchanged; a null build
  // gives an empty child.
  if (build != nullptr) build(child.get());
  add(parent, name, child.get());
}

}  // namespace dvr::py
