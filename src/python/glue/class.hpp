// Python classes over native records: type objects from PyType_Spec tables, object
// creation, borrow counters, constructors, methods, getters and class attributes.
//
// A class is declared by specialising ClassSpec<T>:
//
//   template <> struct ClassSpec<TurboConfig> {
//     static constexpr const char* name = "TurboConfig";
//     static void define(ClassBuilder<TurboConfig>& b) {
//       b.constructor<&make_turbo_config, "(interval, duration)">();
//       b.getter<&TurboConfig::interval>("interval");
//       b.method<&describe, "desc", "()">();
//     }
//   };
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "glue/args.hpp"
#include "glue/convert.hpp"
#include "glue/errors.hpp"
#include "glue/signature.hpp"
#include "utils/fork.hpp"

namespace dvr::py {

template <class T>
struct ClassSpec;  // specialised per class: name, define(ClassBuilder<T>&)

// A class whose values hold a port, a socket or the executor of a runtime declares
//   static constexpr bool process_bound = true;
// in its ClassSpec: a forked child has none of its parent's runtime threads, so such an object
// made before a fork refuses every use in the child instead of waiting for ever.
template <class T>
constexpr bool process_bound_v = requires { requires ClassSpec<T>::process_bound; };

// Instance layout: the object header, the borrow counter (0 free, n > 0 shared holders,
// -1 exclusive), the fork generation it was made in, and the native value.
template <class T>
struct Instance {
  PyObject ob_base;
  std::atomic<Py_ssize_t> borrow;
  uint64_t generation;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
  static Instance* of(PyObject* o) { return reinterpret_cast<Instance*>(o); }
  bool made_in_this_process() const { return generation == fork_generation(); }
};

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// The refusal of a process-bound object used in a forked child.
template <class T>
const char* made_before_fork_text() {
  static const std::string* text = nullptr;  // made under the interpreter lock
  if (text == nullptr)
    text = new std::string(std::string(ClassSpec<T>::name) + " was made before the process forked; make a new one in this process");
  return text->c_str();
}

// Null when `obj` may be used here, else the refusal.
template <class T>
const char* process_check(PyObject* obj) {
  if constexpr (process_bound_v<T>) {
    if (!Instance<T>::of(obj)->made_in_this_process()) return made_before_fork_text<T>();
  }
  return nullptr;
}

// A shared hold on an instance's value; released on destruction.
template <class T>
class Shared {
 public:
  Shared() = default;
  // Takes a shared borrow of `obj` (already known to be an instance of T's class).
  static std::expected<Shared, const char*> take(PyObject* obj) {
    if (const char* refused = process_check<T>(obj)) return std::unexpected(refused);
    auto& counter = Instance<T>::of(obj)->borrow;
    Py_ssize_t cur = counter.load(std::memory_order_relaxed);
    do {
      if (cur == -1) return std::unexpected(kAlreadyMutablyBorrowed);
    } while (!counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return Shared(Ref::borrow(obj));
  }
  Shared(Shared&& o) noexcept = default;
  Shared& operator=(Shared&& o) noexcept {
    reset();
    obj_ = std::move(o.obj_);
    return *this;
  }
  ~Shared() { reset(); }

  const T& operator*() const { return Instance<T>::of(obj_.get())->value(); }
  const T* operator->() const { return &**this; }
  PyObject* object() const { return obj_.get(); }

 private:
  explicit Shared(Ref obj) : obj_(std::move(obj)) {}
  void reset() {
    if (obj_) Instance<T>::of(obj_.get())->borrow.fetch_sub(1, std::memory_order_release);
    obj_ = Ref();
  }
  Ref obj_;
};

// An exclusive hold on an instance's value; released on destruction.
template <class T>
class Exclusive {
 public:
  Exclusive() = default;
  static std::expected<Exclusive, const char*> take(PyObject* obj) {
    if (const char* refused = process_check<T>(obj)) return std::unexpected(refused);
    Py_ssize_t expected = 0;
    if (!Instance<T>::of(obj)->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire))
      return std::unexpected(kAlreadyBorrowed);
    return Exclusive(Ref::borrow(obj));
  }
  Exclusive(Exclusive&& o) noexcept = default;
  Exclusive& operator=(Exclusive&& o) noexcept {
    reset();
    obj_ = std::move(o.obj_);
    return *this;
  }
  ~Exclusive() { reset(); }

  T& operator*() const { return Instance<T>::of(obj_.get())->value(); }
  T* operator->() const { return &**this; }
  PyObject* object() const { return obj_.get(); }

 private:
  explicit Exclusive(Ref obj) : obj_(std::move(obj)) {}
  void reset() {
    if (obj_) Instance<T>::of(obj_.get())->borrow.store(0, std::memory_order_release);
    obj_ = Ref();
  }
  Ref obj_;
};

template <class T>
class ClassBuilder;

// The type object of T's class and the operations on its instances.
template <class T>
class PyClass {
 public:
  // The checked lookup: the type object, or the creation error (registration reports it).
  static PyTypeObject* type_checked() {
    if (cell_ == nullptr) create();
    return cell_;
  }
  // The unchecked lookup: a creation failure prints the pending error and panics.
  static PyTypeObject* type() {
    if (cell_ != nullptr) return cell_;
    try {
      return type_checked();
    } catch (...) {
      raise_current_exception();
      PyErr_Print();
      panic(std::string("failed to create type object for ") + ClassSpec<T>::name);
    }
  }
  static const char* name() { return ClassSpec<T>::name; }

  static bool is_instance(PyObject* obj) { return PyObject_TypeCheck(obj, type()) != 0; }

  // A new Python object of `type_obj` (the class or a subclass) holding `value`.
  static Ref create_in(PyTypeObject* type_obj, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type_obj, Py_tp_alloc));
    PyObject* obj = alloc(type_obj, 0);
    if (obj == nullptr) throw ErrorAlreadySet{};
    auto* inst = Instance<T>::of(obj);
    new (&inst->borrow) std::atomic<Py_ssize_t>(0);
    inst->generation = fork_generation();
    new (inst->storage) T(std::move(value));
    return Ref::steal(obj);
  }
  static Ref create(T value) { return create_in(type(), std::move(value)); }

  // Borrows for arguments: type test, then the borrow; errors name the parameter.
  static Conv<Shared<T>> shared(PyObject* obj) {
    if (!is_instance(obj)) return downcast_error(obj, name());
    auto b = Shared<T>::take(obj);
    if (!b) return std::unexpected(ConvError{ConvError::Kind::Python, b.error(), runtime_error_value(b.error())});
    return std::move(*b);
  }
  static Conv<Exclusive<T>> exclusive(PyObject* obj) {
    if (!is_instance(obj)) return downcast_error(obj, name());
    auto b = Exclusive<T>::take(obj);
    if (!b) return std::unexpected(ConvError{ConvError::Kind::Python, b.error(), runtime_error_value(b.error())});
    return std::move(*b);
  }

 private:
  static Ref runtime_error_value(const char* text) {
    return Ref::steal(expect(PyObject_CallFunction(PyExc_RuntimeError, "s", text)));
  }
  static void create();
  static inline PyTypeObject* cell_ = nullptr;
};

template <class T>
struct FromPy<Shared<T>> {
  static Conv<Shared<T>> convert(PyObject* obj) { return PyClass<T>::shared(obj); }
};
template <class T>
struct FromPy<Exclusive<T>> {
  static Conv<Exclusive<T>> convert(PyObject* obj) { return PyClass<T>::exclusive(obj); }
};

// Receivers: borrowed before the operation runs; a failure raises RuntimeError.
template <class Self>
struct Receiver;
template <class T>
struct Receiver<Shared<T>> {
  using Class = T;
  static Shared<T> take(PyObject* self) {
    auto b = Shared<T>::take(self);
    if (!b) throw_runtime_error(b.error());
    return std::move(*b);
  }
};
template <class T>
struct Receiver<Exclusive<T>> {
  using Class = T;
  static Exclusive<T> take(PyObject* self) {
    auto b = Exclusive<T>::take(self);
    if (!b) throw_runtime_error(b.error());
    return std::move(*b);
  }
};

// --- entry points ---------------------------------------------------------------------

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// Converts each bound argument by its parameter's type, in parameter order.
template <class Tuple, std::size_t... I, std::size_t N>
Tuple convert_all(PyObject* const* slots, const std::array<std::string_view, N>& names, std::index_sequence<I...>) {
  return Tuple{convert_arg<std::tuple_element_t<I, Tuple>>(slots[I], names[I])...};
}

template <class R, class Call>
Ref invoke_to_py(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return none();
  } else {
    return to_py(call());
  }
}

// A module-level function: `R fn(Args...)` with parameter names from `Sig`.
template <auto Fn, FixedString Name, FixedString Sig>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    using Traits = FnTraits<decltype(Fn)>;
    static constexpr auto names = param_names<Sig>();
    static_assert(names.size() == Traits::arity, "text signature and function arity differ");
    std::array<PyObject*, names.size() + 1> slots{};
    bind_fastcall(Name.view(), names, args, nargs, kwnames, slots);
    auto converted = convert_all<typename Traits::args>(slots.data(), names, std::make_index_sequence<names.size()>{});
    return invoke_to_py<typename Traits::result>([&] { return std::apply(Fn, std::move(converted)); });
  });
}

template <auto Fn, FixedString Name, FixedString Sig>
PyMethodDef function_def() {
  return PyMethodDef{Name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<Fn, Name, Sig>)),
                     METH_FASTCALL | METH_KEYWORDS, SignatureDoc<Name, Sig>::value};
}

template <class... A>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using receiver = First;
  using rest = std::tuple<Rest...>;
};

// A method: `R fn(Shared<T> self, Args...)` or `R fn(Exclusive<T> self, Args...)`.
template <auto Fn, FixedString Name, FixedString Sig>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    using Traits = FnTraits<decltype(Fn)>;
    using Split = DropFirst<typename Traits::args>;
    static constexpr auto names = param_names<Sig>();
    static_assert(names.size() + 1 == Traits::arity, "text signature and method arity differ");
    // Binding errors name the class and the method ("PyModbusClient.reboot() missing ...").
    static const std::string* qualified = nullptr;  // made under the interpreter lock
    if (qualified == nullptr)
      qualified = new std::string(std::string(ClassSpec<typename Receiver<typename Split::receiver>::Class>::name) +
                                  "." + Name.c_str());
    std::array<PyObject*, names.size() + 1> slots{};
    bind_fastcall(*qualified, names, args, nargs, kwnames, slots);
    auto receiver = Receiver<typename Split::receiver>::take(self);
    auto converted = convert_all<typename Split::rest>(slots.data(), names, std::make_index_sequence<names.size()>{});
    return invoke_to_py<typename Traits::result>([&] {
      return std::apply([&](auto&&... a) { return Fn(std::move(receiver), std::move(a)...); }, std::move(converted));
    });
  });
}

// A constructor: `T fn(Args...)` with parameter names from `Sig`.
template <class T, auto Fn, FixedString Sig>
PyObject* constructor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    using Traits = FnTraits<decltype(Fn)>;
    static constexpr auto names = param_names<Sig>();
    static_assert(names.size() == Traits::arity, "text signature and constructor arity differ");
    std::array<PyObject*, names.size() + 1> slots{};
    bind_tuple(PyClass<T>::name(), names, args, kwargs, slots);
    auto converted = convert_all<typename Traits::args>(slots.data(), names, std::make_index_sequence<names.size()>{});
    return PyClass<T>::create_in(subtype, std::apply(Fn, std::move(converted)));
  });
}

template <class T>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, (std::string("No constructor defined for ") + ClassSpec<T>::name).c_str());
  return nullptr;
}

// A field getter: a new Python value from the field, under a shared borrow of the receiver.
template <class T, auto Member>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded([&] {
    Shared<T> s = Receiver<Shared<T>>::take(self);
    return to_py((*s).*Member);
  });
}

// A computed attribute: `R fn(const T&)`.
template <class T, auto Fn>
PyObject* computed_entry(PyObject* self, void*) {
  return guarded([&] {
    Shared<T> s = Receiver<Shared<T>>::take(self);
    return to_py(Fn(*s));
  });
}

template <class T>
void dealloc(PyObject* self) {
  // Destroying the value may run Python code; keep the pending exception intact across it.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // A value made before a fork is leaked, not destroyed: its destructor would work on the
  // parent's runtime (deregister a port from a reactor that the parent still shares).
  if (Instance<T>::of(self)->made_in_this_process()) Instance<T>::of(self)->value().~T();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
  PyErr_Restore(type, value, tb);
}

// Collects a class's items. Everything it stores lives for the process: the interpreter
// keeps pointers into the method and attribute tables.
template <class T>
class ClassBuilder {
 public:
  template <auto Fn, FixedString Sig>
  void constructor() {
    doc_ = std::string(ClassSpec<T>::name) + Sig.c_str() + "\n--\n\n";
    slot(Py_tp_new, reinterpret_cast<void*>(&constructor_entry<T, Fn, Sig>));
  }
  // A constructor slot written by hand (enum classes), with its text signature.
  void constructor_slot(newfunc fn, std::string_view sig) {
    doc_ = std::string(ClassSpec<T>::name) + std::string(sig) + "\n--\n\n";
    slot(Py_tp_new, reinterpret_cast<void*>(fn));
  }

  template <auto Member>
  void getter(const char* name, const char* doc = "") {
    add_getset(PyGetSetDef{name, &getter_entry<T, Member>, nullptr, doc, nullptr});
  }
  template <auto Fn>
  void computed(const char* name, const char* doc = "") {
    add_getset(PyGetSetDef{name, &computed_entry<T, Fn>, nullptr, doc, nullptr});
  }
  void getset(PyGetSetDef def) { add_getset(def); }

  // A method `R fn(Shared<T> or Exclusive<T> self, Args...)`; its doc is the text signature
  // "($self, ...)" followed by `Text`.
  template <auto Fn, FixedString Name, FixedString Sig, FixedString Text = "">
  void method() {
    methods_.push_back(PyMethodDef{Name.c_str(),
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Fn, Name, Sig>)),
                                   METH_FASTCALL | METH_KEYWORDS, MethodDoc<Name, Sig, Text>::value});
  }
  void method_def(PyMethodDef def) { methods_.push_back(def); }

  void slot(int id, void* fn) { slots_.push_back(PyType_Slot{id, fn}); }

  // A class attribute made when the type is created, set after all are made.
  void class_attr(const char* name, std::function<Ref()> make) { attrs_.emplace_back(name, std::move(make)); }

  void subclassable() { flags_ |= Py_TPFLAGS_BASETYPE; }

 private:
  // A getter registered under a name already present replaces the earlier getter; the
  // attribute keeps the doc registered first.
  void add_getset(PyGetSetDef def) {
    for (auto& g : getsets_) {
      if (std::string_view(g.name) == def.name) {
        g.get = def.get;
        return;
      }
    }
    getsets_.push_back(def);
  }

  friend class PyClass<T>;
  std::string doc_;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<std::pair<const char*, std::function<Ref()>>> attrs_;
  unsigned long flags_ = Py_TPFLAGS_DEFAULT;
};

template <class T>
void PyClass<T>::create() {
  // Kept for the process: the type object points into these tables.
  auto* b = new ClassBuilder<T>();
  ClassSpec<T>::define(*b);
  auto* qualified = new std::string(std::string("builtins.") + ClassSpec<T>::name);

  std::vector<PyType_Slot> slots = b->slots_;
  bool has_new = false;
  for (const auto& s : slots) has_new |= s.slot == Py_tp_new;
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor<T>)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)});
  if (!b->doc_.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(b->doc_.c_str())});
  if (!b->methods_.empty()) {
    b->methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, b->methods_.data()});
  }
  if (!b->getsets_.empty()) {
    b->getsets_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, b->getsets_.data()});
  }
  slots.push_back({0, nullptr});

  PyType_Spec spec{qualified->c_str(), static_cast<int>(sizeof(Instance<T>)), 0,
                   static_cast<unsigned int>(b->flags_), slots.data()};
  PyObject* type_obj = PyType_FromSpec(&spec);
  if (type_obj == nullptr) {
    Ref cause = fetch_exception();
    throw PyError{PyExc_RuntimeError, std::string("An error occurred while initializing class ") + ClassSpec<T>::name,
                  std::move(cause)};
  }
  cell_ = reinterpret_cast<PyTypeObject*>(type_obj);

  // Class attributes (enum members among them): all made first, then set together.
  std::vector<Ref> values;
  for (auto& [attr, make] : b->attrs_) {
    try {
      values.push_back(make());
    } catch (...) {
      raise_current_exception();
      Ref cause = fetch_exception();
      throw PyError{PyExc_RuntimeError,
                    std::string("An error occurred while initializing `") + ClassSpec<T>::name + "." + attr + "`",
                    std::move(cause)};
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (PyObject_SetAttrString(type_obj, b->attrs_[i].first, values[i].get()) < 0) {
      Ref cause = fetch_exception();
      throw PyError{PyExc_RuntimeError,
                    std::string("An error occurred while initializing `") + ClassSpec<T>::name + ".__dict__`",
                    std::move(cause)};
    }
  }
}

}  // namespace dvr::py
