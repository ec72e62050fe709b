"""A windows plan: the manifest `windows.plan` that `varnel-tool windows
plan` writes, one line per window, and the lines its windows' runs
appended, each in the directory of its window."""
import math
import os
from dataclasses import dataclass

import numpy as np

from .control import read_control
from .lines import LINE, read_lines

MANIFEST = "windows.plan"
FORMAT = "# varnel windows plan"
VERSION = "1"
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


def _number(path, line, column, text, kind):
    try:
        value = kind(text)
    except ValueError:
        raise _fault(path, line, f"{column} is no number: {text!r}") from None
    if kind is float and not math.isfinite(value):
        raise _fault(path, line, f"{column} is not finite: {text!r}")
    return value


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
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        raise _fault(path, len(lines), "the manifest does not end with a newline: cut short?")

    first = lines[0] if lines else ""
    if not first.startswith(FORMAT + " "):
        raise _fault(path, 1, f"not a windows plan manifest: {first!r}")
    if first[len(FORMAT) + 1:] != VERSION:
        raise _fault(path, 1, f"format version {first[len(FORMAT) + 1:]!r}; this reader knows {VERSION}")
    if len(lines) < 4:
        raise _fault(path, len(lines) + 1, "the manifest ends before its column header")
    fields = lines[1].split("\t")
    if len(fields) != 2 or fields[0] != "list" or not fields[1]:
        raise _fault(path, 2, f"expected list<TAB>PATH, found {lines[1]!r}")
    source = fields[1]
    fields = lines[2].split("\t")
    if len(fields) != 3 or fields[0] != "range":
        raise _fault(path, 3, f"expected range<TAB>A<TAB>B, found {lines[2]!r}")
    begin = _number(path, 3, "A", fields[1], float)
    end = _number(path, 3, "B", fields[2], float)
    if lines[3].split("\t") != COLUMNS:
        raise _fault(path, 4, f"expected the column header {chr(9).join(COLUMNS)!r}, found {lines[3]!r}")
    if len(lines) == 4:
        raise _fault(path, 5, "no window")

    rows = []
    previous_end = begin
    for line, row in enumerate(lines[4:], start=5):
        fields = row.split("\t")
        if len(fields) != len(COLUMNS):
            raise _fault(path, line, f"{len(fields)} fields, not {len(COLUMNS)}")
        number = _number(path, line, "window", fields[0], int)
        wlbeg = _number(path, line, "WLBEG", fields[1], float)
        wlend = _number(path, line, "WLEND", fields[2], float)
        ifvac = _number(path, line, "IFVAC", fields[3], int)
        ratiolg = _number(path, line, "RATIOLG", fields[4], float)
        records = _number(path, line, "records", fields[5], int)
        size = _number(path, line, "bytes", fields[6], int)
        where = fields[7]
        if number != len(rows) + 1:
            raise _fault(path, line, f"window {number} where window {len(rows) + 1} should be")
        # The windows tile the range: each starts at the double the one
        # before ends at, and the last ends at B.
        if wlbeg != previous_end:
            raise _fault(path, line, f"window {number} starts at {wlbeg!r}, not where the one before it "
                                     f"ends ({previous_end!r})")
        if not wlend > wlbeg:
            raise _fault(path, line, f"window {number} ends at {wlend!r}, not above its start {wlbeg!r}")
        if records < 0 or size != 40 * records:
            raise _fault(path, line, f"{records} records and {size} bytes: not 40 bytes a record")
        if not where or os.path.isabs(where) or ".." in where.split("/"):
            raise _fault(path, line, f"directory {where!r} is not a name inside the plan")
        rows.append((number, wlbeg, wlend, ifvac, ratiolg, records, size, where))
        previous_end = wlend
    if previous_end != end:
        raise _fault(path, len(lines), f"the last window ends at {previous_end!r}, not at the range's end {end!r}")

    width = max(len(r[-1]) for r in rows)
    windows = np.array(rows, dtype=[("window", "<i4"), ("WLBEG", "<f8"), ("WLEND", "<f8"), ("IFVAC", "<i4"),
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
