"""Readers of the files of varnel runs, into numpy: the control record
(read_control), the packed lines of a line file with their wavelengths
(read_lines), the source line list as a memory map (read_source), and a
windows plan with the lines of all its windows (read_plan,
read_plan_lines). `python3 -m varnel plot` draws a window's lines."""

__version__ = "1.0.0"

try:
    import numpy  # noqa: F401
except ImportError as e:
    raise ImportError(f"varnel needs numpy ({e}): pip install numpy, or for Debian's python3 "
                      "apt-get install python3-numpy") from None

from .control import read_control
from .lines import grid_start, read_lines
from .plan import read_plan, read_plan_lines
from .source import read_source

__all__ = ["read_control", "read_lines", "grid_start", "read_source", "read_plan", "read_plan_lines"]
