"""The reader that the user's guide printed before the package existed,
kept word for word as the package's independent check: the package must
give what it gave."""
import math
import os

import numpy as np

ITEMS = [("LINEPOS", "<i4"), ("FACTOR", "<f4"), ("CODE534", "<i4"), ("VALUE", "<f4"),
         ("TERMA", "<f4"), ("TERMB", "<f4"), ("TERMC", "<f4"), ("ZEROREAL", "<f4")]
RECORD = np.dtype([("head", "<i4")] + ITEMS + [("tail", "<i4")])   # 40 bytes on disk
LINE = np.dtype(ITEMS + [("WL", "<f8"), ("WLLINE", "<f8")])

CONTROL_BODY = np.dtype([
    ("NLINES", "<i4"), ("LENGTH", "<i4"), ("IFVAC", "<i4"), ("IFNLTE", "<i4"), ("N19", "<i4"),
    ("TURBV", "<f4"), ("DECKJ", "<f4", (693,)), ("IFPRED", "<i4"),
    ("WLBEG", "<f8"), ("WLEND", "<f8"), ("RESOLU", "<f8"), ("RATIO", "<f8"), ("RATIOLG", "<f8"),
    ("CUTOFF", "<f4"), ("LINOUT", "<i4"),
])
CONTROL = np.dtype([("head", "<i4"), ("body", CONTROL_BODY), ("tail", "<i4")])  # 2856 bytes

TABLOG_1 = float(np.float32(4.13998404e-17))   # the fixed value in TERMB
W_SCALE = float(np.float32(12.5664))            # FREQ * W_SCALE divides the three terms
A_SCALE = 22229999943680.0 * 0.0010000000474974513


def read_control(path):
    """The 15 items of the control record."""
    return np.fromfile(path, dtype=CONTROL, count=1)[0]["body"]


def grid_start(wlbeg, ratiolg):
    """IGRIDBEG, as the run derives it: the first grid point at or above WLBEG."""
    g = int(math.log(wlbeg) / ratiolg)          # int() truncates toward zero, like the run
    if wlbeg > math.exp(g * ratiolg):
        g += 1
    return g


def read_lines(path, wlbeg, ratiolg):
    """The packed line records of `path` with two wavelengths in nm, air or vacuum as the
    writing run's IFVAC: WL, the grid point of LINEPOS (within half a grid step of the
    line), and WLLINE, the line's own wavelength from TERMA and TERMB (about 1e-7)."""
    if os.path.getsize(path) % RECORD.itemsize:
        raise ValueError(f"{path}: not a whole number of 40-byte records")
    raw = np.fromfile(path, dtype=RECORD)
    if not ((raw["head"] == 32) & (raw["tail"] == 32)).all():
        raise ValueError(f"{path}: a record that is no packed line")
    lines = np.empty(len(raw), dtype=LINE)
    for name, _ in ITEMS:
        lines[name] = raw[name]
    index = raw["LINEPOS"].astype(np.int64) + (grid_start(wlbeg, ratiolg) - 1)
    lines["WL"] = np.exp(index * ratiolg)
    w = TABLOG_1 / raw["TERMB"].astype(np.float64)        # FREQ * 12.5664
    lines["WLLINE"] = np.sqrt(A_SCALE / (raw["TERMA"].astype(np.float64) * w))
    return lines
