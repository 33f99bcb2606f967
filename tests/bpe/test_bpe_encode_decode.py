"""BPETokenizer.encode and decode against tiktoken on the same ranks and pattern
(the whole corpus files: test_encode.py, through both entry points)."""
import json
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorvex_rs import BPETokenizer


@pytest.fixture(scope="module", params=["r50k_base", "cl100k_base", "o200k_base"])
def rank_tokenizer(request, data):
    """(name, ours) for one rank file."""
    return request.param, BPETokenizer.from_tiktoken(data("tokenizers", f"{request.param}.tiktoken"))


@pytest.fixture(scope="module")
def pair(rank_tokenizer, data, oracle):
    """(ours, tiktoken) for one rank file, both with the r50k split pattern."""
    tiktoken = oracle("tiktoken")
    load_tiktoken_bpe = oracle("tiktoken.load").load_tiktoken_bpe
    name, ours = rank_tokenizer
    path = data("tokenizers", f"{name}.tiktoken")
    encodings = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]
    pattern = encodings["r50k_base"]["pat_str"]
    ranks = load_tiktoken_bpe(str(path))
    reference = tiktoken.Encoding(f"{name}_r50k", pat_str=pattern, mergeable_ranks=ranks,
                                  special_tokens={"<|endoftext|>": len(ranks)})
    return ours, reference


def test_jsonl_documents_match_tiktoken(pair, data):
    ours, reference = pair
    lines = data("corpus", "mixed.jsonl").read_text(encoding="utf-8").splitlines()
    for line in lines[:: max(1, len(lines) // 400)]:
        doc = json.loads(line)["text"]
        assert ours.encode(doc).tolist() == reference.encode(doc, allowed_special="all")


def test_random_text_with_special_tokens(pair):
    ours, reference = pair
    rng = random.Random(11)
    pieces = ["hello", " world", "<|endoftext|>", "<|endof", "text|>", "  ", "\n\n", "'s", "123", "é", "中文",
              "😀", "\u0301", " \t ", "x" * 40, "don't", "<|endoftext|><|endoftext|>"]
    for _ in range(500):
        doc = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 30)))
        assert ours.encode(doc).tolist() == reference.encode(doc, allowed_special="all"), doc


def test_any_bytes_round_trip(rank_tokenizer):
    _, ours = rank_tokenizer
    rng = random.Random(3)
    for _ in range(300):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 200)))
        assert ours.decode(ours.encode(data)) == data
    assert ours.decode(ours.encode(bytearray(b"abc"))) == b"abc"


def test_end_of_text_cases(rank_tokenizer):
    _, ours = rank_tokenizer
    n = ours.vocab_size - 1
    assert ours.encode("<|endoftext|>").tolist() == [n]
    assert ours.encode("a<|endoftext|>b").tolist() == [*ours.encode("a").tolist(), n, *ours.encode("b").tolist()]
    assert ours.encode("<|endoftext|><|endoftext|>").tolist() == [n, n]
    assert ours.encode("").tolist() == []
    assert ours.encode(b"").dtype == np.uint32


def test_encode_result_owns_its_memory(rank_tokenizer):
    _, ours = rank_tokenizer
    ids = ours.encode("some text to encode")
    assert ids.flags.writeable and ids.flags.c_contiguous and ids.base is not None
    ids[0] = 0  # our own memory, not the tokenizer's


@pytest.mark.parametrize("name", ["en.txt", "ru.txt", "zh.txt", "code.txt", "emoji.txt"])
def test_short_documents_of_every_length(pair, data, name):
    # One call per short document, as a loop over lines makes them: every
    # length from 0 to 300 characters, each document cut anywhere in the text.
    ours, reference = pair
    text = data("corpus", name).read_text(encoding="utf-8")
    rng = random.Random(name)
    for length in range(301):
        at = rng.randrange(len(text) - length)
        doc = text[at:at + length]
        assert ours.encode(doc).tolist() == reference.encode_ordinary(doc), (length, doc)


def test_encode_arguments(rank_tokenizer):
    _, ours = rank_tokenizer
    assert ours.encode(input="a b").tolist() == ours.encode("a b").tolist()
    with pytest.raises(TypeError) as info:
        ours.encode(5)
    assert str(info.value) == "expected str or bytes, got <class 'int'>"
    with pytest.raises(TypeError) as info:
        ours.encode()
    assert str(info.value) == "BPETokenizer.encode() missing 1 required positional argument: 'input'"


def test_decode_inputs(r50k):
    ids = r50k.encode("Hello world, hello tokens")
    expected = b"Hello world, hello tokens"
    assert r50k.decode(ids) == expected
    assert r50k.decode(ids.tolist()) == expected
    assert r50k.decode(tuple(ids.tolist())) == expected
    for dtype in (np.int32, np.int64, np.uint64):
        assert r50k.decode(ids.astype(dtype)) == expected
    doubled = np.repeat(ids, 2)[::2]  # a strided view
    assert not doubled.flags.c_contiguous
    assert r50k.decode(doubled) == expected
    assert r50k.decode(ids.astype(">u4")) == expected  # another byte order: read as a sequence
    assert r50k.decode([]) == b""
    assert r50k.decode(np.array([], dtype=np.uint32)) == b""


@pytest.mark.parametrize(
    "tokens, exc, message",
    [
        (np.array([1, -1], dtype=np.int64), OverflowError, "token id -1 does not fit in uint32"),
        (np.array([-5], dtype=np.int32), OverflowError, "token id -5 does not fit in uint32"),
        (np.array([4294967296], dtype=np.uint64), OverflowError, "token id 4294967296 does not fit in uint32"),
        ([4294967296], OverflowError, "out of range integral type conversion attempted"),
        ([2**64 - 1], OverflowError, "out of range integral type conversion attempted"),
        ("abc", TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ],
)
def test_decode_errors(r50k, tokens, exc, message):
    with pytest.raises(exc) as info:
        r50k.decode(tokens)
    assert str(info.value) == message


def test_decode_interpreter_errors(r50k):
    with pytest.raises(OverflowError):
        r50k.decode([-1])
    with pytest.raises(OverflowError):
        r50k.decode([2**64])
    with pytest.raises(TypeError):
        r50k.decode([1.0])
    with pytest.raises(TypeError):
        r50k.decode(np.array([1.0, 2.0]))


def test_decode_past_the_vocabulary_is_an_internal_failure(r50k, is_internal_panic):
    with pytest.raises(BaseException) as info:
        r50k.decode([r50k.vocab_size])
    assert is_internal_panic(info.value)
    assert str(r50k.vocab_size) in info.value.args[0]
    assert r50k.decode([0]) == b"!"  # still usable


def test_decode_index_that_encodes_is_refused(r50k):
    class X:
        def __index__(self):
            r50k.encode("a")
            return 0

    with pytest.raises(RuntimeError) as info:
        r50k.decode([X()])
    assert info.value.args == ("Already borrowed",)
    assert r50k.decode([0]) == b"!"


def test_decode_sequence_with_a_hostile_length(r50k):
    class Lying:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 3:
                return i
            raise IndexError

    assert r50k.decode(Lying()) == r50k.decode([0, 1, 2])


def test_daemon_threads_failing_checks_at_exit(data):
    # Daemon threads that keep failing internal checks while the interpreter
    # exits must not bring the process down.
    path = data("tokenizers", "r50k_base.tiktoken")
    code = textwrap.dedent(f"""
        import threading, time
        from quorvex_rs import BPETokenizer
        t = BPETokenizer.from_tiktoken({str(path)!r})
        def loop():
            while True:
                try:
                    t.decode([10**6])
                except BaseException:
                    pass
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
    """)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)
        assert result.returncode == 0, result.stderr.decode(errors="replace")[-2000:]


def test_classes_are_immutable():
    with pytest.raises(TypeError):
        BPETokenizer.encode = None
