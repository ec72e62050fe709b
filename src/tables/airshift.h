// Vacuum-to-air wavelength conversion: the dispersion formula and its table
// of shifts on a 0.1 nm grid.
#pragma once

namespace varnel {

// Entry k (1..100000) is the air-minus-vacuum shift in nm at k * 0.1 nm;
// entries below 200 nm are 0. Entry 0 is unused.
inline constexpr int kAirshiftSize = 100000;
extern float AIRSHIFT[kAirshiftSize + 1];

// Air wavelength (nm) of the vacuum wavelength w (nm), evaluated as written
// for any w: a vanishing denominator gives an infinite term.
double vacair(double w);

// Fills table[1..kAirshiftSize]; table points to kAirshiftSize + 1 floats.
// AIRSHIFT need not be filled first: vacairtab makes an entry of it that is
// still 0 from 200 nm up (no shift there is 0) when it first needs it.
void tabvacair(float* table);

// Air wavelength by the shift of the grid point nearest to wl (halves go
// up). Below the table (index 0 or less, NaN) wl comes back unchanged, as
// the table itself does below 200 nm; above it (index over 100000) the
// formula applies.
double vacairtab(double wl);

// Whether vacairtab shifts wl at all: from the grid point of 200 nm up, by
// the table and past it by the formula. Below, where the entries are 0, it
// gives wl back, so air wavelengths drop by the first shift there.
bool tableShifts(double wl);

}  // namespace varnel
