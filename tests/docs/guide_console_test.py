"""Every command of the user's guide, run as printed there, with the output
printed under it.

The guide is read section by section, in its order, and every ```console
block is taken apart into its commands (the lines that start with "$ ") and
the lines printed under each. The commands of all sections run one after the
other in one shell, in one scratch directory, as a reader following the guide
from its start would run them: a section goes on with the files, the exported
variables and the last exit status that the sections before it left. The
output of each command, standard output and standard error together, must be
what the guide prints under it. Blocks of another kind (```sh, ```python) are
instructions, not transcripts, and are not run.

What the guide prints is compared line for line, with these allowances only:
  - a line "..." stands for any number of lines, none included;
  - the scratch directory's path, wherever a command prints it, reads as
    /home/user/example, so that the guide can show an absolute name.
No other line may differ: a count, a wavelength or a message that changes
makes the test fail, and the guide is then corrected from what the real run
printed.

One substitution, and only this one: the guide's
"varnel-tool source generate list.bin" writes the same full-size list (seed
1, the default options) as the build's shared test list, which is hard-linked
in its place instead of being written again (VARNEL_SHARED_LIST), so that the
list's own name is the scratch directory's, as a generated list's would be
(the scratch directory is made in the build directory, on the list's file
system). The guide's
next command, "source info list.bin", shows that the two are the same list.

Directives, as HTML comments that the guide's reader does not see:
  <!-- guide-test: skip REASON -->
      the console blocks of the section it stands in (up to the next heading
      of the same or a higher level) are not run, for commands that cannot
      run here (a cluster, the network); later sections must then not need
      what they would have left.
  <!-- guide-test: setup
  COMMANDS
  -->
      shell commands run before the next console block, unprinted and
      uncompared (each must succeed): the state that the prose describes but
      does not show how to reach.

Argument: the guide. Environment: VARNEL_BUILD_DIR (varnel and varnel-tool)
and VARNEL_SHARED_LIST, as for the other end-to-end tests;
VARNEL_KEEP_SCRATCH=1 keeps the scratch directory.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

SHOWN_DIRECTORY = "/home/user/example"
SUBSTITUTES = {
    "varnel-tool source generate list.bin": 'ln "$VARNEL_SHARED_LIST" list.bin',
}
# The whole guide, every run of it included, well within this.
TIMEOUT_SECONDS = 600

HEADING = re.compile(r"^(#{2,6}) (.*)$")
FENCE = re.compile(r"^( *)```(\w*)\s*$")
DIRECTIVE = re.compile(r"^\s*<!-- guide-test: (skip|setup)\b(.*)$")


class Command:
    def __init__(self, section, line, text):
        self.section, self.line, self.text = section, line, text
        self.expected = []
        self.setup = False


def parse(guide):
    """The commands of the guide, in order, and the sections skipped."""
    lines = open(guide, encoding="utf-8").read().split("\n")
    commands, skipped = [], []
    headings = []          # (level, title) of the sections the line lies in
    skip_level = None      # the level of the section a skip stands in
    i = 0
    while i < len(lines):
        line = lines[i]
        m = HEADING.match(line)
        if m:
            level = len(m.group(1))
            if skip_level is not None and level <= skip_level:
                skip_level = None
            headings = [h for h in headings if h[0] < level] + [(level, m.group(2))]
            i += 1
            continue
        section = " / ".join(t for _, t in headings) or "(before the first section)"
        d = DIRECTIVE.match(line)
        if d:
            if d.group(1) == "skip":
                skip_level = headings[-1][0] if headings else 1
                skipped.append((section, d.group(2).replace("-->", "").strip()))
                i += 1
                continue
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "-->":
                body.append(lines[i])
                i += 1
            if skip_level is None:
                c = Command(section, i, "\n".join(body))
                c.setup = True
                commands.append(c)
            i += 1
            continue
        f = FENCE.match(line)
        if not f:
            i += 1
            continue
        indent, kind = len(f.group(1)), f.group(2)
        block = []
        i += 1
        while i < len(lines) and not (FENCE.match(lines[i]) and FENCE.match(lines[i]).group(2) == ""):
            block.append((i + 1, lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i]))
            i += 1
        i += 1
        if kind != "console" or skip_level is not None:
            continue
        current = None
        for number, text in block:
            if text.startswith("$ "):
                current = Command(section, number, text[2:])
                commands.append(current)
            elif current is None:
                raise SystemExit(f"{guide}:{number}: console block output before its first command")
            else:
                current.expected.append(text)
    return commands, skipped


def script(commands, outputs):
    """One bash script that runs every command in turn, each with its output
    in a file of its own; $? is, for each command, the status of the one
    before it, as in an interactive shell."""
    parts = ["__status=0"]
    for k, c in enumerate(commands):
        text = SUBSTITUTES.get(c.text, c.text)
        out = os.path.join(outputs, str(k))
        parts.append(f"(exit $__status); {{\n{text}\n}} >'{out}' 2>&1 </dev/null; __status=$?\n"
                     f"echo $__status >'{out}.status'")
    return "\n".join(parts) + "\n"


def matches(expected, actual):
    pattern = "".join(r"(?:.*\n)*?" if line == "..." else re.escape(line) + r"\n" for line in expected)
    return re.fullmatch(pattern, actual) is not None


def main():
    guide = sys.argv[1]
    commands, skipped = parse(guide)
    if not any(not c.setup for c in commands):
        raise SystemExit(f"{guide}: no console command found")
    for section, reason in skipped:
        print(f"skipped: {section}: {reason}")

    scratch = tempfile.mkdtemp(prefix="varnel-guide-", dir=os.environ["VARNEL_BUILD_DIR"])
    try:
        work, outputs = os.path.join(scratch, "example"), os.path.join(scratch, ".outputs")
        os.mkdir(work)
        os.mkdir(outputs)
        env = {
            "PATH": os.environ["VARNEL_BUILD_DIR"] + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": scratch,
            "LC_ALL": "C",
            "TMPDIR": scratch,
            "VARNEL_SHARED_LIST": os.environ["VARNEL_SHARED_LIST"],
        }
        with open(os.path.join(scratch, "guide.sh"), "w", encoding="utf-8") as f:
            f.write(script(commands, outputs))
        subprocess.run(["bash", os.path.join(scratch, "guide.sh")], cwd=work, env=env, timeout=TIMEOUT_SECONDS,
                       stdin=subprocess.DEVNULL, check=False)

        failures, passed = 0, 0
        for k, c in enumerate(commands):
            where = f"{guide}:{c.line} ({c.section})"
            try:
                status = int(open(os.path.join(outputs, f"{k}.status")).read())
                actual = open(os.path.join(outputs, str(k)), encoding="utf-8", errors="replace").read()
            except FileNotFoundError:
                print(f"FAIL {where}: never ran (the guide's script stopped before it): $ {c.text}")
                failures += 1
                continue
            actual = actual.replace(work, SHOWN_DIRECTORY)
            if c.setup:
                if status != 0:
                    print(f"FAIL {where}: a setup command failed with status {status}:\n{c.text}\n{actual}")
                    failures += 1
                continue
            if actual and not actual.endswith("\n"):
                actual += "\n"
            if not matches(c.expected, actual):
                failures += 1
                diff = difflib.unified_diff([l + "\n" for l in c.expected], actual.splitlines(True),
                                            "the guide", "printed", n=2)
                print(f"FAIL {where}: $ {c.text}\n{''.join(diff)}")
            else:
                passed += 1
        print(f"{passed} passed, {failures} failed")
        return 1 if failures else 0
    finally:
        if os.environ.get("VARNEL_KEEP_SCRATCH"):
            print(f"scratch directory kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
