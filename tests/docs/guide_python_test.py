"""The Python reader of the user's guide, run as printed there on the files of
a real run, checked against the source list it came from.

Exit 77 (skipped) when numpy is missing: it is no dependency of the build.
Argument: the guide. Environment: VARNEL_BIN, VARNEL_BUILD_DIR,
VARNEL_SHARED_LIST, as for the other end-to-end tests.
"""
import math
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("numpy is not installed (apt-get install python3-numpy): skipped")
    sys.exit(77)

STEPSRC = 4.999998750699306e-7
RATIOLG = 2e-6


def guide_code(guide):
    text = open(guide, encoding="utf-8").read()
    section = text[text.index("## Reading the line file from Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def run_window(work, ifvac):
    build = os.environ["VARNEL_BUILD_DIR"]
    for name in ("lines.bin", "spare.bin"):
        open(os.path.join(work, name), "wb").close()
    subprocess.run([os.path.join(build, "make-control"), "--out", os.path.join(work, "control.bin"),
                    "WLBEG=500", "WLEND=501", f"RATIOLG={RATIOLG}", f"IFVAC={ifvac}",
                    "NLINES=0", "LINOUT=1"], check=True)
    env = {"PATH": os.environ.get("PATH", ""), "FORT11": os.environ["VARNEL_SHARED_LIST"],
           "FORT12": "lines.bin", "FORT14": "spare.bin", "FORT93": "control.bin"}
    out = subprocess.run([os.environ["VARNEL_BIN"]], cwd=work, env=env, check=True,
                         capture_output=True, text=True).stdout
    return int(re.search(r"^ *(\d+) IS FIRST LINE$", out, re.M).group(1))


def main():
    blocks = guide_code(sys.argv[1])
    assert len(blocks) == 2, f"expected the reader and its use, found {len(blocks)} blocks"
    failures = []
    for ifvac in (1, 0):
        with tempfile.TemporaryDirectory() as work:
            istart = run_window(work, ifvac)
            os.chdir(work)
            scope = {}
            for block in blocks:          # the use asserts the count against NLINES
                exec(compile(block, "user-guide.md", "exec"), scope)
            lines = scope["lines"]

            source = np.memmap(os.environ["VARNEL_SHARED_LIST"], mode="r",
                               dtype=[("KWL", "<i4"), ("KVALUE", "<i2"), ("KLOGF", "<i2")])
            taken = source[istart - 1:istart - 1 + len(lines)]
            vacuum = np.exp(taken["KWL"].astype(np.float64) * STEPSRC)
            if not (lines["VALUE"] == np.abs(taken["KVALUE"].astype(np.int32))).all():
                failures.append(f"IFVAC={ifvac}: VALUE is not |KVALUE| record by record")
            # The grid point lies within half a step of the line, in the log.
            own = vacuum if ifvac == 1 else lines["WLLINE"]
            grid_error = np.max(np.abs(np.log(lines["WL"]) - np.log(own)))
            if grid_error > RATIOLG / 2 * 1.001 + 3e-7:
                failures.append(f"IFVAC={ifvac}: WL off its line by {grid_error:g} in ln")
            if ifvac == 1:
                line_error = np.max(np.abs(lines["WLLINE"] / vacuum - 1))
                if line_error > 3e-7:
                    failures.append(f"WLLINE off the vacuum wavelength by {line_error:g}")
            else:
                # Air lies 0.139 nm below vacuum near 500 nm.
                shift = np.median(lines["WLLINE"] - vacuum)
                if not -0.15 < shift < -0.13:
                    failures.append(f"IFVAC=0: WLLINE is not the air wavelength ({shift:g})")

            # varnel-tool lines show --control gives the same grid wavelengths.
            tool = os.path.join(os.environ["VARNEL_BUILD_DIR"], "varnel-tool")
            rows = subprocess.run([tool, "lines", "show", "lines.bin", "--csv", "--control", "control.bin"],
                                  check=True, capture_output=True, text=True).stdout.splitlines()
            column = rows[0].split(",").index("WL")
            shown = np.array([float(row.split(",")[column]) for row in rows[1:]])
            if len(shown) != len(lines) or np.max(np.abs(shown / lines["WL"] - 1)) > 5e-16:
                failures.append(f"IFVAC={ifvac}: WL of lines show --control differs from the reader's")

            # A torn tail is refused, not read as fewer lines.
            with open("lines.bin", "ab") as f:
                f.write(b"\x20\x00\x00\x00")
            try:
                scope["read_lines"]("lines.bin", 500.0, RATIOLG)
                failures.append("a torn line file was read")
            except ValueError:
                pass
            os.chdir("/")
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


main()
