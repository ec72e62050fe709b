"""read_lines on the line files of real runs, against the guide's former
reader, varnel-tool's decoding, and the source records the run converted."""
import os
import stat

import numpy as np
import pytest

import guide_reader
import runs
import varnel


def test_the_records_and_wavelengths_are_the_guide_readers(window_run):
    lines = varnel.read_lines(window_run.path("lines.bin"), control=window_run.path("control.bin"))
    c = guide_reader.read_control(window_run.path("control.bin"))
    theirs = guide_reader.read_lines(window_run.path("lines.bin"), c["WLBEG"], c["RATIOLG"])
    assert lines.dtype.names == theirs.dtype.names
    assert len(lines) == len(theirs) == c["NLINES"] > 100000
    for name, _ in guide_reader.ITEMS:
        assert np.array_equal(lines[name].view(np.uint32), theirs[name].view(np.uint32)), name
    assert np.array_equal(lines["WLLINE"], theirs["WLLINE"])
    # The former reader's exp is numpy's, which may differ in the last bit.
    assert np.max(np.abs(lines["WL"] / theirs["WL"] - 1)) < 3e-16


def test_wl_is_what_lines_show_prints_to_the_bit(window_run):
    lines = varnel.read_lines(window_run.path("lines.bin"), control=window_run.path("control.bin"))
    rows = runs.tool("lines", "show", "lines.bin", "--csv", "--control", "control.bin",
                     cwd=window_run.work).stdout.splitlines()
    header = rows[0].split(",")
    table = [row.split(",") for row in rows[1:]]
    assert len(table) == len(lines)
    shown = np.array([float(row[header.index("WL")]) for row in table])
    assert np.array_equal(shown, lines["WL"])
    assert np.array_equal(np.array([int(row[header.index("LINEPOS")]) for row in table]), lines["LINEPOS"])


def test_the_records_are_the_converted_source_records(window_run):
    lines = varnel.read_lines(window_run.path("lines.bin"))
    source = varnel.read_source(runs.shared_list())
    taken = source[window_run.start - 1:window_run.start - 1 + len(lines)]
    assert np.array_equal(lines["VALUE"], np.abs(taken["KVALUE"].astype(np.int32)).astype(np.float32))
    own = taken["WLVAC"] if window_run.ifvac == 1 else taken["WLAIR"]
    assert np.max(np.abs(lines["WLLINE"] / own - 1)) < 3e-7
    assert "WL" not in lines.dtype.names  # no grid given


def test_the_grid_and_the_records_can_be_given_apart(window_run):
    path = window_run.path("lines.bin")
    control = varnel.read_control(window_run.path("control.bin"))
    whole = varnel.read_lines(path, control=control)
    part = varnel.read_lines(path, wlbeg=500.0, ratiolg=2e-6, first=1000, count=25)
    assert np.array_equal(part, whole[999:1024])
    assert len(varnel.read_lines(path, control=control, first=len(whole) - 2, count=10)) == 3
    assert len(varnel.read_lines(path, control=control, first=len(whole) + 1)) == 0
    # Another run's grid start moves every WL by whole grid steps.
    shifted = varnel.read_lines(path, wlbeg=499.0, ratiolg=2e-6, count=5)
    steps = np.log(whole["WL"][:5] / shifted["WL"]) / 2e-6
    assert np.allclose(steps, varnel.grid_start(500.0, 2e-6) - varnel.grid_start(499.0, 2e-6))


@pytest.mark.parametrize("wlbeg, ratiolg, refusal", [
    (0.0, 2e-6, "WLBEG 0.0 is not a positive number"),
    (float("nan"), 2e-6, "WLBEG nan is not a positive number"),
    (500.0, -2e-6, "RATIOLG -2e-06 is not a positive number"),
    (500.0, float("inf"), "RATIOLG inf is not a positive number"),
    (1e300, 1e-300, "beyond the 32-bit range"),
])
def test_a_grid_the_run_refuses_gives_no_wavelengths(window_run, wlbeg, ratiolg, refusal):
    with pytest.raises(ValueError, match=refusal):
        varnel.read_lines(window_run.path("lines.bin"), wlbeg=wlbeg, ratiolg=ratiolg)


def _record(linepos=1, head=32, tail=32):
    body = np.zeros(1, dtype=guide_reader.RECORD)
    body["head"], body["tail"], body["LINEPOS"], body["CODE534"] = head, tail, linepos, 534
    body["TERMA"], body["TERMB"] = 1.18e-11, 5.485e-33
    return body.tobytes()


LINE_FILE_FAULTS = [
    ("torn tail", _record() * 3 + _record()[:17],
     "offset 120: record 4 is cut short by the end of the file (17 of its 40 bytes)"),
    ("other length words", _record() + _record(head=32, tail=31) + _record(),
     "offset 40: record 2 is no packed line record (length words 32 and 31, not 32)"),
    ("a control file", runs.framed(bytes(2848)),
     "looks like a control file (a record of 2848 body bytes), not a line file"),
    ("a source list", b"".join(runs.le32(11407565 + i) + bytes(4) for i in range(100)),
     "looks like a source line list (100 records of 8 bytes, KWL ascending from 11407565), not a line file"),
]


@pytest.mark.parametrize("content, fault", [c[1:] for c in LINE_FILE_FAULTS], ids=[c[0] for c in LINE_FILE_FAULTS])
def test_a_file_that_is_no_line_file_is_refused_and_left_as_it_was(tmp_path, content, fault):
    path = tmp_path / "lines.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError) as refused:
        varnel.read_lines(path, wlbeg=500.0, ratiolg=2e-6)
    assert str(refused.value) == f"{path}: {fault}"
    assert path.read_bytes() == content


def test_records_before_a_torn_tail_can_still_be_read(tmp_path):
    path = tmp_path / "lines.bin"
    path.write_bytes(_record(7) + _record(8) + _record()[:39])
    assert list(varnel.read_lines(path, count=2)["LINEPOS"]) == [7, 8]
    with pytest.raises(ValueError, match="record 3 is cut short"):
        varnel.read_lines(path, first=2)
    with pytest.raises(ValueError, match="record 5 lies beyond the end of the file"):
        varnel.read_lines(path, first=5)


def test_a_torn_tail_of_a_file_a_run_holds_says_so(tmp_path):
    import fcntl
    import struct
    path = tmp_path / "lines.bin"
    path.write_bytes(_record() + _record()[:20])
    # The run's own lock: an exclusive lock of its open file description
    # on bytes 1 to 4.
    with open(path, "r+b") as held:
        fcntl.fcntl(held, getattr(fcntl, "F_OFD_SETLK", 37),
                    struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 1, 4, 0))
        with pytest.raises(ValueError, match="record 2 is cut short .*; a run holds the file and may be "
                                             "appending to it: read it again once that run has ended"):
            varnel.read_lines(path)
    with pytest.raises(ValueError) as unheld:
        varnel.read_lines(path)
    assert "a run" not in str(unheld.value)


def test_what_is_no_regular_file_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="fifo: a FIFO, not a line file"):
        varnel.read_lines(fifo)
    with pytest.raises(ValueError, match="a directory, not a line file"):
        varnel.read_lines(tmp_path)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    with pytest.raises(FileNotFoundError):
        varnel.read_lines(tmp_path / "none")


def test_an_empty_line_file_holds_no_lines(tmp_path):
    path = tmp_path / "lines.bin"
    path.write_bytes(b"")
    assert len(varnel.read_lines(path, wlbeg=500.0, ratiolg=2e-6)) == 0
