#include "tables/airshift.h"

namespace varnel {

float AIRSHIFT[kAirshiftSize + 1];

double vacair(double w) {
  // The order of the sums fixes the last bits of n, and so of the table.
  const double s = 1e7 / w;  // vacuum wavenumber, cm^-1
  const double s2 = s * s;
  double a = 2406030.0 / (1.3e10 - s2);
  a = a + 1.0000834213;
  const double b = 15997.0 / (3.89e9 - s2);
  const double n = a + b;
  return w / n;
}

namespace {

constexpr int kFirstShifted = 2000;  // 200 nm

float shiftAt(int k) {
  constexpr float kGridStep = 0.1f;
  const double w = static_cast<double>(static_cast<float>(k) * kGridStep);
  return static_cast<float>(vacair(w) - w);
}

}  // namespace

void tabvacair(float* table) {
  for (int k = 1; k < kFirstShifted; ++k) table[k] = 0.0f;
  for (int k = kFirstShifted; k <= kAirshiftSize; ++k) table[k] = shiftAt(k);
}

double vacairtab(double wl) {
  const double x = 10.0 * wl + 0.5;
  // Decide the range on the double: converting an out-of-range value is
  // undefined. trunc(x) <= 0 exactly when x < 1, and trunc(x) > 100000
  // exactly when x >= 100001; NaN fails both comparisons of the first test.
  if (!(x >= 1.0)) return wl;
  if (x >= static_cast<double>(kAirshiftSize + 1)) return vacair(wl);
  const int k = static_cast<int>(x);
  float shift = AIRSHIFT[k];
  // Every shift from 200 nm up is negative, so a 0 there is an entry not
  // made yet: a run makes only the entries its lines reach, on first use,
  // by the same arithmetic as tabvacair.
  if (shift == 0.0f && k >= kFirstShifted) AIRSHIFT[k] = shift = shiftAt(k);
  return wl + static_cast<double>(shift);
}

// vacairtab's own index: trunc(x) >= 2000 exactly when x >= 2000.
bool tableShifts(double wl) { return 10.0 * wl + 0.5 >= static_cast<double>(kFirstShifted); }

}  // namespace varnel
