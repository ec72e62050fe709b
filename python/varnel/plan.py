"""A windows plan: the manifest `windows.plan` that `varnel-tool windows
plan` writes, one line per window, and the lines its windows' runs
appended, each in the directory of its window."""
import math
import os
import re
from dataclasses import dataclass

import numpy as np

from . import _files
from .control import read_control
from .lines import LINE, read_lines

MANIFEST = "windows.plan"
FORMAT = "# varnel windows plan "  # and the version
VERSION = "1"
# Far beyond any real plan; keeps a wrong file from being read whole.
_LARGEST_MANIFEST = 1 << 30
COLUMNS = ["window", "WLBEG", "WLEND", "IFVAC", "RATIOLG", "records", "bytes", "directory"]

PLAN_LINE = np.dtype([("window", "<i4")] + LINE.descr)


@dataclass
class Plan:
    directory: str  # the plan directory, as given
    list: str  # the source list every window reads
    range: tuple  # (A, B): the windows tile it
    windows: np.ndarray  # one row a window: the COLUMNS, `directory` relative to the plan's

    def window_directory(self, number):
        return os.path.join(self.directory, str(self.windows["directory"][number - 1]))


def _fault(path, line, what):
    return ValueError(f"{path}: line {line}: {what}")


# The manifest's numbers as its writer prints them: decimal integers and
# the shortest decimal of a double; no blanks, no infinities.
_INTEGER = re.compile(r"-?[0-9]+")
_REAL = re.compile(r"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?")


def _real(path, line, name, text):
    value = float(text) if _REAL.fullmatch(text) else math.nan
    if not math.isfinite(value):
        raise _fault(path, line, f"{name} {text!r} is no finite number")
    return value


def _integer(path, line, name, text):
    if not _INTEGER.fullmatch(text):
        raise _fault(path, line, f"{name} {text!r} is no integer")
    return int(text)


def _plain_name(name):
    return name not in ("", ".", "..") and "/" not in name


def read_plan(directory):
    """The plan in `directory` (its manifest, `windows.plan`). Raises
    ValueError naming the manifest's line of the first fault: another
    format or version, a line of the wrong shape, a field that is no
    number, windows out of order or not tiling the range."""
    directory = os.fspath(directory)
    path = os.path.join(directory, MANIFEST)
    if not os.path.exists(path) and os.path.isdir(directory):
        raise ValueError(f"{directory}: no {MANIFEST}: not a windows plan (or one whose planning was "
                         "interrupted)")
    fd, size = _files.open_regular(path, "a windows plan's manifest")
    try:
        with open(fd, "rb", closefd=False) as f:
            data = f.read(_LARGEST_MANIFEST + 1)
    finally:
        os.close(fd)
    if len(data) > _LARGEST_MANIFEST:
        raise ValueError(f"{path}: is too large for a plan's manifest")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = ""
    if not text.startswith(FORMAT):
        raise _fault(path, 1, f"not a plan of windows: it does not begin with {FORMAT.strip()!r}")
    if not text.endswith("\n"):
        raise _fault(path, text.count("\n") + 1, "the last line has no line end: the file is cut short")
    lines = text[:-1].split("\n")

    def required(index, what):
        if index >= len(lines):
            raise _fault(path, index + 1, f"the file ends where {what} should be")
        return lines[index]

    version = required(0, "the format's name")[len(FORMAT):]
    if version != VERSION:
        raise _fault(path, 1, f"version {version!r} of the plan's format; this reader reads version {VERSION}")
    fields = required(1, "the list").split("\t")
    # The list's fingerprint, when the manifest has one, is the tool's check
    # of the list before a run; a reader of what the runs left needs none.
    if len(fields) not in (2, 3) or fields[0] != "list":
        raise _fault(path, 2, "expected 'list', the list's path and its fingerprint")
    if not fields[1].startswith("/"):
        raise _fault(path, 2, f"the list {fields[1]!r} is no absolute path")
    if len(fields) == 3 and re.fullmatch(r"[0-9a-f]{16}", fields[2]) is None:
        raise _fault(path, 2, f"the list's fingerprint {fields[2]!r} is not 16 hexadecimal digits")
    source = fields[1]
    fields = required(2, "the range").split("\t")
    if len(fields) != 3 or fields[0] != "range":
        raise _fault(path, 3, "expected 'range' and its two ends")
    begin = _real(path, 3, "the range's start", fields[1])
    end = _real(path, 3, "the range's end", fields[2])
    if not begin < end:
        raise _fault(path, 3, "the range's start does not lie below its end")
    if required(3, "the column header") != "\t".join(COLUMNS):
        raise _fault(path, 4, f"expected the column header {chr(9).join(COLUMNS)!r}")

    rows = []
    for line, row in enumerate(lines[4:], start=5):
        fields = row.split("\t")
        if len(fields) != len(COLUMNS):
            raise _fault(path, line, f"{len(fields)} fields, not {len(COLUMNS)}")
        number = _integer(path, line, "the window number", fields[0])
        if number != len(rows) + 1:
            raise _fault(path, line, f"window {number} where window {len(rows) + 1} should be")
        wlbeg = _real(path, line, "WLBEG", fields[1])
        wlend = _real(path, line, "WLEND", fields[2])
        # The windows tile the range: each starts at the double the one
        # before ends at, and the last ends at the range's end.
        previous = rows[-1][2] if rows else begin
        if wlbeg != previous:
            what = "previous window's WLEND" if rows else "range's start"
            raise _fault(path, line, f"WLBEG {fields[1]} is not the {what} {previous!r}: the windows do not "
                                     "tile the range")
        if not wlbeg < wlend:
            raise _fault(path, line, f"WLEND {fields[2]} does not lie above WLBEG {fields[1]}")
        ifvac = _integer(path, line, "IFVAC", fields[3])
        if ifvac not in (0, 1):
            raise _fault(path, line, f"IFVAC {fields[3]} is neither 0 (air) nor 1 (vacuum)")
        ratiolg = _real(path, line, "RATIOLG", fields[4])
        records = _integer(path, line, "records", fields[5])
        size = _integer(path, line, "bytes", fields[6])
        if records < 0:
            raise _fault(path, line, f"a negative number of records, {fields[5]}")
        if records > 1 << 31 or size != 40 * records:
            raise _fault(path, line, f"{fields[6]} bytes are not those of {fields[5]} records of 40 bytes")
        if not _plain_name(fields[7]):
            raise _fault(path, line, f"{fields[7]!r} is no directory name within the plan")
        rows.append((number, wlbeg, wlend, ifvac, ratiolg, records, size, fields[7]))
    if not rows:
        raise _fault(path, 5, "the plan holds no window")
    if rows[-1][2] != end:
        raise _fault(path, 4 + len(rows), f"the last window ends at {rows[-1][2]!r}, not at the range's end "
                                          f"{end!r}: the windows do not tile the range")

    width = max(len(r[-1]) for r in rows)
    windows = np.array(rows, dtype=[("window", "<i8"), ("WLBEG", "<f8"), ("WLEND", "<f8"), ("IFVAC", "<i4"),
                                    ("RATIOLG", "<f8"), ("records", "<i8"), ("bytes", "<i8"),
                                    ("directory", f"<U{width}")])
    return Plan(directory, source, (begin, end), windows)


def read_plan_lines(directory, partial=False):
    """The lines of every window of the plan in `directory`, in window
    order, as read_lines gives them with WL on each window's grid, and
    `window`, the window's number, in front. Each window's counted records
    are taken (the first NLINES of its line file), so an interrupted run's
    records past its count are left out.

    A window whose count is not the plan's prediction (not run yet,
    interrupted, failed) raises ValueError naming it, unless `partial`,
    which takes what each window has counted. Lines within 1 nm outside a
    window belong to it too, so those of the margins between two windows
    come twice, once with each window's number."""
    plan = read_plan(directory)
    parts = []
    for row in plan.windows:
        number = int(row["window"])
        where = plan.window_directory(number)
        control = read_control(os.path.join(where, "fort.93"))
        held = (control["WLBEG"], control["RATIOLG"], control["IFVAC"])
        planned = (float(row["WLBEG"]), float(row["RATIOLG"]), int(row["IFVAC"]))
        if held != planned:
            raise ValueError(f"{where}: window {number}'s control file holds WLBEG, RATIOLG, IFVAC "
                             f"{held}, not the plan's {planned}")
        counted = control["NLINES"]
        if counted != row["records"] and not partial:
            raise ValueError(f"{where}: window {number} counts {counted} of its {row['records']} lines: not "
                             "complete (varnel-tool windows check tells why; partial=True takes what it has)")
        lines = read_lines(os.path.join(where, "fort.12"), control=control, count=max(counted, 0))
        if len(lines) != max(counted, 0):
            raise ValueError(f"{where}: window {number}'s line file holds {len(lines)} records, fewer than "
                             f"the {counted} its control file counts")
        part = np.empty(len(lines), dtype=PLAN_LINE)
        part["window"] = number
        for name in LINE.names:
            part[name] = lines[name]
        parts.append(part)
    return np.concatenate(parts) if parts else np.zeros(0, dtype=PLAN_LINE)
