import collections
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class BytesPath:
    def __fspath__(self):
        return b"/tmp/x"


class BrokenPath:
    def __fspath__(self):
        raise RuntimeError("no path")


@pytest.mark.parametrize(
    "obj, expected",
    [
        ("héllo", ("text", "héllo".encode(), True)),
        (StrSub("abc"), ("text", b"abc", True)),
        ("", ("text", b"", True)),
        (b"\xff\x00a", ("bytes", b"\xff\x00a", True)),
        (BytesSub(b"xy"), ("bytes", b"xy", True)),
        (bytearray(b"xy"), ("bytes", b"xy", False)),
        (bytearray(), ("bytes", b"", False)),
    ],
)
def test_extract_document_accepts(hooks, obj, expected):
    assert hooks.extract_document(obj) == expected


@pytest.mark.parametrize(
    "obj, hint",
    [
        (5, False),
        (memoryview(b"ab"), False),
        (None, False),
        ([b"a"], False),
        (pathlib.Path("corpus.txt"), True),
        (BytesPath(), False),  # a path protocol yielding bytes is not path-like
        (BrokenPath(), False),
    ],
)
def test_extract_document_refuses(hooks, obj, hint):
    with pytest.raises(TypeError) as info:
        hooks.extract_document(obj)
    expected = f"expected str or bytes, got {type(obj)}" + ("; to encode files, use encode_files" if hint else "")
    assert str(info.value) == expected


# A str with lone surrogates is a text without a UTF-8 form: the encoder's own
# error, with the position of the first surrogate (in characters).
SURROGATE_TEXTS = [("\ud800", 0), ("ab\udc80", 2), ("\u00e9\U0001F600\udfff x\ud800", 2), ("x" * 5000 + "\udbff", 5000)]


def check_encode_error(error, text, position):
    assert type(error) is UnicodeEncodeError
    assert (error.encoding, error.object, error.start, error.end, error.reason) == (
        "utf-8", text, position, position + 1, "surrogates not allowed")


@pytest.mark.parametrize("text, position", SURROGATE_TEXTS)
def test_extract_document_keeps_the_encoders_error(hooks, text, position):
    with pytest.raises(UnicodeEncodeError) as info:
        hooks.extract_document(StrSub(text))
    check_encode_error(info.value, text, position)


@pytest.fixture(scope="module")
def text_takers(data):
    from quorvex_rs import (BPETokenizer, PadTruncate, SentencePieceTokenizer, _SubstringMatcher, _WrapTruncate,
                            load_hf_json, train_bpe)

    bpe = BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    sp = SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json"))
    takers = {}
    for name, tok in (("bpe", bpe), ("sp", sp)):
        # (call with the text, the argument its note names)
        takers[f"{name}.encode"] = (lambda t, tok=tok: tok.encode(t), "input")
        for method in ("encode_batch", "encode_batch_list"):
            for parallel in (True, False):
                takers[f"{name}.{method} parallel={parallel}"] = (
                    lambda t, f=getattr(tok, method), p=parallel: f(["fine", "", t, "after"], parallel=p),
                    "inputs[2]")
        takers[f"{name}.encode_batch of a tuple"] = (lambda t, tok=tok: tok.encode_batch(("fine", t)), "inputs[1]")
        takers[f"{name}.encode_batch_list of a UserList"] = (
            lambda t, tok=tok: tok.encode_batch_list(collections.UserList([t, "fine"])), "inputs[0]")
        takers[f"{name}._encode_batch_list_compat"] = (
            lambda t, tok=tok: tok._encode_batch_list_compat(["fine", t], _WrapTruncate()), "inputs[1]")
        takers[f"{name}.encode_batch_padded"] = (
            lambda t, tok=tok: tok.encode_batch_padded([t], PadTruncate(pad_id=0)), "inputs[0]")
    takers["sp.encode_no_normalize"] = (lambda t: sp.encode_no_normalize(t), "input")
    takers["load_hf_json"] = (lambda t: load_hf_json(t), "data")
    takers["_SubstringMatcher"] = (lambda t: _SubstringMatcher(["a", t]), "patterns")
    takers["_SubstringMatcher.present"] = (lambda t: _SubstringMatcher(["a"]).present(t), "text")
    takers["train_bpe special_tokens"] = (lambda t: train_bpe(b"ab ab", 300, [t]), "special_tokens")
    takers["train_bpe tie_breaking"] = (lambda t: train_bpe(b"ab ab", 300, [], tie_breaking=t), "tie_breaking")
    return takers, bpe, sp


TAKERS = (["bpe.encode", "sp.encode", "sp.encode_no_normalize", "load_hf_json", "_SubstringMatcher",
           "_SubstringMatcher.present", "train_bpe special_tokens", "train_bpe tie_breaking"]
          + [f"{name}.{method} parallel={parallel}" for name in ("bpe", "sp")
             for method in ("encode_batch", "encode_batch_list") for parallel in (True, False)]
          + [f"{name}.{what}" for name in ("bpe", "sp")
             for what in ("encode_batch of a tuple", "encode_batch_list of a UserList", "_encode_batch_list_compat",
                          "encode_batch_padded")])


@pytest.mark.parametrize("text, position", SURROGATE_TEXTS[1:3])
@pytest.mark.parametrize("taker", TAKERS)
def test_a_str_without_utf8_form_raises_unicode_encode_error(text_takers, taker, text, position):
    takers, bpe, sp = text_takers
    call, param = takers[taker]
    with pytest.raises(UnicodeEncodeError) as info:
        call(text)
    check_encode_error(info.value, text, position)
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{param}'"]
    # Nothing stays borrowed: both objects encode again.
    assert bpe.encode("still works").tolist() == [24219, 2499]
    assert len(sp.encode("still works")) > 0


@pytest.mark.parametrize(
    "data, message",
    [
        (b"ok", None),
        (b"", None),
        ("żółw ✓ 😀".encode(), None),
        (b"a\xffb", "invalid utf-8 sequence of 1 bytes from index 1"),
        (b"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
        (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"x\xf0\x90\x80A", "invalid utf-8 sequence of 3 bytes from index 1"),
        (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    ],
)
def test_validate_utf8_document_cases(hooks, data, message):
    if message is None:
        assert hooks.validate_utf8_document(data) is None
    else:
        with pytest.raises(ValueError) as info:
            hooks.validate_utf8_document(data)
        assert info.value.args == ("invalid UTF-8 in document: " + message,)


def python_fault(data):
    try:
        data.decode("utf-8")
        return None
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return (e.start, None)
        return (e.start, e.end - e.start)


def test_utf8_faults_agree_with_python_decoder(hooks):
    rng = random.Random(1234)
    pieces = [b"a", b" ", "é".encode(), "€".encode(), "😀".encode(), b"\x80", b"\xbf", b"\xc0", b"\xc2",
              b"\xe0", b"\xe0\xa0", b"\xed\xa0", b"\xf0", b"\xf0\x90", b"\xf0\x90\x80", b"\xf4\x90",
              b"\xf5", b"\xff"]
    cases = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 12))) for _ in range(3000)]
    cases += [b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 10))) for _ in range(3000)]
    # Long valid prefixes exercise the vectorised validator's blocks.
    cases += [b"x" * rng.randrange(0, 200) + c for c in cases[:500]]
    for data in cases:
        expected = python_fault(data)
        assert hooks.utf8_fault(data) == expected, data
        if expected is None:
            hooks.validate_utf8_document(data)
        else:
            with pytest.raises(ValueError) as info:
                hooks.validate_utf8_document(data)
            start, length = expected
            detail = (f"incomplete utf-8 byte sequence from index {start}" if length is None
                      else f"invalid utf-8 sequence of {length} bytes from index {start}")
            assert info.value.args == ("invalid UTF-8 in document: " + detail,)


# Every use of the UTF-8 validator in one child process: the document check of
# the hooks, loading a tokenizer.json (which validates the file), an NFC
# normalizer (which only runs on valid UTF-8; gpt2's file with one added), and
# the document check of SentencePieceTokenizer.encode on bytes.
VALIDATOR_PROBE = r"""
import json, sys
import _quorvex_testhooks as hooks
from quorvex_rs import SentencePieceTokenizer, load_hf_json

gpt2_path, llama2_path = sys.argv[1:]
out = {"validator": hooks.utf8_validator(), "checks": []}
for data in [b"ok", "żółw ✓ 😀".encode(), b"a\xffb", b"ab\xe2\x82", b"x" * 100 + b"\xed\xa0\x80"]:
    try:
        out["checks"].append(hooks.validate_utf8_document(data))
    except ValueError as e:
        out["checks"].append(str(e))
with open(gpt2_path, "rb") as f:
    gpt2 = json.loads(f.read())
gpt2["normalizer"] = {"type": "NFC"}
nfc = load_hf_json(json.dumps(gpt2).encode())
out["nfc"] = [nfc.encode("cafe\u0301 e\u0301").tolist(), nfc.encode("caf\u00e9 \u00e9").tolist()]
llama2 = SentencePieceTokenizer.from_hf(llama2_path)
out["sp"] = llama2.encode("żółw ✓ 😀".encode()).tolist()
try:
    llama2.encode(b"a\xffb")
except ValueError as e:
    out["sp_invalid"] = str(e)
print(json.dumps(out))
"""


def run_validator_probe(data, forced):
    env = dict(os.environ)
    env.pop("SIMDJSON_FORCE_IMPLEMENTATION", None)
    if forced is not None:
        env["SIMDJSON_FORCE_IMPLEMENTATION"] = forced
    args = [str(data("hf", "gpt2", "tokenizer.json")), str(data("hf", "llama2", "tokenizer.json"))]
    result = subprocess.run([sys.executable, "-c", VALIDATOR_PROBE, *args], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_forced_validator_names(data):
    default = run_validator_probe(data, None)
    assert default["checks"] == [
        None, None,
        "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1",
        "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2",
        "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 100",
    ]
    assert default["sp_invalid"] == "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1"
    # NFC composes "e" + U+0301: the same ids as the precomposed text.
    decomposed, precomposed = default["nfc"]
    assert decomposed == precomposed
    # A name simdjson does not know, an empty one, or the name of its stand-in
    # that calls everything invalid leaves the best validator in place; a name
    # it knows and this processor runs is honoured.
    for forced in ("bogus", "", "unsupported"):
        assert run_validator_probe(data, forced) == default, forced
    fallback = run_validator_probe(data, "fallback")
    assert fallback["validator"] == "fallback"
    assert {**fallback, "validator": default["validator"]} == default
