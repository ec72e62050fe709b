"""The line file: 40-byte records (length word 32, the eight items of the
packed line, length word 32), and the two wavelengths each record gives."""
import math
import os
from collections.abc import Mapping

import numpy as np

from . import _files
from .control import read_control
from .wavelengths import libm_exp

ITEMS = [("LINEPOS", "<i4"), ("FACTOR", "<f4"), ("CODE534", "<i4"), ("VALUE", "<f4"),
         ("TERMA", "<f4"), ("TERMB", "<f4"), ("TERMC", "<f4"), ("ZEROREAL", "<f4")]
RECORD = np.dtype([("head", "<i4")] + ITEMS + [("tail", "<i4")])
assert RECORD.itemsize == _files.PACKED_RECORD_BYTES

# WL: the grid point of LINEPOS; WLLINE: the line's own wavelength from its
# terms. Both nm, air or vacuum as the writing run's IFVAC.
LINE = np.dtype(ITEMS + [("WL", "<f8"), ("WLLINE", "<f8")])
LINE_NO_GRID = np.dtype(ITEMS + [("WLLINE", "<f8")])

# The terms share the divisor W = 4 pi FREQ, the single-precision product
# FREQ * 12.5664: TERMB is TABLOG(1) / W and TERMA is A / W with
# A = 22229999943680 / wl**2 * 0.0010000000474974513.
TABLOG_1 = float(np.float32(4.13998404e-17))
A_SCALE = 22229999943680.0 * 0.0010000000474974513


def grid_start(wlbeg, ratiolg):
    """IGRIDBEG, the index of the first grid point at or above WLBEG, as the
    run derives it; ValueError for the values the run refuses."""
    if not (wlbeg > 0 and math.isfinite(wlbeg)):
        raise ValueError(f"WLBEG {wlbeg!r} is not a positive number: varnel refuses it, so no grid starts there")
    if not (ratiolg > 0 and math.isfinite(ratiolg)):
        raise ValueError(f"RATIOLG {ratiolg!r} is not a positive number: varnel refuses it, so there is no grid")
    quotient = math.log(wlbeg) / ratiolg
    if not -2147483649.0 < quotient < 2147483647.0:
        raise ValueError(f"WLBEG {wlbeg!r} and RATIOLG {ratiolg!r} put the grid start beyond the 32-bit "
                         "range: varnel refuses them")
    g = int(quotient)  # toward zero, as the run truncates
    if wlbeg > math.exp(g * ratiolg):
        g += 1
    return g


def _grid_of(control, wlbeg, ratiolg):
    if control is not None:
        if wlbeg is not None or ratiolg is not None:
            raise TypeError("give either control or wlbeg and ratiolg, not both")
        items = control if isinstance(control, Mapping) else read_control(control)
        return items["WLBEG"], items["RATIOLG"]
    if (wlbeg is None) != (ratiolg is None):
        raise TypeError("wlbeg and ratiolg go together")
    return (wlbeg, ratiolg) if wlbeg is not None else None


def read_lines(path, control=None, wlbeg=None, ratiolg=None, first=1, count=None):
    """The packed line records of `path` as a numpy structured array: the
    eight items, WL (the grid point of LINEPOS, within half a grid step of
    the line) and WLLINE (the line's own wavelength from TERMA and TERMB, to
    about 1e-7), in nm, air or vacuum as the writing run's IFVAC.

    WL needs the grid of the run that wrote the records: `control` (a
    control file's path, or what read_control returned) takes its WLBEG and
    RATIOLG, which are those of the window it last ran; `wlbeg` and
    `ratiolg` give another run's. Without either the array has no WL.
    `first` (from 1) and `count` pick records, as `varnel-tool lines show
    --from --count` does; only those are read.

    Raises ValueError, naming the record and its byte offset, at a record
    that is no 40-byte packed line record or that the end of the file cuts
    short, and for a file of another kind."""
    grid = _grid_of(control, wlbeg, ratiolg)
    igridbeg = grid_start(*grid) if grid else None
    path = os.fspath(path)
    fd, size = _files.open_regular(path, "a line file")
    try:
        _files.require_kind(fd, path, size, "line")
        records = (size + _files.PACKED_RECORD_BYTES - 1) // _files.PACKED_RECORD_BYTES
        if first < 1 or first > records + 1:
            raise ValueError(f"{path}: record {first} lies beyond the end of the file ({size} bytes)")
        last = records if count is None else min(records, first - 1 + max(count, 0))
        raw = _records(fd, path, size, first, last)
    finally:
        os.close(fd)

    lines = np.empty(len(raw), dtype=LINE if grid else LINE_NO_GRID)
    for name, _ in ITEMS:
        lines[name] = raw[name]
    if grid:
        index = raw["LINEPOS"].astype(np.int64) + (igridbeg - 1)
        lines["WL"] = libm_exp(index * grid[1])
    w = TABLOG_1 / raw["TERMB"].astype(np.float64)
    lines["WLLINE"] = np.sqrt(A_SCALE / (raw["TERMA"].astype(np.float64) * w))
    return lines


def _records(fd, path, size, first, last):
    """Records first..last (from 1) as framed, each checked."""
    start = (first - 1) * _files.PACKED_RECORD_BYTES
    end = min(last * _files.PACKED_RECORD_BYTES, size)
    if end <= start:
        return np.zeros(0, dtype=RECORD)
    whole = (end - start) // _files.PACKED_RECORD_BYTES
    raw = np.empty(whole, dtype=RECORD)
    _read_into(fd, path, start, raw.view(np.uint8))
    bad = np.flatnonzero((raw["head"] != 32) | (raw["tail"] != 32))
    if len(bad):
        n = first + int(bad[0])
        at = (n - 1) * _files.PACKED_RECORD_BYTES
        head, tail = int(raw["head"][bad[0]]), int(raw["tail"][bad[0]])
        raise ValueError(f"{path}: offset {at}: record {n} is no packed line record "
                         f"(length words {head} and {tail}, not 32)" + _files.held_note(fd))
    if start + whole * _files.PACKED_RECORD_BYTES < end:
        n = first + whole
        at = (n - 1) * _files.PACKED_RECORD_BYTES
        raise ValueError(f"{path}: offset {at}: record {n} is cut short by the end of the file "
                         f"({size - at} of its 40 bytes)" + _files.held_note(fd))
    return raw


def _read_into(fd, path, offset, buffer):
    view = memoryview(buffer)
    while len(view):
        got = os.preadv(fd, [view[:1 << 26]], offset)
        if got == 0:
            raise ValueError(f"{path}: the file became shorter while it was read")
        view = view[got:]
        offset += got
