"""read_plan and read_plan_lines on a plan that varnel-tool windows plan
made, its windows run by varnel, and on manifests with faults."""
import os

import numpy as np
import pytest

import runs
import varnel

@pytest.fixture(scope="module")
def plan_dir(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("plan"))
    runs.make_plan(directory, 500.0, 501.3, 3, run=(1, 2, 3))
    return directory


def test_the_manifest_is_a_table_of_windows(plan_dir):
    plan = varnel.read_plan(plan_dir)
    assert plan.list == os.path.realpath(runs.shared_list()) and plan.range == (500.0, 501.3)
    w = plan.windows
    assert list(w["window"]) == [1, 2, 3] and list(w["directory"]) == ["w0001", "w0002", "w0003"]
    # The edges are the doubles the control files hold, to the bit.
    assert w["WLBEG"][0] == 500.0 and w["WLEND"][2] == 501.3
    assert np.array_equal(w["WLBEG"][1:], w["WLEND"][:-1])
    for row in w:
        control = varnel.read_control(os.path.join(plan.window_directory(int(row["window"])), "fort.93"))
        assert (control["WLBEG"], control["WLEND"]) == (row["WLBEG"], row["WLEND"])
        assert row["records"] == control["NLINES"] > 0 and row["bytes"] == 40 * row["records"]


def test_the_lines_of_all_windows_carry_their_window_number(plan_dir):
    lines = varnel.read_plan_lines(plan_dir)
    plan = varnel.read_plan(plan_dir)
    assert list(np.unique(lines["window"])) == [1, 2, 3]
    assert len(lines) == plan.windows["records"].sum()
    for row in plan.windows:
        number = int(row["window"])
        own = varnel.read_lines(os.path.join(plan_dir, str(row["directory"]), "fort.12"),
                                wlbeg=float(row["WLBEG"]), ratiolg=float(row["RATIOLG"]))
        taken = lines[lines["window"] == number]
        for name in own.dtype.names:
            assert np.array_equal(taken[name], own[name]), (number, name)
    # Lines of the margin between two windows come with each of them.
    first, second = (lines[lines["window"] == n]["WLLINE"] for n in (1, 2))
    shared = np.intersect1d(first, second)
    assert len(shared) > 0 and shared.min() >= plan.windows["WLBEG"][1] - 1.001


def test_a_window_not_complete_is_named_unless_partial(tmp_path):
    runs.make_plan(str(tmp_path), 500.0, 501.0, 2, run=(1,))
    with pytest.raises(ValueError, match=r"w0002: window 2 counts 0 of its \d+ lines: not complete"):
        varnel.read_plan_lines(tmp_path)
    lines = varnel.read_plan_lines(tmp_path, partial=True)
    assert set(lines["window"]) == {1} and len(lines) == varnel.read_plan(tmp_path).windows["records"][0]
    # An interrupted run's records past the count are not the window's.
    with open(tmp_path / "w0002" / "fort.12", "ab") as f:
        f.write(open(tmp_path / "w0001" / "fort.12", "rb").read(400))
    assert len(varnel.read_plan_lines(tmp_path, partial=True)) == len(lines)


GOOD = [(1, "500.0", "500.5", 0, "2e-06", 7, 280, "w0001"), (2, "500.5", "501.0", 0, "2e-06", 8, 320, "w0002")]


def _with(index, column, value):
    rows = [list(r) for r in GOOD]
    rows[index][column] = value
    return runs.manifest(500.0, 501.0, rows)


MANIFEST_FAULTS = [
    ("another version", runs.manifest(500.0, 501.0, GOOD).replace("plan 1", "plan 2"),
     "line 1: version '2' of the plan's format; this reader reads version 1"),
    ("another kind of file", "window\n", "line 1: not a plan of windows: it does not begin with "
                                          "'# varnel windows plan'"),
    ("cut short", runs.manifest(500.0, 501.0, GOOD)[:-3], "line 6: the last line has no line end: the file is cut short"),
    ("no header", runs.manifest(500.0, 501.0, GOOD).split("window\t")[0],
     "line 4: the file ends where the column header should be"),
    ("a relative list", runs.manifest(500.0, 501.0, GOOD).replace("list\t/", "list\t"),
     f"line 2: the list {runs.shared_list()[1:]!r} is no absolute path"),
    ("a reversed range", runs.manifest(501.0, 500.0, GOOD), "line 3: the range's start does not lie below its end"),
    ("numbering", _with(1, 0, 3), "line 6: window 3 where window 2 should be"),
    ("a gap", _with(1, 1, "500.6"),
     "line 6: WLBEG 500.6 is not the previous window's WLEND 500.5: the windows do not tile the range"),
    ("another start", _with(0, 1, "499.5"),
     "line 5: WLBEG 499.5 is not the range's start 500.0: the windows do not tile the range"),
    ("reversed", _with(1, 2, "500.5"), "line 6: WLEND 500.5 does not lie above WLBEG 500.5"),
    ("short of the range", _with(1, 2, "500.9"),
     "line 6: the last window ends at 500.9, not at the range's end 501.0: the windows do not tile the range"),
    ("a field missing", runs.manifest(500.0, 501.0, [GOOD[0][:7]]), "line 5: 7 fields, not 8"),
    ("no number", _with(0, 5, "seven"), "line 5: records 'seven' is no integer"),
    ("a blank in a number", _with(0, 5, " 7"), "line 5: records ' 7' is no integer"),
    ("not finite", _with(0, 4, "inf"), "line 5: RATIOLG 'inf' is no finite number"),
    ("IFVAC", _with(0, 3, 2), "line 5: IFVAC 2 is neither 0 (air) nor 1 (vacuum)"),
    ("bytes", _with(0, 6, 281), "line 5: 281 bytes are not those of 7 records of 40 bytes"),
    ("outside the plan", _with(0, 7, "../w0001"), "line 5: '../w0001' is no directory name within the plan"),
    ("no window", runs.manifest(500.0, 501.0, []), "line 5: the plan holds no window"),
]


@pytest.mark.parametrize("text, fault", [c[1:] for c in MANIFEST_FAULTS], ids=[c[0] for c in MANIFEST_FAULTS])
def test_a_manifest_fault_names_its_line(tmp_path, text, fault):
    (tmp_path / "windows.plan").write_text(text)
    with pytest.raises(ValueError) as refused:
        varnel.read_plan(tmp_path)
    assert str(refused.value) == f"{tmp_path / 'windows.plan'}: {fault}"


def test_a_directory_without_a_manifest_is_no_plan(tmp_path):
    (tmp_path / "w0001").mkdir()
    with pytest.raises(ValueError, match="no windows.plan: not a windows plan"):
        varnel.read_plan(tmp_path)
