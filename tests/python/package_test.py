"""The package as pip installed it: from the install, not the source tree,
with the project's version and numpy its one requirement."""
import importlib.metadata
import os
import subprocess
import sys

import varnel


def test_the_installed_package_is_the_one_imported():
    site = os.environ["VARNEL_PYTHON_SITE"]
    assert os.path.commonpath([varnel.__file__, site]) == site


def test_its_version_is_the_projects_and_numpy_its_one_requirement():
    assert varnel.__version__ == os.environ["VARNEL_PROJECT_VERSION"]
    assert importlib.metadata.version("varnel") == varnel.__version__
    required = importlib.metadata.requires("varnel")
    assert [r for r in required if "extra ==" not in r] == ["numpy"]
    extras = [r.split(";") for r in required if "extra ==" in r]
    assert [(name.strip(), "plot" in marker) for name, marker in extras] == [("matplotlib", True)]


def test_without_numpy_the_import_says_how_to_get_it(tmp_path):
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('No module named numpy')\n")
    done = subprocess.run([sys.executable, "-c", "import varnel"], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=f"{tmp_path}:{os.environ['PYTHONPATH']}"))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == ("ImportError: varnel needs numpy (No module named numpy): pip install "
                                            "numpy, or for Debian's python3 apt-get install python3-numpy")
