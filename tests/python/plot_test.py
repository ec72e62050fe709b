"""python3 -m varnel plot, run as a user runs it, on a real window."""
import os
import struct

import pytest

import runs


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


@pytest.mark.parametrize("size", [None, "640x480"])
def test_a_window_is_drawn_into_a_png_of_the_asked_size(window_run, tmp_path, size):
    out = tmp_path / "window.png"
    done = runs.python_module("plot", window_run.path("lines.bin"), "--control", window_run.path("control.bin"),
                              "-o", out, *(["--size", size] if size else []))
    assert done.returncode == 0, done.stderr
    width, height = (1200, 600) if size is None else (640, 480)
    assert png_size(out) == (width, height)
    assert done.stdout == f"{out}: {len(open(window_run.path('lines.bin'), 'rb').read()) // 40} lines, " \
                          f"{width}x{height} pixels\n"
    assert [f for f in os.listdir(tmp_path) if f != "window.png"] == []


def test_without_matplotlib_the_plot_says_so_with_status_2(window_run, tmp_path):
    fake = tmp_path / "site" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    env = {"PYTHONPATH": f"{tmp_path / 'site'}:{os.environ['PYTHONPATH']}"}
    out = tmp_path / "window.png"
    done = runs.python_module("plot", window_run.path("lines.bin"), "--control", window_run.path("control.bin"),
                              "-o", out, env=env)
    assert done.returncode == 2
    assert done.stderr == ("python3 -m varnel plot: matplotlib is not installed (No module named matplotlib): "
                           "install python3-matplotlib for Debian's python3, or pip install matplotlib\n")
    assert not out.exists()


def test_what_the_plot_refuses_leaves_every_file_as_it_was(window_run, tmp_path):
    lines, control = window_run.path("lines.bin"), window_run.path("control.bin")
    text = tmp_path / "notes.txt"
    text.write_text("my notes\n")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cases = [
        (["-o", fifo], 1, f"{fifo}: not a regular file; the picture goes to a new or a regular file"),
        (["-o", lines], 2, f"-o {lines} names the line file or the control file"),
        (["-o", text], 1, f"{text}: holds no PNG picture; not replaced (--force replaces it)"),
        (["--control", lines, "-o", tmp_path / "a.png"], 1,
         f"{lines}: looks like a line file (112669 records of 40 bytes), not a control file"),
        (["--control", tmp_path / "none", "-o", tmp_path / "a.png"], 1,
         f"{tmp_path / 'none'}: No such file or directory"),
        (["--size", "12x600", "-o", tmp_path / "a.png"], 2, "--size: 12x600: each side from 50 to 20000 pixels"),
    ]
    before = {f: open(f, "rb").read() for f in (lines, control, text)}
    for args, status, message in cases:
        if "--control" not in args:
            args = ["--control", control] + args
        done = runs.python_module("plot", lines, *args)
        assert done.returncode == status, (args, done.stderr)
        assert message in done.stderr.splitlines()[-1], (args, done.stderr)
        assert {f: open(f, "rb").read() for f in before} == before
        assert not (tmp_path / "a.png").exists()


def test_a_picture_named_by_a_symbolic_link_replaces_the_file_at_its_end(window_run, tmp_path):
    pictures = tmp_path / "pictures"
    pictures.mkdir()
    args = ["plot", window_run.path("lines.bin"), "--control", window_run.path("control.bin")]
    assert runs.python_module(*args, "-o", pictures / "w.png").returncode == 0
    (tmp_path / "link.png").symlink_to(pictures / "w.png")
    done = runs.python_module(*args, "-o", tmp_path / "link.png", "--size", "300x200")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "link.png").is_symlink() and png_size(pictures / "w.png") == (300, 200)
    assert sorted(os.listdir(pictures)) == ["w.png"]
