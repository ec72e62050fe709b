"""Wavelengths as the run computes them: the vacuum wavelength of a source
record and its conversion to air, bit for bit."""
import math

import numpy as np

# ln(1.0000005): consecutive KWL values are wavelengths in that ratio.
STEPSRC = 4.999998750699306e-7

# numpy's own vectorised exp differs from the C library's in the last bit
# for about a quarter of the arguments; the run and varnel-tool use the C
# library's, so the same values come out only through it.
_exp = np.frompyfunc(math.exp, 1, 1)


def libm_exp(x):
    x = np.asarray(x, dtype=np.float64)
    return np.asarray(_exp(x), dtype=np.float64) if x.size else np.zeros(x.shape)


def vacuum_wavelength(kwl):
    """exp(KWL * STEPSRC) in nm, as the run computes it."""
    return libm_exp(np.asarray(kwl, dtype=np.int32).astype(np.float64) * STEPSRC)


def _vacair(w):
    # The order of the sums is the run's: it fixes the last bits.
    s = 1e7 / w
    s2 = s * s
    a = 2406030.0 / (1.3e10 - s2)
    a = a + 1.0000834213
    b = 15997.0 / (3.89e9 - s2)
    return w / (a + b)


_TABLE_SIZE = 100000  # 0.1 nm steps up to 10,000 nm
_FIRST_SHIFTED = 2000  # 200 nm


def air_wavelength(vacuum):
    """The air wavelength the run converts a vacuum wavelength to: the
    shift of the nearest point of a 0.1 nm grid, from Edlén's formula in
    single precision, none below 199.95 nm, the formula itself beyond the
    grid's end."""
    wl = np.asarray(vacuum, dtype=np.float64)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        x = 10.0 * wl + 0.5
        inside = (x >= 1.0) & (x < _TABLE_SIZE + 1.0)
        k = np.where(inside, x, 0.0).astype(np.int64)
        point = (k.astype(np.float32) * np.float32(0.1)).astype(np.float64)
        shift = (_vacair(point) - point).astype(np.float32)
        shift = np.where(k >= _FIRST_SHIFTED, shift, np.float32(0.0))
        air = np.where(inside, wl + shift.astype(np.float64), wl)
        beyond = x >= _TABLE_SIZE + 1.0
        if np.any(beyond):
            air = np.where(beyond, _vacair(wl), air)
    return air
