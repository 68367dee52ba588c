// Python enum classes made from the core's enum tables: members as class attributes in
// declared order, repr "Class.Member", int(), == and != with members and width-limited
// integers, no hash, and (per class) `int_value` and a constructor from a number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "glue/class.hpp"
#include "utils/enum_table.hpp"

namespace dvr::py {

enum class EnumCtor : uint8_t {
  None,          // no constructor and no `int_value`
  UnsignedByte,  // value: an unsigned byte; OverflowError outside 0..255
  LowByteOfI32,  // value: a signed 32-bit integer of which the low 8 bits count
};

template <EnumCtor Ctor, unsigned Width = 8, bool Index = false>
struct EnumRules {
  static constexpr EnumCtor ctor = Ctor;
  static constexpr unsigned width_bits = Width;  // operand width accepted by == and !=
  static constexpr bool index = Index;           // offers Python's index conversion
};

// Per-enum settings; specialise for enums that differ from the default, e.g.
//   template <> struct PyEnumConfig<log::LogLevel> : EnumRules<EnumCtor::None> {};
template <class E>
struct PyEnumConfig : EnumRules<EnumCtor::LowByteOfI32> {};

// The native value of an enum instance: the member number.
template <class E>
struct EnumBox {
  uint16_t value;
};

namespace enum_detail {

template <class E>
const std::vector<std::string>& reprs() {
  static const std::vector<std::string>* table = nullptr;  // made under the interpreter lock
  if (table == nullptr) {
    auto* t = new std::vector<std::string>();
    for (const auto& m : enum_members<E>()) t->push_back(std::string(enum_type_name<E>()) + "." + std::string(m.name));
    table = t;
  }
  return *table;
}

template <class E>
size_t member_index(uint16_t value) {
  auto members = enum_members<E>();
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].value == value) return i;
  panic("Invalid value for enum " + std::string(enum_type_name<E>()));
}

template <class E>
PyObject* repr(PyObject* self) {
  return guarded([&] {
    auto s = Receiver<Shared<EnumBox<E>>>::take(self);
    return to_py(reprs<E>()[member_index<E>(s->value)]);
  });
}

template <class E>
PyObject* to_int(PyObject* self) {
  return guarded([&] {
    auto s = Receiver<Shared<EnumBox<E>>>::take(self);
    return to_py(s->value);
  });
}

template <class E>
PyObject* int_value(PyObject* self, void*) {
  return to_int<E>(self);
}

inline PyObject* not_implemented() { return Ref::borrow(Py_NotImplemented).release(); }

template <class E>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  auto mine = Shared<EnumBox<E>>::take(self);
  if (!mine) return not_implemented();
  if (op != Py_EQ && op != Py_NE) return not_implemented();
  uint32_t theirs = 0;
  if (PyClass<EnumBox<E>>::is_instance(other)) {
    auto o = Shared<EnumBox<E>>::take(other);
    if (!o) return not_implemented();
    theirs = (*o)->value;
  } else {
    constexpr long long max = (1LL << PyEnumConfig<E>::width_bits) - 1;
    Ref index = Ref::steal(PyNumber_Index(other));
    if (!index) {
      PyErr_Clear();
      return not_implemented();
    }
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return not_implemented();
    }
    if (v < 0 || v > max) return not_implemented();
    theirs = static_cast<uint32_t>(v);
  }
  bool equal = (*mine)->value == theirs;
  return Ref::borrow((op == Py_EQ) == equal ? Py_True : Py_False).release();
}

template <class E>
PyObject* construct(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<std::string_view, 1> names{"value"};
    std::array<PyObject*, 1> slots{};
    bind_tuple(enum_type_name<E>(), names, args, kwargs, slots);
    uint32_t number;
    if constexpr (PyEnumConfig<E>::ctor == EnumCtor::UnsignedByte) number = convert_arg<uint8_t>(slots[0], "value");
    else number = static_cast<uint8_t>(convert_arg<int32_t>(slots[0], "value") & 0xFF);
    if (enum_find<E>(number) == nullptr) panic("Invalid value for enum " + std::string(enum_type_name<E>()));
    return PyClass<EnumBox<E>>::create_in(subtype, EnumBox<E>{static_cast<uint16_t>(number)});
  });
}

}  // namespace enum_detail

template <class E>
  requires requires { typename EnumInfo<E>; }
struct ClassSpec<EnumBox<E>> {
  static constexpr const char* name = EnumInfo<E>::name.data();
  static void define(ClassBuilder<EnumBox<E>>& b) {
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&enum_detail::repr<E>));
    b.slot(Py_nb_int, reinterpret_cast<void*>(&enum_detail::to_int<E>));
    if constexpr (PyEnumConfig<E>::index) b.slot(Py_nb_index, reinterpret_cast<void*>(&enum_detail::to_int<E>));
    b.slot(Py_tp_richcompare, reinterpret_cast<void*>(&enum_detail::richcompare<E>));
    // Defining equality without a hash makes the instances unhashable.
    b.slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
    if constexpr (PyEnumConfig<E>::ctor != EnumCtor::None) {
      b.constructor_slot(&enum_detail::construct<E>, "(value)");
      b.getset(PyGetSetDef{"int_value", &enum_detail::int_value<E>, nullptr, "", nullptr});
    }
    for (const auto& m : enum_members<E>()) {
      uint16_t value = static_cast<uint16_t>(m.value);
      b.class_attr(m.name.data(), [value] { return PyClass<EnumBox<E>>::create(EnumBox<E>{value}); });
    }
  }
};

template <class E>
using PyEnum = PyClass<EnumBox<E>>;

// A new instance of E's class for a defined number; an undefined one is a broken invariant.
template <class E>
Ref enum_to_py(E value) {
  auto number = static_cast<uint32_t>(value);
  if (enum_find<E>(number) == nullptr) panic("Invalid value for enum " + std::string(enum_type_name<E>()));
  return PyEnum<E>::create(EnumBox<E>{static_cast<uint16_t>(number)});
}

template <class E>
  requires requires { typename EnumInfo<E>; }
struct ToPy<E> {
  static Ref convert(E value) { return enum_to_py(value); }
};

// An enum argument must be an instance of its class; it yields the member.
template <class E>
  requires requires { typename EnumInfo<E>; }
struct FromPy<E> {
  static Conv<E> convert(PyObject* obj) {
    auto s = PyEnum<E>::shared(obj);
    if (!s) return std::unexpected(std::move(s.error()));
    return static_cast<E>((*s)->value);
  }
};

}  // namespace dvr::py
