"""The file-source classes: construction, the shared repr, argument errors,
the class rules (FileSource not constructible but subclassable), the
diagnostic text of a format, and the `source` argument of the file methods as
extract_file_source and downcast_file_source read it."""
import os
import pathlib

import pytest

import quorvex_rs
from quorvex_rs import FileSource, JsonlFileSource, TextFileSource

ENDOFTEXT_BYTES = "60, 124, 101, 110, 100, 111, 102, 116, 101, 120, 116, 124, 62"


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: TextFileSource(["a.txt", "b.txt"]), "TextFileSource(paths=[2 files])"),
        (lambda: TextFileSource(paths=["a.txt"], separator=b""), 'TextFileSource(paths=[1 files], separator="")'),
        (lambda: TextFileSource(("a", "b"), [10]), 'TextFileSource(paths=[2 files], separator="\\n")'),
        (lambda: TextFileSource(["a"], b"\xff\xfe"), 'TextFileSource(paths=[1 files], separator="\ufffd\ufffd")'),
        (lambda: TextFileSource(["a"], bytearray(b'q"\\\t\0')), 'TextFileSource(paths=[1 files], separator="q\\"\\\\\\t\\0")'),
        (lambda: TextFileSource([pathlib.Path("a")], b"<|endoftext|>"),
         'TextFileSource(paths=[1 files], separator="<|endoftext|>")'),
        (lambda: TextFileSource([], None), "TextFileSource(paths=[0 files])"),
        (lambda: JsonlFileSource([], field=""), 'JsonlFileSource(paths=[0 files], field="")'),
        (lambda: JsonlFileSource(["a.jsonl"]), 'JsonlFileSource(paths=[1 files], field="text")'),
        (lambda: JsonlFileSource(["a"], "t\u0301'x\x01"), "JsonlFileSource(paths=[1 files], field=\"t\\u{301}'x\\u{1}\")"),
    ],
)
def test_repr(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda: TextFileSource("a.txt"), TypeError, "paths"),
        (lambda: TextFileSource(42), TypeError, "paths"),
        (lambda: TextFileSource([b"a.txt"]), TypeError, "paths"),
        (lambda: TextFileSource([3]), TypeError, "paths"),
        (lambda: TextFileSource(["a"], "\n"), TypeError, "separator"),
        (lambda: TextFileSource(["a"], 10), TypeError, "separator"),
        (lambda: TextFileSource(["a"], [1, "x"]), TypeError, "separator"),
        (lambda: TextFileSource(["a"], [256]), OverflowError, "separator"),
        (lambda: TextFileSource(["a"], [-1]), OverflowError, "separator"),
        (lambda: JsonlFileSource(["a"], field=b"text"), TypeError, "field"),
        (lambda: JsonlFileSource(["a"], field=None), TypeError, "field"),
        (lambda: JsonlFileSource(["a"], field="\ud800"), UnicodeEncodeError, "field"),
    ],
)
def test_argument_errors_name_the_parameter(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [f"while processing '{param}'"])


def test_argument_messages():
    cases = [
        (lambda: TextFileSource("a.txt"), "Can't extract `str` to `Vec`"),
        (lambda: TextFileSource(42), "'int' object is not an instance of 'Sequence'"),
        (lambda: TextFileSource([b"a"]), "'bytes' object is not an instance of 'str'"),
        (lambda: JsonlFileSource(["a"], field=3), "'int' object is not an instance of 'str'"),
        (lambda: JsonlFileSource(), "JsonlFileSource.__new__() missing 1 required positional argument: 'paths'"),
        (lambda: TextFileSource([], sep=b"x"), "TextFileSource.__new__() got an unexpected keyword argument 'sep'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.args == (message,)


def test_class_rules():
    with pytest.raises(TypeError):
        FileSource()
    assert issubclass(TextFileSource, FileSource) and issubclass(JsonlFileSource, FileSource)
    assert TextFileSource.__base__ is FileSource and FileSource.__base__ is object

    class Custom(FileSource):
        pass

    with pytest.raises(TypeError):
        Custom()
    for cls in (TextFileSource, JsonlFileSource):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for cls in (FileSource, TextFileSource, JsonlFileSource):
        assert cls.__module__ == "builtins"
        # No per-instance dict: attributes cannot be added.
    with pytest.raises(AttributeError):
        TextFileSource([]).extra = 1


def test_docstrings_and_signatures():
    assert FileSource.__doc__ == (
        "Base class for file sources. Not directly constructible from Python —\n"
        "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
        "format and its parameters. Compression (.gz/.zst) is always detected\n"
        "from the file extension, independent of the source type."
    )
    assert TextFileSource.__text_signature__ == "(paths, separator=None)"
    assert TextFileSource.__doc__ == (
        "Plain-text files. With `separator`, documents are the pieces between\n"
        "separator occurrences (the separator itself belongs to no document);\n"
        "without one, each file is a single document."
    )
    assert JsonlFileSource.__text_signature__ == '(paths, field="text")'
    assert JsonlFileSource.__doc__ == "JSON Lines files: one document per line, text taken from `field`."
    # The repr is FileSource's, inherited.
    assert "__repr__" in vars(FileSource) and "__repr__" not in vars(TextFileSource)


def test_start_up_order():
    names = quorvex_rs.__all__
    assert names.index("SpecialTokenFound") < names.index("FileSource") < names.index("TextFileSource")
    assert names.index("TextFileSource") + 1 == names.index("JsonlFileSource")
    assert names.index("JsonlFileSource") < names.index("PretokenizerIter")


# ---- the `source` argument ------------------------------------------------------------


@pytest.fixture(scope="module")
def own_types(hooks):
    """The test module's own copies of the classes, which its extract_file_source recognises."""
    return hooks.input_file_source_types()


def test_sources_keep_format_and_paths(hooks, own_types):
    _, text_cls, jsonl_cls = own_types
    odd = os.fsdecode(b"odd\xff.txt")
    cases = [
        (text_cls(["a.txt", pathlib.Path("b.jsonl")]), "Text { separator: None }", [b"a.txt", b"b.jsonl"]),
        (text_cls(["x"], b"<|endoftext|>"), f"Text {{ separator: Some([{ENDOFTEXT_BYTES}]) }}", [b"x"]),
        (text_cls(["x"], b""), "Text { separator: Some([]) }", [b"x"]),
        (text_cls([odd, "a\0b"], [10, 0]), "Text { separator: Some([10, 0]) }", [b"odd\xff.txt", b"a\0b"]),
        (jsonl_cls(["x.txt"]), 'Jsonl { field: "text" }', [b"x.txt"]),
        (jsonl_cls([], field='q"\n'), 'Jsonl { field: "q\\"\\n" }', []),
    ]
    for source, format_text, paths in cases:
        assert hooks.input_extract_file_source(source) == (format_text, paths)
        assert hooks.input_downcast_file_source(source) == (format_text, paths)
        # The object goes on being usable after its copy was taken.
        repr(source)


@pytest.mark.parametrize(
    "source, expected",
    [
        ("corpus.jsonl", ('Jsonl { field: "text" }', [b"corpus.jsonl"])),
        (pathlib.Path("d/c.jsonl.gz"), ('Jsonl { field: "text" }', [b"d/c.jsonl.gz"])),
        ("c.jsonl.zst", ('Jsonl { field: "text" }', [b"c.jsonl.zst"])),
        ("c.JSONL", ("Text { separator: None }", [b"c.JSONL"])),
        (["a.jsonl", "b.jsonl.gz"], ('Jsonl { field: "text" }', [b"a.jsonl", b"b.jsonl.gz"])),
        (("b.txt", "a.JSONL", "c.gz"), ("Text { separator: None }", [b"b.txt", b"a.JSONL", b"c.gz"])),
        ([], ("Text { separator: None }", [])),
        ([pathlib.Path("p.jsonl")], ('Jsonl { field: "text" }', [b"p.jsonl"])),
    ],
)
def test_paths_as_source(hooks, source, expected):
    assert hooks.input_extract_file_source(source) == expected


@pytest.mark.parametrize("source", [b"a.txt", 42, None, [b"a.txt"], ["a", 1], {"a.txt": 1}])
def test_refused_sources(hooks, source):
    with pytest.raises(TypeError) as info:
        hooks.input_extract_file_source(source)
    assert str(info.value) == (
        f"expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got {type(source)}"
    )


def test_downcast_refuses_other_objects(hooks):
    # quorvex_rs's own classes are other classes than the test module's copies.
    for obj in (None, "a.txt", ["a"], TextFileSource(["a"]), object()):
        assert hooks.input_downcast_file_source(obj) is None
