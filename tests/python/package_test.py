"""The package as pip installed it: from the install, not the source tree,
with the project's version and numpy its one requirement."""
import importlib.metadata
import os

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
