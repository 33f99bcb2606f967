"""The Python view of the r50k pretokenizer: `pretokenizer` and `PretokenizerIter`."""
import inspect
import random
import sys

import pytest

import quorvex_rs
from quorvex_rs import pretokenizer


def test_registered_in_start_up_order():
    names = quorvex_rs.__all__
    assert names.index("PretokenizerIter") < names.index("pretokenizer")
    assert names[0] == "SpecialTokenFound"
    assert quorvex_rs.PretokenizerIter.__module__ == "builtins"
    assert pretokenizer.__module__ == "quorvex_rs"
    assert str(inspect.signature(pretokenizer)) == "(text)"
    assert pretokenizer.__doc__.startswith("An iterator (PretokenizerIter) over the r50k pretokens")


@pytest.mark.parametrize(
    "text, pieces",
    [
        (b"", []),
        (b"Hello world", [b"Hello", b" world"]),
        (b"it's", [b"it", b"'s"]),
        (b"I'll  go\n\n 42x", [b"I", b"'ll", b" ", b" go", b"\n\n", b" 42", b"x"]),
        (b" \x80\xa0a", [b" ", b"\x80\xa0", b"a"]),
        (b"\t\xc2\x85\x80\xa0a", [b"\t\xc2\x85", b"\x80\xa0", b"a"]),
    ],
)
def test_pieces(text, pieces):
    assert list(pretokenizer(text)) == pieces


def test_iteration_protocol():
    it = pretokenizer(b"ab cd")
    assert iter(it) is it
    assert next(it) == b"ab"
    assert next(it) == b" cd"
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(pretokenizer(b"")) == []


def test_rejoins_any_bytes():
    rng = random.Random(7)
    for _ in range(300):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 300)))
        pieces = list(pretokenizer(data))
        assert all(pieces)
        assert b"".join(pieces) == data


class BytesSub(bytes):
    pass


def test_arguments():
    assert list(pretokenizer(text=b"a b")) == [b"a", b" b"]
    assert list(pretokenizer(BytesSub(b"x"))) == [b"x"]
    cases = [
        ((), {}, TypeError, "pretokenizer() missing 1 required positional argument: 'text'"),
        ((b"a", b"b"), {}, TypeError, "pretokenizer() takes 1 positional arguments but 2 were given"),
        ((), {"data": b"a"}, TypeError, "pretokenizer() got an unexpected keyword argument 'data'"),
        ((5,), {}, TypeError, "'int' object is not an instance of 'bytes'"),
        (("abc",), {}, TypeError, "'str' object is not an instance of 'bytes'"),
        ((bytearray(b"abc"),), {}, TypeError, "'bytearray' object is not an instance of 'bytes'"),
        ((memoryview(b"abc"),), {}, TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ]
    for args, kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            pretokenizer(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        pretokenizer(5)
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == ["while processing 'text'"]


def test_class_refuses_construction_and_subclassing():
    with pytest.raises(TypeError):
        quorvex_rs.PretokenizerIter()
    with pytest.raises(TypeError):
        type("Sub", (quorvex_rs.PretokenizerIter,), {})


def test_iterator_keeps_its_bytes_alive():
    it = pretokenizer(bytes(b"keep me alive"))
    assert b"".join(it) == b"keep me alive"
