import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("QUORVEX_DATA", REPO.parent / "shared" / "data"))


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
