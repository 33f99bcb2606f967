import base64
import fcntl
import importlib
import importlib.util
import json
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("QUORVEX_DATA", REPO.parent / "shared" / "data"))


UNDER_CI = os.environ.get("CI") == "true"


def pytest_configure(config):
    # Under CI every test has a time limit (pyproject.toml): a fault that makes
    # the work explode must end in a verdict, not in the job's time limit.
    if UNDER_CI and not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("pytest-timeout is not installed (bash scripts/setup.sh installs it)")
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


def _share_reference_tokenizers():
    """Makes tokenizers.Tokenizer.from_file give one object per file and
    process. Each tokenizer that `tokenizers` has encoded with keeps about a
    hundred MB after it is dropped, and the suites load the same real files
    again and again: a test process grew by gigabytes that way. The reference
    objects are only read (encode, decode, the vocabulary), never changed."""
    if importlib.util.find_spec("tokenizers") is None:
        return
    import tokenizers

    load = tokenizers.Tokenizer.from_file
    loaded = {}

    def from_file(path, *args, **kwargs):
        if args or kwargs:
            return load(path, *args, **kwargs)
        status = os.stat(path)
        key = (os.path.realpath(path), status.st_mtime_ns, status.st_size)
        if key not in loaded:
            loaded[key] = load(path)
        return loaded[key]

    tokenizers.Tokenizer.from_file = staticmethod(from_file)


_share_reference_tokenizers()


# Skips that say the processor lacks a vector path or instruction: the one kind
# a CI machine may show (tests/frame/test_processor_paths.py holds the paths the
# tests see to the processor's own flags).
PROCESSOR_SKIP_WORDS = ("processor",)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Under CI a skip fails its test, unless the processor lacks what the test
    needs: a skipped check is a check that did not run."""
    outcome = yield
    report = outcome.get_result()
    if not UNDER_CI or not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if any(word in reason for word in PROCESSOR_SKIP_WORDS):
        return
    report.outcome = "failed"
    report.longrepr = f"skipped under CI, where every check must run: {reason}"


def _sequence(x):
    return hasattr(x, "__len__") and hasattr(x, "__getitem__") and not isinstance(x, (str, bytes, dict))


def _equal(a, b):
    if _sequence(a) and _sequence(b) and len(a) != len(b):
        return False
    try:
        eq = a == b
        return bool(eq.all()) if hasattr(eq, "all") else bool(eq)
    except (TypeError, ValueError):
        return False


def first_difference(left, right, depth=0):
    """Where two sequences first differ: [(index, left item, right item)] down
    through nested sequences, or [] when one is a prefix of the other."""
    for i, (a, b) in enumerate(zip(left, right)):
        if not _equal(a, b):
            if depth < 3 and _sequence(a) and _sequence(b):
                return [(i, a, b)] + first_difference(a, b, depth + 1)
            return [(i, a, b)]
    return []


# Items (counting those of nested sequences) from which a comparison gets the
# short report.
LONG_COMPARISON = 1000


def _items(x, budget=LONG_COMPARISON):
    n = len(x)
    for item in x:
        if n >= budget:
            break
        if _sequence(item):
            n += len(item)
    return n


def pytest_assertrepr_compare(config, op, left, right):
    """A short report for `==` between long sequences (documents of ids, lists
    of documents): their lengths and the first differing item at each level,
    instead of a diff of two huge lists that takes minutes to build."""
    if op != "==" or not (_sequence(left) and _sequence(right)):
        return None
    try:
        if max(_items(left), _items(right)) < LONG_COMPARISON:
            return None
        sizes = (len(left), len(right))
    except TypeError:
        return None
    from _pytest._io.saferepr import saferepr

    lines = [f"sequences of {sizes[0]} and {sizes[1]} items differ"]
    path = ""
    for index, a, b in first_difference(left, right):
        path += f"[{index}]"
        length = f" (lengths {len(a)} and {len(b)})" if _sequence(a) and _sequence(b) else ""
        lines.append(f"first difference at {path}{length}: {saferepr(a, 160)} != {saferepr(b, 160)}")
    if len(lines) == 1:
        shorter = min(sizes)
        longer = left if sizes[0] > shorter else right
        lines.append(f"the first {shorter} items are equal; the longer goes on with {saferepr(longer[shorter], 160)}")
    return lines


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


@pytest.fixture(scope="session")
def ctrl_c():
    """The helpers of the Ctrl-C tests (tests/ctrl_c_watch.py): the watch a child runs its call under, the
    signal sent once the call polls, the check of its stop."""
    spec = importlib.util.spec_from_file_location("ctrl_c_watch", pathlib.Path(__file__).with_name("ctrl_c_watch.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


def read_corpus_documents(name):
    """The documents of corpus/<name>: the texts of a JSON Lines file, or the
    paragraphs (split at blank lines) of a text file."""
    raw = data_path("corpus", name).read_bytes()
    if name.endswith(".jsonl"):
        return [json.loads(line)["text"] for line in raw.splitlines() if line.strip()]
    return [d for d in raw.decode("utf-8").split("\n\n") if d]


@pytest.fixture(scope="session")
def corpus_documents():
    """corpus_documents(name) -> the documents of corpus/<name>: the texts of a
    JSON Lines file, or the paragraphs of a text file."""
    return read_corpus_documents


@pytest.fixture(scope="session")
def corpus_reference_ids(tmp_path_factory):
    """corpus_reference_ids(hf_name, corpus_name) -> (flat uint32 ids, int64
    lengths) that `tokenizers` gives for hf/<hf_name>/tokenizer.json on the
    documents of corpus/<corpus_name> (see corpus_documents), without special
    tokens. Computed once per run: the suites that compare whole corpus files
    share them, also across pytest-xdist's processes (a file beside every
    process's temporary folder, written under a lock)."""
    import numpy as np

    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the folder every process's temporary folder is in
    memo = {}

    def get(hf_name, corpus_name):
        key = (hf_name, corpus_name)
        if key in memo:
            return memo[key]
        stem = root / f"reference-ids-{hf_name}-{corpus_name}"
        saved = stem.with_suffix(".npz")
        with open(stem.with_suffix(".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not saved.exists():
                tokenizers = oracle_library("tokenizers")
                peer = tokenizers.Tokenizer.from_file(str(data_path("hf", hf_name, "tokenizer.json")))
                docs = read_corpus_documents(corpus_name)
                # A few hundred documents at a time: the peer's encodings of a
                # whole corpus file hold gigabytes.
                encode = getattr(peer, "encode_batch_fast", peer.encode_batch)
                lengths, flat = [], []
                for start in range(0, len(docs), 256):
                    # encode_batch_fast: the same ids without the offsets.
                    rows = [e.ids for e in encode(docs[start:start + 256], add_special_tokens=False)]
                    lengths.extend(map(len, rows))
                    flat.append(np.fromiter((i for r in rows for i in r), np.uint32, sum(map(len, rows))))
                lengths = np.array(lengths, dtype=np.int64)
                flat = np.concatenate(flat) if flat else np.zeros(0, np.uint32)
                partial = stem.with_suffix(".partial.npz")
                np.savez(partial, flat=flat, lengths=lengths)
                os.replace(partial, saved)
            with np.load(saved) as saved_ids:
                memo[key] = (saved_ids["flat"], saved_ids["lengths"])
        return memo[key]

    return get
