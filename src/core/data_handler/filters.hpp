// Filter-state records of the kit data handler (biquad coefficients and delay lines).
// Python sees them as read-only classes; nothing in the SDK computes with them.
#pragma once

namespace dvr::data_handler {

struct LowPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct HighPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct BandPassFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
};

struct BandStopFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, r = 0, s = 0;
};

}  // namespace dvr::data_handler
