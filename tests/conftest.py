import base64
import importlib
import json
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


def missing(message):
    """What a test does without its data or its reference: skip with `message`,
    or fail under CI, where a skip would let a run pass that tested nothing."""
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message, allow_module_level=True)


def data_path(*parts):
    """A file of the shared test data; skips (fails under CI) when it is missing."""
    path = DATA.joinpath(*parts)
    if not path.exists():
        missing(f"test data missing: {path}")
    return path


def oracle_library(name):
    """The reference library `name` (tiktoken, tokenizers, regex; a dotted name
    imports a submodule); skips (fails under CI) when it cannot be imported."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        missing(f"reference library {name} cannot be imported: {exc}")


@pytest.fixture(scope="session")
def hooks():
    import _quorvex_testhooks

    return _quorvex_testhooks


@pytest.fixture(scope="session")
def data():
    """data("corpus", "en.txt") -> path of a shared data file (skipped when missing)."""
    return data_path


@pytest.fixture(scope="session")
def oracle():
    """oracle("tiktoken") -> the reference library (skipped when missing, a failure under CI)."""
    return oracle_library


def read_rank_file(path, check_ranks=True):
    """The tokens of a tiktoken rank file in line order. With check_ranks every
    line must carry its own index as rank; without, the ranks are not read (the
    p50k file skips one)."""
    tokens = []
    for line in pathlib.Path(path).read_bytes().splitlines():
        token, rank = line.split(b" ")
        assert not check_ranks or int(rank) == len(tokens)
        tokens.append(base64.b64decode(token))
    return tokens


def is_internal_panic_exception(exc):
    """Whether `exc` is an InternalPanic: a BaseException that no `except Exception` catches."""
    return type(exc).__name__ == "InternalPanic" and not isinstance(exc, Exception)


def strip_location(text):
    """The text of a rendered report before its location, after checking that the location is src/FILE:LINE:COLUMN."""
    head, _, loc = text.rpartition("\n\nLocation:\n    ")
    assert loc.startswith("src/") and loc.count(":") == 2, loc
    return head


@pytest.fixture(scope="session")
def read_ranks():
    """read_ranks(path, check_ranks=True) -> the tokens of a rank file in line order."""
    return read_rank_file


@pytest.fixture(scope="session")
def is_internal_panic():
    """is_internal_panic(exc) -> whether exc is an InternalPanic and no Exception."""
    return is_internal_panic_exception


@pytest.fixture(scope="session")
def location_ok():
    """location_ok(text) -> the report text before its location, which must point into src/."""
    return strip_location


@pytest.fixture(scope="session")
def r50k_split_encoding(data):
    """r50k_split_encoding(name) -> tiktoken's Encoding of the rank file `name`
    with the 71-byte r50k split pattern and <|endoftext|> one past the last
    rank: the reference of the byte-level Tokenizer, which splits every rank
    file the r50k way."""
    tiktoken = oracle_library("tiktoken")
    load_tiktoken_bpe = oracle_library("tiktoken.load").load_tiktoken_bpe

    history = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]["r50k_base"]["pat_str_history"]
    pattern = next(h["pat_str"] for h in history if h["pat_str_utf8_bytes"] == 71)
    cache = {}

    def get(name):
        if name not in cache:
            ranks = load_tiktoken_bpe(str(data("tokenizers", f"{name}.tiktoken")))
            cache[name] = tiktoken.Encoding(f"{name}_r50k", pat_str=pattern, mergeable_ranks=ranks,
                                            special_tokens={"<|endoftext|>": len(ranks)})
        return cache[name]

    return get
