"""encode_batch and encode_batch_list of both tokenizer classes: the reference
ids on real documents, every input form, the result forms with and without
awkward, the argument errors, and the object's borrow while a batch runs."""
import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quorvex_rs

ak = None  # set by the awkward_package fixture
pytestmark = pytest.mark.usefixtures("awkward_package")

RANK_FILES = ["r50k_base", "cl100k_base", "o200k_base"]
HF_FILES = ["gpt2", "deepseek_v3", "llama2", "yi", "gemma3"]


@pytest.fixture(scope="module")
def documents(data):
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    # Empty documents among the others.
    return docs[:5] + [""] + docs[5:700] + ["", ""] + docs[700:]


@pytest.fixture(scope="module")
def hf_ours(data):
    """hf_ours(name) -> our tokenizer of hf/<name>/tokenizer.json, loaded once per module."""
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = quorvex_rs.load_hf_json(data("hf", name, "tokenizer.json").read_bytes())
        return cache[name]

    return get


@pytest.fixture(scope="module")
def hf_tokenizers(data, oracle, hf_ours):
    """hf_tokenizers(name) -> (hf_ours(name), the reference library's tokenizer of the same file)."""
    tokenizers = oracle("tokenizers")
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = (hf_ours(name), tokenizers.Tokenizer.from_file(str(data("hf", name, "tokenizer.json"))))
        return cache[name]

    return get


@pytest.fixture(scope="module")
def fresh_ids(data):
    """fresh_ids(name, text) -> the ids of `text` by a tokenizer of hf/<name> loaded anew: what a tokenizer
    that came through failures and borrows must still give."""
    return lambda name, text: quorvex_rs.load_hf_json(data("hf", name, "tokenizer.json").read_bytes()).encode(
        text).tolist()


def check_batch(tok, docs, expected, parallel):
    assert tok.encode_batch_list(docs, parallel=parallel) == expected
    assert ak.to_list(tok.encode_batch(docs, parallel=parallel)) == expected


@pytest.mark.parametrize("name", RANK_FILES)
def test_rank_files_give_tiktokens_batch_ids(data, r50k_split_encoding, documents, name):
    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", f"{name}.tiktoken"))
    expected = r50k_split_encoding(name).encode_batch(documents, allowed_special="all")
    for parallel in (False, True):
        check_batch(tok, documents, expected, parallel)
    assert [tok.encode(d).tolist() for d in documents[:300]] == expected[:300]


@pytest.mark.large
@pytest.mark.parametrize("name", HF_FILES)
def test_tokenizer_json_files_give_the_reference_batch_ids(hf_tokenizers, documents, name):
    tok, reference = hf_tokenizers(name)
    expected = [e.ids for e in reference.encode_batch(documents, add_special_tokens=False)]
    for parallel in (False, True):
        check_batch(tok, documents, expected, parallel)
    assert [tok.encode(d).tolist() for d in documents[:200]] == expected[:200]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_every_input_form(hf_ours, documents, name):
    tok = hf_ours(name)
    docs = documents[:60]
    expected = tok.encode_batch_list(docs)
    as_bytes = [d.encode() if i % 3 else bytearray(d.encode()) for i, d in enumerate(docs)]
    array = ak.Array(docs)
    # Offsets that start past 0 over bytes that run on after the last string.
    encoded = [d.encode() for d in docs]
    chars = ak.contents.NumpyArray(np.frombuffer(b"xx" + b"".join(encoded) + b"yy", dtype=np.uint8),
                                   parameters={"__array__": "char"})
    offsets = np.cumsum([2] + [len(e) for e in encoded], dtype=np.int64)
    inner = ak.Array(ak.contents.ListOffsetArray(ak.index.Index64(offsets), chars, parameters={"__array__": "string"}))
    for form in (tuple(docs), as_bytes, array, array[10:40], ak.Array(encoded), inner):
        want = expected[10:40] if len(form) == 30 else expected
        assert tok.encode_batch_list(form) == want
        assert ak.to_list(tok.encode_batch(form, parallel=False)) == want


def test_list_results_share_one_int_per_id_and_count_their_references(hf_ours):
    """The ints of list results are made once per id and shared: every list
    holds a reference of its own, so dropping lists gives back exactly what
    they took, and the ints outlive every list (a miscounted reference would
    free an int still in the table)."""
    import gc

    tok = hf_ours("gpt2")
    docs = [" internationalization and localization" * 3, "", "\u00e9t\u00e9 " * 4]
    expected = [tok.encode(d).tolist() for d in docs]
    first = tok.encode_batch_list(docs)
    assert first == expected
    shared = first[0][0]
    assert type(shared) is int and shared > 256  # not one of the interpreter's own small ints
    per_call = sum(row.count(shared) for row in first)
    gc.collect()
    before = sys.getrefcount(shared)
    lists = [tok.encode_batch_list(docs, parallel=p) for p in (False, True) * 10]
    assert all(r[0][0] is shared for r in lists)
    assert sys.getrefcount(shared) == before + per_call * len(lists)
    del lists
    gc.collect()
    assert sys.getrefcount(shared) == before
    del first, shared
    gc.collect()
    for _ in range(3):
        assert tok.encode_batch_list(docs) == expected


@pytest.mark.parametrize("cls", ["bpe", "sp"])
def test_empty_batches(hf_ours, cls):
    tok = hf_ours("gpt2" if cls == "bpe" else "llama2")
    for parallel in (False, True):
        result = tok.encode_batch([], parallel=parallel)
        assert isinstance(result, ak.Array) and len(result) == 0
        assert tok.encode_batch_list([], parallel=parallel) == []
        assert tok.encode_batch_list(["abc", ""], parallel=parallel)[1] == []
        assert len(tok.encode_batch(ak.Array([""] * 3), parallel=parallel)) == 3


WITHOUT_AWKWARD = textwrap.dedent("""
    import sys
    sys.modules["awkward"] = None
    import numpy as np, quorvex_rs
    tok = quorvex_rs.load_hf_json(open(sys.argv[1], "rb").read())
    docs = ["first document", "", "the third one"]
    rows = tok.encode_batch(docs)
    assert isinstance(rows, list) and len(rows) == 3
    assert all(r.dtype == np.uint32 for r in rows) and rows[1].size == 0
    assert np.shares_memory(rows[0], rows[2]) or rows[0].base is rows[2].base
    assert [r.tolist() for r in rows] == tok.encode_batch_list(docs) == [tok.encode(d).tolist() for d in docs]
    assert tok.encode_batch([]) == []
    one = tok.encode_batch(["only one"])
    assert isinstance(one, list) and len(one) == 1 and one[0].tolist() == tok.encode("only one").tolist()
    print("ok")
""")


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_without_awkward_the_rows_are_views_of_one_array(data, name):
    path = data("hf", name, "tokenizer.json")
    result = subprocess.run([sys.executable, "-c", WITHOUT_AWKWARD, str(path)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def joined_ids(result):
    """The ids of every row of a batch result, awkward or the NumPy fallback, back to back."""
    if isinstance(result, list):
        return np.concatenate(result)
    import awkward as ak
    return ak.to_numpy(ak.flatten(result))


def test_a_dropped_batch_output_is_written_again_only_once_it_is_gone(byte_tokenizer):
    """A batch result's block, once the result is dropped, may take the next batch's ids: results still held
    keep theirs through later batches, and every batch, in a kept block or a new one, holds its own ids. Each
    batch is 3 MiB of random bytes in several chunks, ids equal to the bytes (a joined output of 12 MiB)."""
    batches = []
    for seed in range(4):
        rng = np.random.default_rng(seed)
        batches.append([rng.integers(0, 256, 65536, dtype=np.uint8).tobytes() for _ in range(48)])
    expected = [np.frombuffer(b"".join(docs), dtype=np.uint8).astype(np.uint32) for docs in batches]
    held = []
    for _ in range(3):
        for i, docs in enumerate(batches):
            result = byte_tokenizer.encode_batch(docs)
            assert np.array_equal(joined_ids(result), expected[i])
            if i % 2 == 0:
                held.append((i, result))
            del result
        for i, result in held:
            assert np.array_equal(joined_ids(result), expected[i])
    serial = byte_tokenizer.encode_batch(batches[1], parallel=False)
    assert np.array_equal(joined_ids(serial), expected[1])


FAILING_AWKWARD = textwrap.dedent("""
    import sys, quorvex_rs

    class Broken:
        # An awkward whose import fails for another reason than its absence.
        def find_spec(self, name, path=None, target=None):
            if name == "awkward":
                raise RuntimeError("awkward failed to import")

    sys.meta_path.insert(0, Broken())
    tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
    for call in (lambda: tok.encode_batch(["a", "b"]), lambda: tok.encode_files([]),
                 lambda: tok.encode_batch_list(["a"]) and tok.encode_batch(["a"], parallel=False)):
        try:
            result = call()
            print("result", type(result).__name__)
        except RuntimeError as error:
            print("raised", error)
""")


def test_only_a_missing_awkward_selects_the_numpy_fallback(data):
    result = subprocess.run([sys.executable, "-c", FAILING_AWKWARD, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["raised awkward failed to import"] * 3


def raises(exc_type, text, fn, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info.value


NOT_A_BATCH = "expected a list of str, a list of bytes, or an awkward Array of strings"
MIXED = "all documents in a batch must be of the same type (a list of str or a list of bytes)"
NOT_STRINGS = "awkward input must be an array of strings or bytestrings"
HOLDS_NONE = "awkward input holds None; only strings or bytestrings can be encoded"
INCONSISTENT = "awkward input is inconsistent: its string lengths are negative or run past its byte buffer"


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
def test_argument_errors(hf_ours, fresh_ids, name, method):
    tok = hf_ours(name)
    fn = getattr(tok, method)
    raises(TypeError, NOT_A_BATCH, fn, "abc")
    raises(TypeError, NOT_A_BATCH, fn, {"a": 1})
    raises(TypeError, "expected str or bytes, got <class 'int'>", fn, b"ab")
    raises(TypeError, MIXED, fn, ["a", b"b"])
    raises(TypeError, "expected str or bytes, got <class 'int'>", fn, ["a", 5])
    raises(TypeError, NOT_STRINGS, fn, ak.Array([1, 2]))
    raises(TypeError, NOT_STRINGS, fn, ak.Array([[1], [2]]))
    # Missing strings, and offsets that do not fit the byte buffer, are the
    # caller's to mend.
    for holding_none in (ak.Array(["a", None, "ccc"]), ak.Array([None, b"b"])):
        raises(TypeError, HOLDS_NONE, fn, holding_none)
    raises(TypeError, NOT_STRINGS, fn, ak.Array([None]))  # of no known kind
    assert len(fn(ak.Array(["a", None, "ccc"])[::2])) == 2  # an option type without a None is read
    chars = ak.contents.NumpyArray(np.frombuffer(b"abcdef", dtype=np.uint8), parameters={"__array__": "char"})
    for offsets in ([0, 3, 10], [0, 5, 2], [4, 2]):
        strings = ak.contents.ListOffsetArray(ak.index.Index64(np.array(offsets, dtype=np.int64)), chars,
                                              parameters={"__array__": "string"})
        raises(ValueError, INCONSISTENT, fn, ak.Array(strings))
    error = raises(TypeError, "'int' object is not an instance of 'bool'", fn, ["a"], parallel=1)
    assert error.__notes__ == ["while processing 'parallel'"]
    cls = type(tok).__name__
    raises(TypeError, f"{cls}.{method}() takes 1 positional arguments but 2 were given", fn, ["a"], True)
    assert len(fn(["ab"], parallel=np.bool_(False))) == 1  # that it stays serial: the forked-child test
    # After every failure the object is free again.
    assert tok.encode("still works").tolist() == fresh_ids(name, "still works")


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_list"])
def test_sentencepiece_batches_check_utf8(hf_ours, fresh_ids, method):
    tok = hf_ours("llama2")
    fn = getattr(tok, method)
    one_byte = "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 0"
    for parallel in (False, True):
        raises(ValueError, one_byte, fn, [b"ok", b"fine", b"\xff"], parallel=parallel)
        raises(ValueError, one_byte, fn, ak.Array([b"ok", b"fine", b"\xff"]), parallel=parallel)
        raises(ValueError, "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 1", fn,
               [b"a\xe2\x82"], parallel=parallel)
    assert tok.encode("still works").tolist() == fresh_ids("llama2", "still works")


def test_signatures_docstrings_and_method_order():
    bpe, sp = quorvex_rs.BPETokenizer, quorvex_rs.SentencePieceTokenizer
    for cls in (bpe, sp):
        for name in ("encode_batch", "encode_batch_list"):
            assert getattr(cls, name).__text_signature__ == "($self, inputs, *, parallel=True)"
    assert bpe.encode_batch.__doc__.startswith("Encode a batch of documents in parallel on the shared thread pool,\n"
                                               "releasing the GIL. Takes a list of str or a list of bytes")
    assert "`parallel=False` encodes everything on the calling thread instead" in bpe.encode_batch.__doc__
    assert sp.encode_batch.__doc__ == ("Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
                                       "the same inputs, returns the same awkward.Array shape, and honors the\n"
                                       "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
                                       "be valid UTF-8.")
    names = [n for n in vars(bpe) if not n.startswith("__")]
    assert names.index("encode") < names.index("encode_batch") < names.index("encode_batch_list") < names.index(
        "decode")
    names = [n for n in vars(sp) if not n.startswith("__")]
    assert names.index("from_hf") < names.index("encode_batch") < names.index("encode_batch_list") < names.index(
        "encode")


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
@pytest.mark.parametrize("parallel", [False, True])
def test_a_running_batch_holds_the_object_shared(hf_ours, fresh_ids, documents, borrow_watch, name, parallel):
    tok = hf_ours(name)
    docs = documents * (12 if parallel else 3)  # long enough to be seen running on every core
    expected = tok.encode_batch_list(docs[:50])

    def another_batch():
        # Another batch may run at the same time.
        assert tok.encode_batch_list(docs[:50]) == expected
        return True

    watch = borrow_watch(lambda: tok.encode_batch(docs, parallel=parallel), lambda: tok.encode("x"),
                         on_refusal=another_batch, poll_pause=0.001)
    watch.poll()
    rows = watch.finish(timeout=120)
    assert watch.refused, "the batch ended before it could be observed"
    assert watch.ticked  # the interpreter lock was free while the batch ran
    assert len(rows) == len(docs)
    assert np.array_equal(np.asarray(ak.flatten(rows[:50])), [i for row in expected for i in row])
    assert np.array_equal(np.asarray(ak.num(rows[:50])), [len(row) for row in expected])
    assert tok.encode("free again").tolist() == fresh_ids(name, "free again")


def test_serial_batches_from_two_threads(data, documents):
    # The ids of one thread alone (test_rank_files_give_tiktokens_batch_ids
    # holds them to the reference's).
    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "cl100k_base.tiktoken"))
    expected = [tok.encode(d).tolist() for d in documents]
    results = [None, None]

    def run(i, docs):
        results[i] = tok.encode_batch_list(docs, parallel=False)

    threads = [threading.Thread(target=run, args=(0, documents)), threading.Thread(target=run, args=(1, documents[::-1]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert results[0] == expected and results[1] == expected[::-1]


def fresh_tokenizer(data, cls):
    if cls == "bpe":
        return quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    return quorvex_rs.SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json"))


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("cls", ["bpe", "sentencepiece"])
def test_a_failure_inside_a_batch_leaves_the_tokenizer_usable(hooks, is_internal_panic, data, documents, cls,
                                                              parallel):
    tok = fresh_tokenizer(data, cls)
    docs = [d.encode() for d in documents[:400]]
    expected = tok.encode_batch_list(docs, parallel=parallel)
    failing = docs[:2] + [b"<fail here>"] + docs[2:]
    for _ in range(2):
        with pytest.raises(BaseException) as info:
            hooks.batch_with_failing_document(tok, failing, parallel)
        assert is_internal_panic(info.value)
        assert str(info.value) == "a document encoder failed on purpose"
        assert tok.encode_batch_list(docs, parallel=parallel) == expected
    ids, lengths, _ = hooks.batch_with_failing_document(tok, docs, parallel)
    assert lengths == [len(e) for e in expected] and ids == [i for e in expected for i in e]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("cls", ["bpe", "sentencepiece"])
def test_a_poisoned_state_is_made_again_once_then_serves(hooks, is_internal_panic, data, documents, cls, parallel):
    # Under 256 KiB: one chunk, not shared out, so a parallel batch takes the
    # first worker slot on the calling thread, as the failing one did.
    tok = fresh_tokenizer(data, cls)
    docs = [d.encode() for d in documents[:100]]
    while sum(map(len, docs)) >= 200000:
        docs.pop()
    assert len(docs) > 10
    expected = tok.encode_batch_list(docs, parallel=parallel)
    with pytest.raises(BaseException) as info:
        hooks.batch_with_failing_document(tok, docs[:2] + [b"<fail here>"], parallel)
    assert is_internal_panic(info.value)
    made = []
    for _ in range(3):
        ids, lengths, count = hooks.batch_with_failing_document(tok, docs, parallel)
        assert lengths == [len(e) for e in expected] and ids == [i for e in expected for i in e]
        made.append(count)
    assert made == [1, 0, 0]


@pytest.mark.parametrize("where", ["first", "last", "every"])
def test_a_failure_in_any_chunk_of_a_parallel_batch_is_raised_after_every_chunk_ends(hooks, is_internal_panic, data,
                                                                                      documents, where):
    # Several megabytes: several chunks, one of them encoded on the calling
    # thread; the failing documents sit in the first chunk, the last, or all.
    tok = fresh_tokenizer(data, "bpe")
    docs = [d.encode() for d in documents]
    while sum(map(len, docs)) < 6 << 20:
        docs += docs
    expected = tok.encode_batch_list(docs)
    failing = {"first": [0], "last": [len(docs)], "every": range(0, len(docs) + 1, 200)}[where]
    with_failures = list(docs)
    for at in sorted(failing, reverse=True):
        with_failures.insert(at, b"<fail here>")
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            hooks.batch_with_failing_document(tok, with_failures, True)
        assert is_internal_panic(info.value) and str(info.value) == "a document encoder failed on purpose"
        ids, lengths, _ = hooks.batch_with_failing_document(tok, docs, True)
        assert lengths == [len(e) for e in expected] and ids == [i for e in expected for i in e]


@pytest.mark.parametrize("cls", ["bpe", "sentencepiece"])
def test_batches_reuse_their_pooled_states(hooks, data, documents, cls):
    tok = fresh_tokenizer(data, cls)
    docs = [d.encode() for d in documents[:1000]]
    expected = tok.encode_batch_list(docs, parallel=False)
    flat = [i for e in expected for i in e]
    # The serial state the public method made serves the next serial batch.
    ids, lengths, made = hooks.batch_with_failing_document(tok, docs, False)
    assert (ids, lengths, made) == (flat, [len(e) for e in expected], 0)
    # Several chunks a call, but never more states than worker slots, however
    # many calls.
    made = []
    for _ in range(3):
        ids, lengths, count = hooks.batch_with_failing_document(tok, docs, True)
        assert ids == flat and lengths == [len(e) for e in expected]
        made.append(count)
    assert 1 <= made[0] and sum(made) <= hooks.pool_threads()
