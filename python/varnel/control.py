"""The control file: one framed record of 2848 body bytes that holds the
window, the grid step, the choice of air or vacuum and the running count."""
import os

import numpy as np

from . import _files

# The 15 items in file order, without gaps: name, numpy type, count.
ITEMS = (
    ("NLINES", "<i4", 1), ("LENGTH", "<i4", 1), ("IFVAC", "<i4", 1), ("IFNLTE", "<i4", 1),
    ("N19", "<i4", 1), ("TURBV", "<f4", 1), ("DECKJ", "<f4", 693), ("IFPRED", "<i4", 1),
    ("WLBEG", "<f8", 1), ("WLEND", "<f8", 1), ("RESOLU", "<f8", 1), ("RATIO", "<f8", 1),
    ("RATIOLG", "<f8", 1), ("CUTOFF", "<f4", 1), ("LINOUT", "<i4", 1),
)
BODY = np.dtype([(name, kind, (count,)) if count > 1 else (name, kind) for name, kind, count in ITEMS])
assert BODY.itemsize == _files.CONTROL_BODY_BYTES


def read_control(path):
    """The items of the control record by name, in file order: Python ints
    and floats, DECKJ a numpy array of its 693 values.

    Reads what varnel reads: the leading length word, the first 2848 body
    bytes and the trailing length word; bytes after the record are ignored.
    Raises ValueError, naming the file and the byte offset, where varnel
    could not read the record, and for a file of another kind."""
    path = os.fspath(path)
    fd, size = _files.open_regular(path, "a control file")
    try:
        _files.require_kind(fd, path, size, "control")
        head = _files.read_at(fd, 0, 5)
        if size == 0:
            raise ValueError(f"{path}: offset 0: empty file: no record")
        if len(head) < 4:
            raise ValueError(f"{path}: offset 0: no length word: the file holds {size} bytes")
        lead = int.from_bytes(head[:4], "little", signed=True)
        if lead < 0:
            raise ValueError(f"{path}: offset 0: leading length word {lead}: "
                             "a chained record, which a control file never holds")
        if lead == 1 and len(head) > 4 and head[4] == 0x1A:
            raise ValueError(f"{path}: offset 0: an end-file record where the control record should be")
        if lead < _files.CONTROL_BODY_BYTES:
            raise ValueError(f"{path}: offset 0: record body of {lead} bytes, "
                             "fewer than the 2848 of a control record")
        if size < lead + 8:
            raise ValueError(f"{path}: offset {size}: record cut short: its length words announce "
                             f"{lead} body bytes, {lead + 8} bytes in all, but the file ends here"
                             + _files.held_note(fd))
        body = _files.read_at(fd, 4, _files.CONTROL_BODY_BYTES)
        if len(body) != _files.CONTROL_BODY_BYTES:
            raise ValueError(f"{path}: the file became shorter while it was read")
    finally:
        os.close(fd)
    record = np.frombuffer(body, dtype=BODY)[0]
    items = {}
    for name, _, count in ITEMS:
        value = record[name]
        items[name] = np.array(value) if count > 1 else value.item()
    return items
