"""The user's guide's section on Python, run as printed on the files of its
worked example, made by real runs: every Python block in one session, its
output against the guide's "prints" block, and every `$` command of the
section against the lines printed under it. Run by tests/python/run_pytest.sh,
with the package installed as a user installs it."""
import contextlib
import io
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
import runs  # noqa: E402

GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "user-guide.md")


def section_blocks():
    text = open(GUIDE, encoding="utf-8").read()
    section = text[text.index("## Reading the line file from Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The worked example's files: the list, and the window 500 to 501 nm in
    air appended to lines.bin; and a plan of three windows beside them."""
    work = str(tmp_path_factory.mktemp("example"))
    os.symlink(runs.shared_list(), os.path.join(work, "list.bin"))
    runs.run_window(work, 500, 501, 0)
    os.mkdir(os.path.join(work, "plan"))
    runs.make_plan(os.path.join(work, "plan"), 500.0, 503.0, 3, run=(1, 2, 3))
    return work


def test_every_python_block_prints_what_the_guide_shows(example, monkeypatch):
    monkeypatch.chdir(example)
    blocks = section_blocks()
    scope = {}
    ran = 0
    for i, (kind, code) in enumerate(blocks):
        if kind != "python":
            continue
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, "user-guide.md", "exec"), scope)
        ran += 1
        follows = blocks[i + 1] if i + 1 < len(blocks) else ("", "")
        if follows[0] == "text":
            assert out.getvalue() == follows[1], f"block {ran} prints:\n{out.getvalue()}"
        else:
            assert out.getvalue() == "", f"block {ran} prints what the guide does not show"
    assert ran >= 3


def test_every_command_prints_what_the_guide_shows(example, tmp_path):
    # `python3` in the guide is the Python the package was installed for.
    shims = tmp_path / "bin"
    shims.mkdir()
    os.symlink(sys.executable, shims / "python3")
    env = dict(os.environ, PATH=f"{shims}:{os.environ['PATH']}")
    commands = 0
    for kind, text in section_blocks():
        if kind != "console":
            continue
        for command, shown in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", text, re.M):
            done = subprocess.run(command, shell=True, cwd=example, env=env, capture_output=True, text=True)
            assert (done.returncode, done.stdout) == (0, shown), f"$ {command}\n{done.stderr}"
            commands += 1
    assert commands >= 1
