"""read_control on control files that varnel-tool writes and varnel
rewrites, against the guide's former reader and `control show`."""
import numpy as np
import pytest

import guide_reader
import runs
import varnel

ASSIGNED = ["NLINES=7", "LENGTH=-3", "IFVAC=0", "IFNLTE=2", "N19=19", "TURBV=2.5", "DECKJ[1]=-1.25",
            "DECKJ[693]=3e-38", "IFPRED=-2147483648", "WLBEG=500.25", "WLEND=501.125", "RESOLU=500000",
            "RATIO=1.000002", "RATIOLG=2e-6", "CUTOFF=0.001", "LINOUT=1"]


def test_every_item_is_the_one_control_set_wrote(tmp_path):
    path = tmp_path / "control.bin"
    runs.tool("control", "set", path, *ASSIGNED)
    items = varnel.read_control(path)
    theirs = guide_reader.read_control(path)
    assert list(items) == list(guide_reader.CONTROL_BODY.names)
    for name in items:
        # Bit for bit: the values are put back into the item's own type.
        assert np.asarray(items[name], dtype=theirs[name].dtype).tobytes() == np.asarray(theirs[name]).tobytes(), name
    shown = dict(line.split("=", 1) for line in runs.tool("control", "show", path).stdout.splitlines()
                 if "=" in line)
    for name, value in items.items():
        if name != "DECKJ":
            # show prints the shortest decimal of the item's own type.
            assert np.asarray(float(shown[name]), dtype=theirs[name].dtype) == value, name
    assert items["DECKJ"].shape == (693,) and items["DECKJ"][0] == -1.25
    assert items["DECKJ"][692] == np.float32(3e-38) and not items["DECKJ"][1:692].any()
    assert isinstance(items["NLINES"], int) and isinstance(items["WLBEG"], float)


def test_the_count_a_run_rewrote_and_bytes_after_the_record(window_run, tmp_path):
    items = varnel.read_control(window_run.path("control.bin"))
    assert items["NLINES"] == len(varnel.read_lines(window_run.path("lines.bin"))) > 0
    assert items["LINOUT"] == -1 and items["IFVAC"] == window_run.ifvac
    # The run ignores what follows the first record, and so does the reader.
    longer = tmp_path / "longer.bin"
    longer.write_bytes(open(window_run.path("control.bin"), "rb").read() + runs.framed(b"\x1a"))
    assert varnel.read_control(longer)["NLINES"] == items["NLINES"]


def _control_body(**items):
    body = np.zeros(1, dtype=guide_reader.CONTROL_BODY)
    for name, value in items.items():
        body[name] = value
    return body.tobytes()


CONTROL_FAULTS = [
    ("empty", b"", "offset 0: empty file: no record"),
    ("three bytes", b"\x00\x0b\x00", "offset 0: no length word: the file holds 3 bytes"),
    ("chained", runs.le32(-2848) + _control_body() + runs.le32(2848),
     "offset 0: leading length word -2848: a chained record, which a control file never holds"),
    ("end-file record", runs.framed(b"\x1a"), "offset 0: an end-file record where the control record should be"),
    ("short body", runs.framed(bytes(2000)), "offset 0: record body of 2000 bytes, fewer than the 2848 of a "
                                              "control record"),
    ("cut short", runs.le32(2848) + _control_body(NLINES=5)[:1000],
     "offset 1004: record cut short: its length words announce 2848 body bytes, 2856 bytes in all, but the "
     "file ends here"),
    ("a line file", runs.framed(bytes(32)) * 3, "looks like a line file (3 records of 40 bytes), not a control file"),
]


@pytest.mark.parametrize("content, fault", [c[1:] for c in CONTROL_FAULTS], ids=[c[0] for c in CONTROL_FAULTS])
def test_a_file_that_holds_no_control_record_is_refused_and_left_as_it_was(tmp_path, content, fault):
    path = tmp_path / "control.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError) as refused:
        varnel.read_control(path)
    assert str(refused.value) == f"{path}: {fault}"
    assert path.read_bytes() == content


def test_the_source_list_given_as_the_control_file_is_named_for_what_it_is():
    with pytest.raises(ValueError, match=r"looks like a source line list \(65912356 records of 8 bytes, KWL "
                                         r"ascending from 11407565\), not a control file"):
        varnel.read_control(runs.shared_list())
