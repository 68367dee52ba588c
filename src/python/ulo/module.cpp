// The `ulo` child module: the kit's classes and the sample-buffer functions.
#include "ulo/module.hpp"

#include "glue/module.hpp"
#include "ulo/data.hpp"
#include "ulo/py_mod_ulo.hpp"

namespace dvr::py {
namespace {

using ulo::SampleKind;

// One body serves the four kinds. K is a template argument so that each instantiation is a
// separate function whose address function_def can take, while Python passes only the length.
template <SampleKind K>
void set_buffer_cfg(uint64_t length) {
  ulo::buffer_length(K).set(length);
}

template <SampleKind K>
void clear_buffer() {
  ulo::clear_buffer(K);
}

// Plain auto returns by value and takes the row type from the take function, so the four wrappers
// may differ in type without naming it here.
auto get_flex_buffer(uint64_t take, bool clean) { return ulo::take_flex_rows(take, clean); }
auto get_afe_buffer(uint64_t take, bool clean) { return ulo::take_afe_rows(take, clean); }
auto get_imu_buffer(uint64_t take, bool clean) { return ulo::take_imu_rows(take, clean); }
auto get_mag_buffer(uint64_t take, bool clean) { return ulo::take_mag_rows(take, clean); }

// The table has no null entry at its end: build_ulo_module walks it by its array size, so it can't
// be handed to code that looks for a terminator.
PyMethodDef buffer_functions[] = {
    function_def<&set_buffer_cfg<SampleKind::Flex>, "ulo_set_flex_buffer_cfg", "(buff_len)">(),
    function_def<&set_buffer_cfg<SampleKind::Afe>, "ulo_set_afe_buffer_cfg", "(buff_len)">(),
    function_def<&set_buffer_cfg<SampleKind::Imu>, "ulo_set_imu_buffer_cfg", "(imu_buffer_len)">(),
    function_def<&set_buffer_cfg<SampleKind::Mag>, "ulo_set_mag_buffer_cfg", "(mag_buffer_len)">(),
    function_def<&clear_buffer<SampleKind::Flex>, "ulo_clear_flex_buffer", "()">(),
    function_def<&clear_buffer<SampleKind::Afe>, "ulo_clear_afe_buffer", "()">(),
    function_def<&clear_buffer<SampleKind::Imu>, "ulo_clear_imu_buffer", "()">(),
    function_def<&clear_buffer<SampleKind::Mag>, "ulo_clear_mag_buffer", "()">(),
    function_def<&get_flex_buffer, "get_flex_buffer", "(take, clean)">(),
    function_def<&get_afe_buffer, "get_afe_buffer", "(take, clean)">(),
    function_def<&get_imu_buffer, "get_imu_buffer", "(take, clean)">(),
    function_def<&get_mag_buffer, "get_mag_buffer", "(take, clean)">(),
};

}  // namespace

// Runs as the build step that init_top_module gives register_child for the child named ulo.
void build_ulo_module(PyObject* module) {
  // The first three enums are the fs argument types of set_flex_config, set_afe_config and
  // set_imu_config on PyUloDevice.
  add_class<EnumBox<ulo::SamplingRate>>(module);
  add_class<EnumBox<ulo::AfeSampleRate>>(module);
  add_class<EnumBox<ulo::UloImuSampleRate>>(module);
  add_class<EnumBox<ulo::MagSampleRate>>(module);
  add_class<EnumBox<ulo::CtrlBoxPort>>(module);
  add_class<PyUloDevice>(module);
  // Taken by reference because a CPython function object keeps the pointer to its PyMethodDef: the
  // address has to be that of the static entry, not of a loop copy.
  for (PyMethodDef& def : buffer_functions) add_function(module, &def);
}

}  // namespace dvr::py
