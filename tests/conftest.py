import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("QUORVEX_DATA", REPO.parent / "shared" / "data"))


def pytest_configure(config):
    # The test command names the build directory it just built; testing any
    # other copy (a stale install in site-packages) would pass on old code.
    build = os.environ.get("QUORVEX_BUILD_DIR")
    if not build:
        return
    import _quorvex_testhooks
    import quorvex_rs

    for module in (quorvex_rs, _quorvex_testhooks):
        where = pathlib.Path(module.__file__).resolve()
        if not where.is_relative_to(pathlib.Path(build).resolve()):
            raise pytest.UsageError(f"{module.__name__} was imported from {where}, not from the build directory {build}")


def data_path(*parts):
    """A file of the shared test data; skips (fails under CI) when it is missing."""
    path = DATA.joinpath(*parts)
    if not path.exists():
        message = f"test data missing: {path}"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.fixture(scope="session")
def hooks():
    import _quorvex_testhooks

    return _quorvex_testhooks


@pytest.fixture(scope="session")
def data():
    """data("corpus", "en.txt") -> path of a shared data file (skipped when missing)."""
    return data_path
