// Class declarations of the kit data handler's Python classes.
#pragma once

#include "data_handler/enums.hpp"
#include "data_handler/filters.hpp"
#include "glue/enum_class.hpp"

namespace dvr::py {

// Tells the class glue, for each of four filter types, the Python class name and where its getters
// are registered. Code that uses these types as Python classes must see the specialisations first.
template <>
struct ClassSpec<data_handler::LowPassFilter> {
  static constexpr const char* name = "LowPassFilter";
  // Declared only; as a member of a full specialisation it is defined once, in data_handler.cpp,
  // without a template prefix.
  static void define(ClassBuilder<data_handler::LowPassFilter>& b);
};
template <>
struct ClassSpec<data_handler::HighPassFilter> {
  static constexpr const char* name = "HighPassFilter";
  static void define(ClassBuilder<data_handler::HighPassFilter>& b);
};
template <>
struct ClassSpec<data_handler::BandPassFilter> {
  static constexpr const char* name = "BandPassFilter";
  static void define(ClassBuilder<data_handler::BandPassFilter>& b);
};
template <>
struct ClassSpec<data_handler::BandStopFilter> {
  static constexpr const char* name = "BandStopFilter";
  static void define(ClassBuilder<data_handler::BandStopFilter>& b);
};

}  // namespace dvr::py
