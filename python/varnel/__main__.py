"""python3 -m varnel plot LINEFILE --control CONTROL -o window.png

Exit status: 0 done; 1 a file stops the command; 2 usage error, or
matplotlib missing."""
import argparse
import os
import signal
import sys

from . import __version__
from .control import read_control
from .lines import read_lines

PROG = "python3 -m varnel"


def _pixels(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT in pixels, such as 1200x600, not {text!r}")
    if not (50 <= width <= 20000 and 50 <= height <= 20000):
        raise argparse.ArgumentTypeError(f"{text}: each side from 50 to 20000 pixels")
    return width, height


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value}: at least 1")
    return value


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description="Pictures of varnel's files.")
    parser.add_argument("--version", action="version", version=f"varnel (Python) {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    plot = commands.add_parser(
        "plot", help="a stick plot of a window's lines",
        description="Draws the lines of LINEFILE as a stick plot of FACTOR on a log scale against their "
                    "wavelength (the grid point of LINEPOS, on the grid of CONTROL's WLBEG and RATIOLG), "
                    "with CONTROL's window and its 1 nm margins marked, into a PNG file. Lines with "
                    "FACTOR 0 cannot be drawn on the log scale; the title counts them. Needs matplotlib.",
        epilog="Exit status: 0 done; 1 a file stops the command; 2 usage error, or matplotlib missing.")
    plot.add_argument("linefile", metavar="LINEFILE", help="the line file")
    plot.add_argument("--control", required=True, metavar="CONTROL",
                      help="the control file of the run that appended the lines")
    plot.add_argument("-o", "--output", default="window.png", metavar="PNG",
                      help="the picture to write (default: window.png); replaced whole")
    plot.add_argument("--size", type=_pixels, default=(1200, 600), metavar="WxH",
                      help="the picture's size in pixels (default: 1200x600)")
    plot.add_argument("--from", dest="first", type=_positive, default=1, metavar="N",
                      help="the first record to draw (default: 1)")
    plot.add_argument("--count", type=_positive, metavar="N", help="how many records to draw (default: all)")
    plot.add_argument("--force", action="store_true", help="replace an output file that holds no PNG")
    return parser


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _plot(args):
    from . import plot  # matplotlib is looked for only here

    if any(_same_file(args.output, f) for f in (args.linefile, args.control)):
        return _usage(f"-o {args.output} names the line file or the control file")
    # A symbolic link stays one: the picture replaces the file at its end.
    output = os.path.realpath(args.output) if os.path.islink(args.output) else args.output
    if os.path.exists(output):
        if not os.path.isfile(output):
            return _fail(f"{args.output}: not a regular file; the picture goes to a new or a regular file")
        with open(output, "rb") as f:
            start = f.read(len(plot.PNG_SIGNATURE))
        if start and start != plot.PNG_SIGNATURE and not args.force:
            return _fail(f"{args.output}: holds no PNG picture; not replaced (--force replaces it)")
    try:
        plot._pyplot()
    except plot.MissingMatplotlib as e:
        print(f"{PROG} plot: matplotlib is not installed ({e}): install python3-matplotlib for Debian's "
              "python3, or pip install matplotlib", file=sys.stderr)
        return 2
    control = read_control(args.control)
    lines = read_lines(args.linefile, control=control, first=args.first, count=args.count)
    plot.plot_window(lines, control, output, size=args.size, title=os.path.basename(args.linefile))
    print(f"{args.output}: {len(lines)} lines, {args.size[0]}x{args.size[1]} pixels")
    return 0


def _usage(message):
    print(f"{PROG} plot: {message}", file=sys.stderr)
    return 2


def _fail(message):
    print(f"{PROG} plot: {message}", file=sys.stderr)
    return 1


def _end_on_signal(number, frame):
    # Unwinds like an interrupt, so that no temporary picture is left.
    sys.exit(128 + number)


def main(argv=None):
    args = _parser().parse_args(argv)
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is signal.SIG_DFL:
            signal.signal(number, _end_on_signal)
    try:
        return _plot(args)
    except OSError as e:
        return _fail(f"{e.filename}: {e.strerror}" if e.filename else str(e))
    except ValueError as e:
        return _fail(str(e))


if __name__ == "__main__":
    sys.exit(main())
