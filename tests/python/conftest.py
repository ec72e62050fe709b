import os
from dataclasses import dataclass

import pytest

import runs


@dataclass
class Run:
    work: str
    ifvac: int
    start: int  # the first source record the run appended, from 1

    def path(self, name):
        return os.path.join(self.work, name)


@pytest.fixture(scope="session", params=[1, 0], ids=["vacuum", "air"])
def window_run(request, tmp_path_factory):
    """The guide's worked window, 500 to 501 nm, run in vacuum and in air."""
    work = str(tmp_path_factory.mktemp(f"ifvac{request.param}"))
    return Run(work, request.param, runs.run_window(work, 500.0, 501.0, request.param))
