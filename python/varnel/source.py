"""The source line list: 8-byte records (int32 KWL, int16 KVALUE, int16
KLOGF) in ascending wavelength, mapped rather than read: a full list is
527 MB, and a window is a few hundred kilobytes of it."""
import os

import numpy as np

from . import _files
from .wavelengths import air_wavelength, vacuum_wavelength

RECORD = np.dtype([("KWL", "<i4"), ("KVALUE", "<i2"), ("KLOGF", "<i2")])
assert RECORD.itemsize == _files.SOURCE_RECORD_BYTES
# What indexing a SourceList gives: the record with its two wavelengths.
LINE = np.dtype([("KWL", "<i4"), ("KVALUE", "<i2"), ("KLOGF", "<i2"), ("WLVAC", "<f8"), ("WLAIR", "<f8")])


class SourceList:
    """A source line list, mapped. `records` is the read-only memory map of
    the raw records (index n - 1 is record n); indexing the list itself
    (`src[i]`, `src[i:j]`, an index array) reads just those records and
    adds WLVAC and WLAIR, the vacuum and air wavelengths in nm as the run
    computes them. `find(wl)` bisects the records, reading about 27 of them."""

    def __init__(self, path, records):
        self.path = path
        self.records = records

    def __len__(self):
        return len(self.records)

    def __getitem__(self, index):
        taken = np.asarray(self.records[index])
        out = np.empty(taken.shape, dtype=LINE)
        for name in RECORD.names:
            out[name] = taken[name]
        out["WLVAC"] = vacuum_wavelength(taken["KWL"])
        out["WLAIR"] = air_wavelength(out["WLVAC"])
        return out

    def wavelength(self, index, air=False):
        vacuum = vacuum_wavelength(np.asarray(self.records["KWL"][index]))
        return air_wavelength(vacuum) if air else vacuum

    def find(self, wl, air=False):
        """The index of the first record whose wavelength (air or vacuum) is
        at or above `wl`, len(self) when none is."""
        lo, hi = 0, len(self.records)
        kwl = self.records["KWL"]
        while lo < hi:
            mid = (lo + hi) // 2
            here = vacuum_wavelength(kwl[mid])
            if air:
                here = air_wavelength(here)
            if here < wl:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def __repr__(self):
        return f"SourceList({self.path!r}, {len(self)} records)"


def read_source(path):
    """The list at `path` as a SourceList. A regular file or a block device;
    ValueError for a file of another kind or a size that is no whole number
    of records."""
    path = os.fspath(path)
    fd, size = _files.open_regular(path, "a source line list", block_device=True)
    try:
        _files.require_kind(fd, path, size, "source")
        if size % _files.SOURCE_RECORD_BYTES:
            raise ValueError(f"{path}: {size} bytes, not a whole number of 8-byte records")
        if size == 0:
            records = np.zeros(0, dtype=RECORD)
        else:
            with open(fd, "rb", closefd=False) as f:
                records = np.memmap(f, dtype=RECORD, mode="r", shape=(size // _files.SOURCE_RECORD_BYTES,))
    finally:
        os.close(fd)
    return SourceList(path, records)
