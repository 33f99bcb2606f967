"""PadTruncate and encode_batch_padded: the options object, the rows of a
small vocabulary whose ids are the bytes, agreement with a NumPy model on real
documents, the refusals, and the matrix's memory."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvex_rs
from quorvex_rs import PadTruncate


def test_repr_properties_and_frozenness():
    assert repr(PadTruncate(0)) == ("PadTruncate(pad_id=0, max_length=None, pad_to_max_length=False, truncate=False, "
                                    "pad_left=False, truncate_left=False, prefix=[], suffix=[])")
    positional = PadTruncate(5, 8, True, True, True, True, [1], [2, 3])
    keyword = PadTruncate(pad_id=5, max_length=8, pad_to_max_length=True, truncate=True, pad_left=True,
                          truncate_left=True, prefix=(1,), suffix=[2, 3])
    names = ["pad_id", "max_length", "pad_to_max_length", "truncate", "pad_left", "truncate_left", "prefix", "suffix"]
    assert [getattr(positional, n) for n in names] == [getattr(keyword, n) for n in names] == [
        5, 8, True, True, True, True, [1], [2, 3]]
    assert repr(positional) == repr(keyword) and repr(keyword).endswith("prefix=[1], suffix=[2, 3])")
    assert positional != keyword and positional == positional
    first = positional.prefix
    assert first == positional.prefix and first is not positional.prefix
    first.append(9)
    assert positional.prefix == [1]
    assert PadTruncate(0, max_length=None).max_length is None
    with pytest.raises(AttributeError):
        positional.pad_id = 3
    with pytest.raises(TypeError):
        type("Sub", (PadTruncate,), {})
    docs = {n: getattr(PadTruncate, n).__doc__ for n in names}
    assert docs["pad_id"] is None and docs["suffix"] is None
    assert docs["max_length"] == "Truncation limit and/or fixed pad width, depending on the two flags."
    assert docs["pad_to_max_length"] == "Pad every row to exactly `max_length` instead of the longest row."
    assert docs["truncate"] == "Keep at most `max_length` ids per row, counting prefix and suffix."
    assert docs["pad_left"] == "Put the padding before the tokens instead of after them."
    assert docs["truncate_left"] == "Drop tokens from the start of a row instead of the end."
    assert docs["prefix"] == ("Special-token ids written before / after every row's tokens; they\n"
                              "count toward the truncation budget, like HF post-processors.")
    assert PadTruncate.__text_signature__ == ("(pad_id, max_length=None, pad_to_max_length=False, truncate=False, "
                                              "pad_left=False, truncate_left=False, prefix=..., suffix=...)")
    assert quorvex_rs.__all__.index("PadTruncate") == quorvex_rs.__all__.index("BPETokenizer") - 1


@pytest.mark.parametrize("kwargs, exc, text, note", [
    ({"pad_id": 0, "truncate": 1}, TypeError, "'int' object is not an instance of 'bool'", "truncate"),
    ({"pad_id": -1}, OverflowError, None, "pad_id"),
    ({"pad_id": 2**32}, OverflowError, "out of range integral type conversion attempted", "pad_id"),
    ({"pad_id": 0, "max_length": -1}, OverflowError, None, "max_length"),
    ({"pad_id": 0, "prefix": "ab"}, TypeError, "Can't extract `str` to `Vec`", "prefix"),
    ({"pad_id": 0, "suffix": [1, 2**32]}, OverflowError, "out of range integral type conversion attempted", "suffix"),
    # Only the first bad argument is reported.
    ({"pad_id": 0, "pad_left": 2, "truncate": "x", "prefix": "ab"}, TypeError,
     "'str' object is not an instance of 'bool'", "truncate"),
])
def test_constructor_errors(kwargs, exc, text, note):
    with pytest.raises(exc) as info:
        PadTruncate(**kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]


def rows(tok, docs, **options):
    matrix, lengths = tok.encode_batch_padded(docs, PadTruncate(**options))
    assert matrix.ndim == 2 and matrix.shape[0] == len(docs) and lengths.shape == (len(docs),)
    assert all(n <= matrix.shape[1] for n in lengths.tolist())
    return matrix.tolist(), lengths.tolist()


def test_rows_of_the_examples(byte_tokenizer):
    doc = bytes([10, 11, 12, 13, 14])
    common = dict(pad_id=0, max_length=5, truncate=True, prefix=[1], suffix=[2])
    assert rows(byte_tokenizer, [doc], **common) == ([[1, 10, 11, 12, 2]], [5])
    assert rows(byte_tokenizer, [doc], truncate_left=True, **common) == ([[1, 12, 13, 14, 2]], [5])
    assert rows(byte_tokenizer, [bytes([7, 8, 9, 10]), bytes([5, 6])], pad_id=0, pad_left=True, max_length=6,
                pad_to_max_length=True) == ([[0, 0, 7, 8, 9, 10], [0, 0, 0, 0, 5, 6]], [4, 2])
    assert rows(byte_tokenizer, [bytes([7, 8, 9, 10])], pad_id=0, max_length=6, pad_to_max_length=True) == (
        [[7, 8, 9, 10, 0, 0]], [4])
    # max_length equal to the special count keeps only the frame.
    assert rows(byte_tokenizer, [doc, b""], pad_id=0, max_length=2, truncate=True, prefix=[1], suffix=[2]) == (
        [[1, 2], [1, 2]], [2, 2])
    # truncate_left alone changes nothing; without truncate max_length never cuts.
    assert rows(byte_tokenizer, [doc], pad_id=0, truncate_left=True, max_length=2) == ([list(doc)], [5])
    # All-empty rows: no columns.
    matrix, lengths = byte_tokenizer.encode_batch_padded([b"", b""], PadTruncate(0))
    assert matrix.shape == (2, 0) and lengths.tolist() == [0, 0]
    # pad_id only shows in padding cells.
    docs = [bytes([3, 4, 5]), bytes([6])]
    zero, _ = rows(byte_tokenizer, docs, pad_id=0, prefix=[1])
    seven, _ = rows(byte_tokenizer, docs, pad_id=7, prefix=[1])
    assert zero == [[1, 3, 4, 5], [1, 6, 0, 0]] and seven == [[1, 3, 4, 5], [1, 6, 7, 7]]


def model(ids_per_doc, pad_id, max_length=None, pad_to_max_length=False, truncate=False, pad_left=False,
          truncate_left=False, prefix=(), suffix=()):
    """The padded rows, built in Python from per-document ids."""
    specials = len(prefix) + len(suffix)
    budget = max_length - specials if truncate else None
    bodies = []
    for ids in ids_per_doc:
        kept = ids if budget is None or len(ids) <= budget else (ids[len(ids) - budget:] if truncate_left else ids[:budget])
        bodies.append(list(prefix) + list(kept) + list(suffix))
    width = max_length if pad_to_max_length else max((len(b) for b in bodies), default=0)
    matrix = np.full((len(bodies), width), pad_id, dtype=np.uint32)
    for i, body in enumerate(bodies):
        start = width - len(body) if pad_left else 0
        matrix[i, start:start + len(body)] = body
    return matrix, np.array([len(b) for b in bodies], dtype=np.int64)


# Options, and how many of the documents they pad (None: all). The
# million-wide rows, each far wider than its ids, are few: every row still
# starts its ids far from its start, in a matrix of tens of MB, not of GB.
OPTION_TABLE = [
    (dict(pad_id=0), None),
    (dict(pad_id=3, max_length=64, truncate=True, prefix=[1], suffix=[2]), None),
    (dict(pad_id=3, max_length=64, truncate=True, truncate_left=True, pad_left=True, prefix=[1, 5]), None),
    (dict(pad_id=0, max_length=40, truncate=True, pad_to_max_length=True, suffix=[9]), None),
    (dict(pad_id=7, max_length=1000000, pad_to_max_length=True, pad_left=True), 11),
    (dict(pad_id=0, max_length=2, truncate=True, prefix=[4], suffix=[4]), None),
]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_agrees_with_the_model_on_real_documents(data, name):
    tok = quorvex_rs.load_hf_json(data("hf", name, "tokenizer.json").read_bytes())
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()[:400]]
    docs[5] = ""
    per_doc = [tok.encode(d).tolist() for d in docs]
    for options, count in OPTION_TABLE:
        want_matrix, want_lengths = model(per_doc[:count], **options)
        for parallel in (False, True):
            matrix, lengths = tok.encode_batch_padded(docs[:count], PadTruncate(**options), parallel=parallel)
            assert matrix.dtype == np.uint32 and lengths.dtype == np.int64
            assert matrix.flags.c_contiguous and matrix.base is not None and matrix.base.ndim == 1
            assert np.shares_memory(matrix, matrix.base)
            assert np.array_equal(matrix, want_matrix) and np.array_equal(lengths, want_lengths)
            assert (lengths <= matrix.shape[1]).all()


PADDED_UNDER_TASKSET = textwrap.dedent("""
    import json, sys
    import numpy as np, quorvex_rs
    tok = quorvex_rs.load_hf_json(open(sys.argv[1], "rb").read())
    docs = json.load(sys.stdin)
    options = quorvex_rs.PadTruncate(5, 128, True, True, True, False, [1], [2])
    a = tok.encode_batch_padded(docs, options)
    b = tok.encode_batch_padded(docs, options, parallel=False)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    print("ok")
""")


@pytest.mark.parametrize("cpus", ["first", "all"])
def test_parallel_equals_serial_under_taskset(data, cpus):
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    cores = sorted(os.sched_getaffinity(0))
    chosen = cores[:1] if cpus == "first" else cores
    result = subprocess.run(["taskset", "-c", ",".join(map(str, chosen)), sys.executable, "-c", PADDED_UNDER_TASKSET,
                             str(data("hf", "gpt2", "tokenizer.json"))],
                            input=json.dumps(docs), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]


PADDED_ROW_COUNTS = textwrap.dedent("""
    import sys
    import numpy as np, quorvex_rs
    tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
    options = quorvex_rs.PadTruncate(7, 16, False, True)
    for rows in (1, 5, 13, 31, 33, 50, 99):
        docs = ["word " * (i % 9 + 1) for i in range(rows)]
        a = tok.encode_batch_padded(docs, options)
        b = tok.encode_batch_padded(docs, options, parallel=False)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]), rows
    print("ok")
""")


@pytest.mark.parametrize("threads", ["1", "2", "3"])
def test_every_row_is_written_whatever_the_blocks(data, threads):
    # The parallel fill cuts the rows into blocks, a few per pool thread: row
    # counts that do not divide into them must still have every row written.
    env = dict(os.environ, QUORVEX_NUM_THREADS=threads)
    result = subprocess.run([sys.executable, "-c", PADDED_ROW_COUNTS, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]


@pytest.mark.parametrize("docs, options, text", [
    (["abc"], dict(pad_id=0, truncate=True), "truncate requires max_length"),
    ([], dict(pad_id=0, truncate=True), "truncate requires max_length"),
    (["abc"], dict(pad_id=0, truncate=True, max_length=1, prefix=[1], suffix=[2]),
     "max_length=1 leaves no room for the 2 special tokens added per sequence"),
    (["abc"], dict(pad_id=0, pad_to_max_length=True), "pad_to_max_length requires max_length"),
    (["abc abc abc"], dict(pad_id=0, pad_to_max_length=True, max_length=2),
     "a sequence is 11 ids long but padding to max_length=2 was requested without truncation; "
     "enable truncation or raise max_length"),
    # The checks come in this order.
    (["abc"], dict(pad_id=0, truncate=True, pad_to_max_length=True), "truncate requires max_length"),
])
def test_refused_options(byte_tokenizer, docs, options, text):
    with pytest.raises(ValueError) as info:
        byte_tokenizer.encode_batch_padded(docs, PadTruncate(**options))
    assert str(info.value) == text


def test_empty_batches_and_options_errors(byte_tokenizer):
    matrix, lengths = byte_tokenizer.encode_batch_padded([], PadTruncate(0))
    assert matrix.shape == (0, 0) and lengths.shape == (0,)
    assert byte_tokenizer.encode_batch_padded([], PadTruncate(0, 7, True))[0].shape == (0, 7)
    for options, text in (({}, "'dict' object is not an instance of 'PadTruncate'"),
                          (None, "'None' is not an instance of 'PadTruncate'")):
        with pytest.raises(TypeError) as info:
            byte_tokenizer.encode_batch_padded(42, options)  # the options fail before the inputs are looked at
        assert str(info.value) == text and info.value.__notes__ == ["while processing 'options'"]
    assert quorvex_rs.BPETokenizer.encode_batch_padded.__text_signature__ == "($self, inputs, options, *, parallel=True)"


def test_huge_matrices(byte_tokenizer, is_internal_panic):
    with pytest.raises(MemoryError):
        byte_tokenizer.encode_batch_padded(["a", "b"], PadTruncate(0, 2**45, True, True))
    with pytest.raises(MemoryError):
        byte_tokenizer.encode_batch_padded(["a", "b"], PadTruncate(7, 2**45, True, True), parallel=False)
    # A matrix no allocation can hold is memory that cannot be had too.
    for width in (2**61, 2**62, 2**63, 2**64 - 1):
        for parallel in (True, False):
            with pytest.raises(MemoryError):
                byte_tokenizer.encode_batch_padded(["a", "b"], PadTruncate(0, width, True, True), parallel=parallel)
    assert byte_tokenizer.encode("ab").tolist() == [97, 98]


def test_the_object_is_held_while_the_rows_are_made(data, borrow_watch):
    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()] * 4
    # The counter must advance while the rows are still being made. The first
    # refusal (the batch has the object) starts the count; a later refusal
    # that finds the counter advanced shows that the advance fell inside the
    # batch, which gives the object back only as the call ends. The call's
    # own borrow marks its end: no pause of a guessed length, which a fast
    # batch or a busy machine could outlast.
    counts = []

    def advanced_inside():
        counts.append(watch.ticker.count)
        return counts[-1] > counts[0]

    watch = borrow_watch(lambda: tok.encode_batch_padded(docs, PadTruncate(0), parallel=False),
                         lambda: tok.encode("x"), on_refusal=advanced_inside, poll_pause=0.001)
    watch.poll()
    watch.finish(timeout=300)
    assert watch.refused, "the batch ended before it could be observed"
    assert counts[-1] > counts[0]  # the interpreter lock was free while the rows were made
