// The `ble` child module: enum classes, value classes, the Python side of the callback
// registry and the asynchronous functions over the Bluetooth LE central.
#include "ble/py_mod_ble.hpp"

#include <optional>
#include <string>
#include <vector>

#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "callback.hpp"
#include "glue/bridge.hpp"
#include "glue/enum_class.hpp"
#include "glue/module.hpp"
#include "utils/log.hpp"

namespace dvr::py {

// Bridges the Bluetooth LE core to Python in both directions. A setter stores its callable in this
// event's Python slot and installs a lambda in the matching core slot; when the core fires the
// event, the lambda goes through call_python, which takes the interpreter lock, builds the
// argument tuple and calls the callable. Failures on that path are logged and go no further, so
// the core never sees a Python error. In the other direction the asynchronous functions hand a
// core operation to spawn_future and return its object to Python. The two ClassSpec
// specialisations describe the value objects that scan and device information events carry.
template <>
struct ClassSpec<ble::ScanResult> {
  static constexpr const char* name = "ScanResult";
  static void define(ClassBuilder<ble::ScanResult>& b) {
    b.getter<&ble::ScanResult::id>("id", nullptr);
    b.getter<&ble::ScanResult::name>("name", nullptr);
    b.getter<&ble::ScanResult::rssi>("rssi", nullptr);
    b.getter<&ble::ScanResult::is_in_pairing_mode>("is_in_pairing_mode", nullptr);
    b.getter<&ble::ScanResult::battery_level>("battery_level", nullptr);
  }
};

// Only getters are defined, so Python reads these objects but has no attribute to assign;
// set_device_info_callback makes them through PyClass create.
template <>
struct ClassSpec<ble::BLEDeviceInfo> {
  static constexpr const char* name = "BLEDeviceInfo";
  static void define(ClassBuilder<ble::BLEDeviceInfo>& b) {
    b.getter<&ble::BLEDeviceInfo::manufacturer>("manufacturer", nullptr);
    b.getter<&ble::BLEDeviceInfo::model>("model", nullptr);
    b.getter<&ble::BLEDeviceInfo::serial>("serial", nullptr);
    b.getter<&ble::BLEDeviceInfo::hardware>("hardware", nullptr);
    b.getter<&ble::BLEDeviceInfo::firmware>("firmware", nullptr);
  }
};

namespace {

constexpr const char* kTarget = "do_vereva_riv::python::ble::py_mod_ble";

// The Python slots, one per event; made when the library loads and never destroyed.
enum class Event : uint8_t { AdapterState, DeviceDiscovered, ScanResult, ConnectionState, ReceivedData, BatteryLevel, DeviceInfo };

// The index is the Event value: DeviceInfo, the last, is 6, hence seven slots. A new event needs a
// larger array, since py_slot does not check the index.
CallbackSlot* const py_slots = new CallbackSlot[7];

CallbackSlot& py_slot(Event e) { return py_slots[static_cast<size_t>(e)]; }

// "PyErr { type: <class 'TypeError'>, value: TypeError('...'), traceback: Some(<traceback ...>) }"
std::string render_error() {
  // PyErr_Fetch takes the pending error away and hands over its references, so the repr calls
  // below run with no error set. Normalizing turns value into a real exception instance even if it
  // was raised as a bare type and message.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  auto repr = [](PyObject* o) -> std::string {
    if (o == nullptr) return "None";
    // An exception's repr can run Python code and raise in turn. That second error is cleared and
    // a placeholder used, so the log record is still written and nothing stays pending.
    Ref r = Ref::steal(call_watched([&] { return PyObject_Repr(o); }));
    if (!r) {
      PyErr_Clear();
      return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r.get(), &size);
    if (s == nullptr) {
      PyErr_Clear();
      return "<unprintable>";
    }
    return std::string(s, static_cast<size_t>(size));
  };
  // The traceback is absent for an error raised from C++ with no Python frame involved; it then
  // reads None without the Some wrapper.
  std::string traceback = b ? "Some(" + repr(b.get()) + ")" : std::string("None");
  return "PyErr { type: " + repr(t.get()) + ", value: " + repr(v.get()) + ", traceback: " + traceback + " }";
}

// The Python adapter of an event: runs with the event's core slot locked, takes the
// interpreter lock, then copies the callable out of the Python slot (the slot's mutex is not
// held across the call, so the callable may call its own setter).
template <class Build>
void call_python(Event e, Build&& build) {
  // Declared first so that it is destroyed last: the Refs below drop their references on leaving
  // the scope and need the interpreter lock for it.
  Gil gil;
  if (!gil.acquired()) return;  // interpreter exiting: the event is dropped
  Ref callable = py_slot(e).get();
  if (!callable) {
    DVR_WARN(kTarget, "No callback set");
    return;
  }
  // Building the arguments is inside the try as well, so a failed conversion is logged just like a
  // callable that raises.
  try {
    Ref args = build();
    Ref result = Ref::steal(call_watched([&] { return PyObject_CallObject(callable.get(), args.get()); }));
    // A null result means that Python's error indicator is set; throwing brings this case into the
    // same handler as the C++ exceptions from build.
    if (!result) throw ErrorAlreadySet{};
  } catch (...) {
    // render_error reads Python's error indicator, so the caught exception has to be put there
    // first. Fetching it also empties the indicator before the lock is given back.
    raise_current_exception();
    DVR_ERROR(kTarget, "Error calling callback: {}", render_error());
  }
}

Ref str(std::string_view s) { return to_py(s); }

Ref tuple(std::initializer_list<Ref> items) {
  Ref t = Ref::steal(expect(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  // PyTuple_SetItem steals a reference, while an initializer list offers its items only as const.
  // So each Ref is copied and the copy released into the tuple, and the caller's Ref keeps its own
  // reference.
  for (const Ref& item : items) check(PyTuple_SetItem(t.get(), i++, Ref(item).release()));
  return t;
}

// Fills the Python slot, then installs the adapter in the core slot. Installing takes only
// the core slot's short handler lock, never one that a delivery holds while it calls Python.
template <class Slot, class Handler>
void register_callback(Event e, Ref func, Slot& core_slot, Handler handler) {
  // The callable goes in before the handler: in the other order, an event arriving between the two
  // steps would find an empty slot and be lost with a warning. When a callable is replaced, the
  // handler already installed picks up the new one at its next event.
  py_slot(e).set(std::move(func));
  core_slot.install(std::move(handler));
}

void set_adapter_state_callback(Ref func) {
  // The lambda captures nothing and looks the callable up by event at delivery time. The state is
  // passed as its uint8_t number in a one-item tuple, as this event has no device id.
  register_callback(Event::AdapterState, std::move(func), ble::adapter_state_slot(), [](uint8_t state) {
    call_python(Event::AdapterState, [&] { return tuple({to_py(state)}); });
  });
}

void set_device_discovered_callback(Ref func) {
  register_callback(Event::DeviceDiscovered, std::move(func), ble::device_discovered_slot(), [](ble::ScanResult r) {
    call_python(Event::DeviceDiscovered, [&] {
      // The id is converted before the result is moved into the Python object, since r.id may no
      // longer hold its text after the move.
      Ref id = str(r.id);
      return tuple({id, PyClass<ble::ScanResult>::create(std::move(r))});
    });
  });
}

void set_scan_result_callback(Ref func) {
  register_callback(Event::ScanResult, std::move(func), ble::scan_result_slot(), [](ble::ScanResult r) {
    call_python(Event::ScanResult, [&] {
      Ref id = str(r.id);
      return tuple({id, PyClass<ble::ScanResult>::create(std::move(r))});
    });
  });
}

void set_connection_state_callback(Ref func) {
  register_callback(Event::ConnectionState, std::move(func), ble::connection_state_slot(),
                    [](std::string id, uint8_t state) {
                      call_python(Event::ConnectionState, [&] { return tuple({str(id), to_py(state)}); });
                    });
}

void set_received_data_callback(Ref func) {
  register_callback(Event::ReceivedData, std::move(func), ble::received_data_slot(),
                    [](std::string id, std::vector<uint8_t> data) {
                      call_python(Event::ReceivedData, [&] { return tuple({str(id), to_py(data)}); });
                    });
}

void set_battery_level_callback(Ref func) {
  register_callback(Event::BatteryLevel, std::move(func), ble::battery_level_slot(), [](std::string id, uint8_t level) {
    call_python(Event::BatteryLevel, [&] { return tuple({str(id), to_py(level)}); });
  });
}

void set_device_info_callback(Ref func) {
  register_callback(Event::DeviceInfo, std::move(func), ble::device_info_slot(),
                    [](std::string id, ble::BLEDeviceInfo info) {
                      call_python(Event::DeviceInfo, [&] {
                        // The id comes as a parameter of its own here, so moving info leaves it
                        // untouched.
                        return tuple({str(id), PyClass<ble::BLEDeviceInfo>::create(std::move(info))});
                      });
                    });
}

Ref init_adapter_fn() { return spawn_future(ble::init_adapter()); }
Ref stop_scan_fn() { return spawn_future(ble::stop_scan()); }
Ref connect_fn(std::string id) { return spawn_future(ble::connect_ble(std::move(id))); }
Ref disconnect_fn(std::string id) { return spawn_future(ble::disconnect_ble(std::move(id))); }

// start_scan(with_uuids=None): the one parameter with a default, bound here by hand.
PyObject* start_scan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> Ref {
    if (nargs > 1)
      throw_type_error("start_scan() takes from 0 to 1 positional arguments but " + std::to_string(nargs) +
                       " were given");
    PyObject* with_uuids = nargs == 1 ? args[0] : nullptr;
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* key = PyTuple_GetItem(kwnames, i);
      const char* name = key != nullptr ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
      // The failed call has already set the Python error; ErrorAlreadySet passes it on unchanged.
      if (name == nullptr) throw ErrorAlreadySet{};
      if (std::string_view(name) != "with_uuids")
        throw_type_error(std::string("start_scan() got an unexpected keyword argument '") + name + "'");
      // The test is against a null pointer, not None, so start_scan(None, with_uuids=x) also
      // counts as giving the argument twice.
      if (with_uuids != nullptr) throw_type_error("start_scan() got multiple values for argument 'with_uuids'");
      with_uuids = args[nargs + i];
    }
    // Left out and None both leave the optional empty; a given list fills it, so the core can tell
    // no filter argument from a list.
    std::optional<std::vector<std::string>> list;
    if (with_uuids != nullptr && with_uuids != Py_None)
      list = convert_arg<std::vector<std::string>>(with_uuids, "with_uuids");
    return spawn_future(ble::start_scan_with_uuids(std::move(list)));
  });
}

// The interpreter keeps pointers to these entries, so the table has static storage.
// start_scan_entry takes four parameters, unlike a plain PyCFunction, so it is cast through a
// neutral function pointer and its flags tell the interpreter the real calling form.
PyMethodDef ble_functions[] = {
    function_def<&init_adapter_fn, "init_adapter", "()">(),
    PyMethodDef{"start_scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&start_scan_entry)),
                METH_FASTCALL | METH_KEYWORDS, SignatureDoc<"start_scan", "(with_uuids=None)">::value},
    function_def<&stop_scan_fn, "stop_scan", "()">(),
    function_def<&connect_fn, "connect", "(id)">(),
    function_def<&disconnect_fn, "disconnect", "(id)">(),
    function_def<&set_adapter_state_callback, "set_adapter_state_callback", "(func)">(),
    function_def<&set_device_discovered_callback, "set_device_discovered_callback", "(func)">(),
    function_def<&set_scan_result_callback, "set_scan_result_callback", "(func)">(),
    function_def<&set_connection_state_callback, "set_connection_state_callback", "(func)">(),
    function_def<&set_received_data_callback, "set_received_data_callback", "(func)">(),
    function_def<&set_battery_level_callback, "set_battery_level_callback", "(func)">(),
    function_def<&set_device_info_callback, "set_device_info_callback", "(func)">(),
};

}  // namespace

void build_ble_module(PyObject* module) {
  add_class<EnumBox<ble::CentralAdapterState>>(module);
  add_class<EnumBox<ble::ConnectionState>>(module);
  // The loop variable must be a reference: a copy would give add_function the address of a local
  // that is gone after the step.
  for (PyMethodDef& def : ble_functions) add_function(module, &def);
}

}  // namespace dvr::py
