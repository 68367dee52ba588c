// Python classes of the kit data handler: the filter-state records (read-only, no
// constructor) and the NoiseTypes and DownsamplingOperations enums.
#include "data_handler.hpp"

namespace dvr::py {

using namespace dvr::data_handler;

// Makes the fields of four filter records readable from Python, by binding each member pointer to
// a getter of the same name. The define functions only register getters on the builder they are
// given; they compute nothing and touch no filter object. With no setters registered, Python code
// can inspect a filter's state but not change it here.
void ClassSpec<LowPassFilter>::define(ClassBuilder<LowPassFilter>& b) {
  b.getter<&LowPassFilter::a>("a");
  b.getter<&LowPassFilter::d1>("d1");
  b.getter<&LowPassFilter::d2>("d2");
  b.getter<&LowPassFilter::w0>("w0");
  b.getter<&LowPassFilter::w1>("w1");
  b.getter<&LowPassFilter::w2>("w2");
}

void ClassSpec<HighPassFilter>::define(ClassBuilder<HighPassFilter>& b) {
  b.getter<&HighPassFilter::a>("a");
  b.getter<&HighPassFilter::d1>("d1");
  b.getter<&HighPassFilter::d2>("d2");
  b.getter<&HighPassFilter::w0>("w0");
  b.getter<&HighPassFilter::w1>("w1");
  b.getter<&HighPassFilter::w2>("w2");
}

// Each string is the attribute name Python code uses, so renaming a C++ member need not change it,
// while changing the string breaks callers.
void ClassSpec<BandPassFilter>::define(ClassBuilder<BandPassFilter>& b) {
  b.getter<&BandPassFilter::a>("a");
  b.getter<&BandPassFilter::d1>("d1");
  b.getter<&BandPassFilter::d2>("d2");
  b.getter<&BandPassFilter::d3>("d3");
  b.getter<&BandPassFilter::d4>("d4");
  b.getter<&BandPassFilter::w0>("w0");
  b.getter<&BandPassFilter::w1>("w1");
  b.getter<&BandPassFilter::w2>("w2");
  b.getter<&BandPassFilter::w3>("w3");
  b.getter<&BandPassFilter::w4>("w4");
}

// Has the same ten getters as the band-pass record, plus r and s.
void ClassSpec<BandStopFilter>::define(ClassBuilder<BandStopFilter>& b) {
  b.getter<&BandStopFilter::a>("a");
  b.getter<&BandStopFilter::d1>("d1");
  b.getter<&BandStopFilter::d2>("d2");
  b.getter<&BandStopFilter::d3>("d3");
  b.getter<&BandStopFilter::d4>("d4");
  b.getter<&BandStopFilter::w0>("w0");
  b.getter<&BandStopFilter::w1>("w1");
  b.getter<&BandStopFilter::w2>("w2");
  b.getter<&BandStopFilter::w3>("w3");
  b.getter<&BandStopFilter::w4>("w4");
  b.getter<&BandStopFilter::r>("r");
  b.getter<&BandStopFilter::s>("s");
}

}  // namespace dvr::py
