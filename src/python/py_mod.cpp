// Module entry: placeholder until the module frame lands.
#include <Python.h>

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "do_vereva_riv", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_do_vereva_riv() { return PyModule_Create(&module_def); }
extern "C" __attribute__((visibility("default"))) void free_string(char* s) {
  if (s == nullptr) return;
  s[0] = 0;
  free(s);
}
