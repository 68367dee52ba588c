// Module entry: PyInit_do_vereva_riv, the import sequence and the C export free_string.
#include <cstdlib>

#include "ble/py_mod_ble.hpp"
#include "callback.hpp"
#include "data_handler.hpp"
#include "enum_rules.hpp"
#include "glue/bridge.hpp"
#include "glue/enum_class.hpp"
#include "glue/log_bridge.hpp"
#include "glue/module.hpp"
#include "py_msg_parser.hpp"
#include "py_serial.hpp"
#include "py_tcp_client.hpp"
#include "ulo/module.hpp"
#include "port_list.hpp"
#include "proto/msg_type.hpp"
#include "utils/log.hpp"
#include "utils/log_level.hpp"
#include "utils/test_knob.hpp"
#include "zorel/py_mod_zorel.hpp"

namespace dvr::py {

namespace {

constexpr const char* kTarget = "do_vereva_riv::python::py_mod";
constexpr const char* kSourceFile = "src/python/py_mod";

std::string get_bytes() {
  DVR_LOG_AT(log::Level::Info, kTarget, kSourceFile, 155, "data len: {}", 108u);
  return "hello_python";
}

PyMethodDef top_functions[] = {
    function_def<&get_bytes, "get_bytes", "()">(),
    function_def<&available_usb_ports, "available_usb_ports", "(vid, pid)">(),
    function_def<&set_msg_resp_callback, "set_msg_resp_callback", "(func)">(),
    function_def<&set_eeg_data_callback, "set_eeg_data_callback", "(func)">(),
    function_def<&set_imu_data_callback, "set_imu_data_callback", "(func)">(),
    function_def<&set_imp_data_callback, "set_imp_data_callback", "(func)">(),
};

void register_child(PyObject* module, const char* name, const char* shown, int line, void (*build)(PyObject*)) {
  DVR_LOG_AT(log::Level::Trace, kTarget, kSourceFile, line, "Registering child module {}", shown);
  add_child_module(module, name, build);
}

void init_top_module(PyObject* module) {
  install_log_bridge();
  DVR_LOG_AT(log::Level::Info, kTarget, kSourceFile, 44, "do_vereva_riv version: 0.4.0");
  // Read as the library loaded, before any logger was there to take their records.
  utils::log_test_limits();

  add_class<EnumBox<log::LogLevel>>(module);
  add_class<EnumBox<proto::MsgType>>(module);
  add_class<EnumBox<data_handler::NoiseTypes>>(module);
  add_class<EnumBox<data_handler::DownsamplingOperations>>(module);
  add_class<PyMessageParser>(module);
  add_class<PyMessageStream>(module);
  add_class<PyTcpClient>(module);
  add_class<PyTcpStream>(module);
  add_class<PySerialStream>(module);
  add_class<data_handler::LowPassFilter>(module);
  add_class<data_handler::HighPassFilter>(module);
  add_class<data_handler::BandPassFilter>(module);
  add_class<data_handler::BandStopFilter>(module);

  for (PyMethodDef& def : top_functions) add_function(module, &def);

  register_child(module, "ble", "BLE", 94, &build_ble_module);
  register_child(module, "ulo", "ulo", 112, &build_ulo_module);
  register_child(module, "armband", "armband", 117, nullptr);
  register_child(module, "zorel", "zorel", 126, &init_zorel_module);

  prepare_thread_states();
  install_exit_hook();

  // Outside __all__: the binding layer's panic exception and the bridge's crash exception.
  check(PyObject_SetAttrString(module, "InternalPanic", panic_exception_type()));
  check(PyObject_SetAttrString(module, "AsyncJobCrashed", crash_exception_type()));
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "do_vereva_riv",
    "",
    0,  // no per-module state; single-phase initialisation
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Filled once by the first successful import; never emptied.
PyObject* module_cell = nullptr;

}  // namespace

// Not through guarded(F), which would hold an interrupt raised by a logging handler for the
// import's records and fail the import with it: the module can be made only once per process,
// so such an import could never be tried again. The import completes, and the interrupt is
// reported as any failed logging call is.
PyObject* init_module() {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    if (module_cell != nullptr)
      throw_error(PyExc_ImportError, "do_vereva_riv may only be initialized once per interpreter process");
    Ref module = Ref::steal(check(PyModule_Create(&module_def)));
    init_top_module(module.get());
    module_cell = Ref(module).release();
    return module.release();
  });
}

}  // namespace dvr::py

// The module's threads call into the interpreter the process started with (PyGILState_*,
// which knows no other): imported into a sub-interpreter, the import would wait for the
// interpreter lock its own thread holds. It is refused there before anything of it runs,
// also where CPython (3.13 on) runs a sub-interpreter's import of it in the main interpreter,
// on a thread state it makes for the while: one with no Python frame, where an import made in
// the main interpreter always has the import system's own frames.
namespace {
bool imported_by_the_main_interpreter() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return false;
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
  Py_XDECREF(reinterpret_cast<PyObject*>(frame));
  return frame != nullptr;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_do_vereva_riv() {
  if (!imported_by_the_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError, "do_vereva_riv cannot be imported in a sub-interpreter: import it in the main one");
    return nullptr;
  }
  return dvr::py::init_module();
}

extern "C" __attribute__((visibility("default"))) void free_string(char* s) {
  if (s == nullptr) return;
  s[0] = '\0';
  std::free(s);
}
