"""Real runs for the Python tests: the build's varnel and varnel-tool on the
shared full-size list, in scratch directories, and a few files by hand."""
import os
import struct
import subprocess
import sys


def build_file(name):
    return os.path.join(os.environ["VARNEL_BUILD_DIR"], name)


def shared_list():
    return os.environ["VARNEL_SHARED_LIST"]


def tool(*args, cwd=None, check=True):
    return subprocess.run([build_file("varnel-tool"), *map(str, args)], cwd=cwd, check=check,
                          capture_output=True, text=True)


def run_window(work, wlbeg, wlend, ifvac, ratiolg=2e-6, lines="lines.bin", control="control.bin"):
    """One varnel run of the window in `work`, with an empty line file: its
    control file written by `varnel-tool control set`. Returns the start
    record that the run printed."""
    os.makedirs(work, exist_ok=True)
    for name in (lines, "spare.bin"):
        open(os.path.join(work, name), "wb").close()
    tool("control", "set", os.path.join(work, control), f"WLBEG={wlbeg!r}", f"WLEND={wlend!r}",
         f"RATIOLG={ratiolg!r}", f"IFVAC={ifvac}", "NLINES=0", "LINOUT=1")
    return run_varnel(work, {"FORT11": shared_list(), "FORT12": lines, "FORT14": "spare.bin", "FORT93": control})


def run_varnel(work, units=None):
    """varnel in `work`, its units named by `units` (FORTn: name), else
    fort.n there."""
    env = {"PATH": os.environ.get("PATH", ""), "VARNEL_NO_PROGRESS": "1", **(units or {})}
    done = subprocess.run([os.environ["VARNEL_BIN"]], cwd=work, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for line in done.stdout.splitlines():
        if line.endswith(" IS FIRST LINE"):
            return int(line.split()[0])
    raise AssertionError(f"no start record in the run's console lines:\n{done.stdout}")


def le32(n):
    return struct.pack("<i", n)


def framed(body):
    return le32(len(body)) + body + le32(len(body))


def python_module(*args, env=None, cwd=None):
    """python -m varnel ARGS, with the installed package on the path."""
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-m", "varnel", *map(str, args)], cwd=cwd, env=full,
                          capture_output=True, text=True)


# The manifest's column header, for manifests the tests write with faults.
HEADER = "window\tWLBEG\tWLEND\tIFVAC\tRATIOLG\trecords\tbytes\tdirectory"


def manifest(begin, end, rows):
    text = f"# varnel windows plan 1\nlist\t{shared_list()}\nrange\t{begin!r}\t{end!r}\n{HEADER}\n"
    return text + "".join("\t".join(map(str, row)) + "\n" for row in rows)


def make_plan(directory, begin, end, count, run=()):
    """A plan of `count` windows over [begin, end], in air, by `varnel-tool
    windows plan`; the windows numbered in `run` are run, each by a plain
    varnel in its directory."""
    tool("windows", "plan", directory, "--list", shared_list(), "--range", repr(begin), repr(end),
         "--count", count, "--air")
    for number in run:
        run_varnel(os.path.join(directory, f"w{number:04d}"))
