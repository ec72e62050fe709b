"""A picture of a window: its lines as a stick plot of FACTOR, on a log
scale, against the wavelength, with the window and its 1 nm margins
marked. matplotlib is an optional dependency: only this module needs it."""
import os
import tempfile

import numpy as np

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class MissingMatplotlib(Exception):
    pass


def _pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")  # a file, never a window: no display needed
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise MissingMatplotlib(str(e)) from None
    return plt


def wavelength_label(ifvac):
    # The run converts to air for every IFVAC other than 1.
    return "vacuum wavelength (nm)" if ifvac == 1 else "wavelength in air (nm)"


def plot_window(lines, control, output, size=(1200, 600), title=None):
    """Draws `lines` (from read_lines, with WL) in the window of `control`
    (what read_control returned) into the PNG file `output`, `size` pixels
    wide and high. The file is written under a temporary name beside it,
    stored and then renamed, so `output` is the old picture or the new one."""
    plt = _pyplot()
    dpi = 100
    fig = plt.figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    try:
        ax = fig.add_subplot()
        wlbeg, wlend = control["WLBEG"], control["WLEND"]
        wlmin, wlmax = wlbeg - 1.0, wlend + 1.0
        shown = lines[lines["FACTOR"] > 0]
        pad = (wlmax - wlmin) * 0.02
        ax.set_yscale("log")
        if len(shown):
            low = float(shown["FACTOR"].min()) / 10
            wl, factor = _tallest_per_column(shown["WL"], shown["FACTOR"], wlmin - pad, wlmax + pad, 2 * size[0])
            ax.vlines(wl, low, factor, colors="tab:blue", linewidth=0.4, label=f"{len(shown)} lines")
            ax.set_ylim(low, float(shown["FACTOR"].max()) * 10)
        # Drawn over the sticks, which in a wide window cover the plot.
        for edge in (wlbeg, wlend):
            ax.axvline(edge, color="tab:green", linewidth=1.5, zorder=3)
        for edge in (wlmin, wlmax):
            ax.axvline(edge, color="tab:red", linestyle="--", linewidth=1.2, zorder=3)
        ax.axvspan(wlmin, wlbeg, color="0.5", alpha=0.3, zorder=2, label="1 nm margins")
        ax.axvspan(wlend, wlmax, color="0.5", alpha=0.3, zorder=2)
        ax.plot([], [], color="tab:green", linewidth=1.5, label=f"window {wlbeg:g} to {wlend:g} nm")
        ax.set_xlim(wlmin - pad, wlmax + pad)
        ax.set_xlabel(wavelength_label(control["IFVAC"]))
        ax.set_ylabel("FACTOR")
        hidden = len(lines) - len(shown)
        note = f" ({hidden} with FACTOR 0 not shown)" if hidden else ""
        ax.set_title((title or "line file") + f": {len(lines)} lines{note}")
        ax.legend(loc="upper right", fontsize="small", framealpha=0.9).set_zorder(4)
        ax.ticklabel_format(axis="x", useOffset=False, style="plain")
        _save(fig, output, dpi)
    finally:
        plt.close(fig)


def _tallest_per_column(wl, factor, low, high, columns):
    """The sticks that fall into one of `columns` equal slices of the axis
    (half a pixel each) drawn as the tallest of them: the same picture, as
    every stick starts at the bottom, in a fraction of the time for the
    hundred thousand lines of a window."""
    if len(wl) <= columns:
        return wl, factor
    column = np.clip(((wl - low) / (high - low) * columns).astype(np.int64), -1, columns)
    order = np.lexsort((factor, column))  # by column, the tallest last
    column, wl, factor = column[order], wl[order], factor[order]
    last = np.flatnonzero(np.append(column[1:] != column[:-1], True))
    return wl[last], factor[last]


def _save(fig, output, dpi):
    directory = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=".varnel-plot.", suffix=".png", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, format="png", dpi=dpi)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def _umask():
    # Read, not set and reset: setting it would race with other threads.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022
