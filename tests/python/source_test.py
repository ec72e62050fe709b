"""read_source on the shared full-size list, against what varnel-tool's
source info finds there by the run's own search and arithmetic."""
import json

import numpy as np
import pytest

import runs
import varnel


def _info(*window):
    return json.loads(runs.tool("source", "info", runs.shared_list(), "--json", *window).stdout)


def _resident_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_the_list_is_mapped_not_read():
    before = _resident_kib()
    source = varnel.read_source(runs.shared_list())
    source.find(500.0)
    source[9564332:9564332 + 1000]
    assert isinstance(source.records, np.memmap) and not source.records.flags.writeable
    assert len(source) == 65912356
    # The list is 527 MB; a map, a bisection and a thousand records touch a
    # few pages of it.
    assert _resident_kib() - before < 64 * 1024


def test_the_end_records_are_those_source_info_names():
    source = varnel.read_source(runs.shared_list())
    info = _info()
    for end, index in (("first", 0), ("last", -1)):
        record = source[index]
        for item in ("KWL", "KVALUE", "KLOGF"):
            assert record[item] == info[end][item], (end, item)
        assert record["WLVAC"] == info[end]["wavelength"], end
        assert source.wavelength(index) == info[end]["wavelength"]


@pytest.mark.parametrize("air", [False, True], ids=["vacuum", "air"])
@pytest.mark.parametrize("wlbeg, wlend", [("500", "501"), ("1500", "1500.5"), ("9000", "9001")])
def test_the_windows_wavelengths_are_the_runs_to_the_bit(air, wlbeg, wlend):
    source = varnel.read_source(runs.shared_list())
    window = _info("--window", wlbeg, wlend, *(["--air"] if air else []))["window"]
    field = "WLAIR" if air else "WLVAC"
    first, last, stop = (source[window[k] - 1] for k in ("first_record", "last_record", "stop_record"))
    assert first[field] == window["first_line_wavelength"]
    assert last[field] == window["last_line_wavelength"]
    assert stop[field] == window["WLLAST"]
    # The first record above WLMAX, found by the list's own bisection.
    assert source.find(window["WLMAX"], air=air) == window["stop_record"] - 1
    assert np.array_equal(source.wavelength(slice(window["first_record"] - 1, window["stop_record"]), air=air),
                          source[window["first_record"] - 1:window["stop_record"]][field])


def test_air_is_vacuum_below_200_nm_and_the_formula_beyond_the_table():
    vacuum = np.array([150.0, 199.9, 500.0, 1000.0, 10000.06, 20000.0])
    air = varnel.wavelengths.air_wavelength(vacuum)
    assert list(air[:2]) == list(vacuum[:2])
    # The shifts the file formats document gives at 500 and 1000 nm.
    assert abs(air[2] - vacuum[2] + 0.13944) < 1e-5 and abs(air[3] - vacuum[3] + 0.27408) < 1e-5
    assert np.all(air[4:] < vacuum[4:]) and abs(air[5] / vacuum[5] - 1 + 2.73e-4) < 2e-6


def test_a_file_that_is_no_list_is_refused_and_left_as_it_was(tmp_path):
    lines = tmp_path / "lines.bin"
    lines.write_bytes(runs.framed(bytes(32)) * 2)
    cut = tmp_path / "cut.list"
    cut.write_bytes(b"".join(runs.le32(11407565 + i) + bytes(4) for i in range(10)) + b"\x01\x02\x03")
    for path, fault in ((lines, "looks like a line file (2 records of 40 bytes), not a source line list"),
                        (cut, "83 bytes, not a whole number of 8-byte records")):
        before = path.read_bytes()
        with pytest.raises(ValueError) as refused:
            varnel.read_source(path)
        assert str(refused.value) == f"{path}: {fault}"
        assert path.read_bytes() == before
