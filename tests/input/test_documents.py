"""The documents of loaded bytes: separator pieces against bytes.split, JSON
Lines against json.loads on the shared corpus, the bad lines of JSON Lines
with their offsets and reasons, and windows against a scan of the whole file
written here: for every format the documents of a file's windows, in order,
are those of the whole file."""
import gzip
import json
import random

import pytest


def split_reference(data, sep):
    return [piece for piece in data.split(sep) if piece]


@pytest.mark.parametrize(
    "data, sep, expected",
    [
        (b"a<|endoftext|><|endoftext|>b<|endoftext|>", b"<|endoftext|>", [b"a", b"b"]),
        (b"SEPaSEP", b"SEP", [b"a"]),
        (b"SEPSEPSEP", b"SEP", []),
        (b"xaaay", b"aa", [b"x", b"ay"]),
        (b"aaa", b"aa", [b"a"]),
        (b"aab", b"ab", [b"a"]),
        (b"no separator here", b"<|endoftext|>", [b"no separator here"]),
        (b"", b"x", []),
        (b"whole", b"", [b"whole"]),
        (b"", b"", []),
        (b"a\n\n\nb", b"\n\n", [b"a", b"\nb"]),
    ],
)
def test_splitter_cases(hooks, data, sep, expected):
    assert hooks.input_split(data, sep) == expected


def random_text(rng, pieces, n):
    return b"".join(rng.choice(pieces) for _ in range(n))


def test_splitter_matches_bytes_split(hooks):
    rng = random.Random(5)
    pieces = [b"a", b"b", b"\n", b"\n\n", b"aa", b"<|endoftext|>", b"<|end", b"xyz"]
    for sep in [b"\n\n", b"<|endoftext|>", b"aa", b"\n", b"aba"]:
        for _ in range(150):
            data = random_text(rng, pieces, rng.randrange(0, 120))
            assert hooks.input_split(data, sep) == split_reference(data, sep)
            start = rng.randrange(0, len(data) + 1)
            end = rng.randrange(start, len(data) + 1)
            assert hooks.input_split(data, sep, start, end) == split_reference(data[start:end], sep)


def jsonl_reference(data, field="text"):
    lines = data.split(b"\n")
    return [json.loads(line)[field].encode() for line in lines if line.strip(b" \t\r")]


def test_jsonl_matches_json_loads(hooks, data):
    for name in ["mixed.jsonl", "mixed.ascii.jsonl"]:
        contents = data("corpus", name).read_bytes()
        docs, bad = hooks.input_jsonl(contents, "text")
        assert bad is None
        assert docs == jsonl_reference(contents)
    # CRLF line ends and blank lines of every kind.
    contents = data("corpus", "mixed.ascii.jsonl").read_bytes()
    lines = contents.split(b"\n")
    crlf = b"\r\n".join(line + (b"\r\n \t\r" if i % 7 == 0 else b"") for i, line in enumerate(lines))
    crlf = b"\r\n\n" + crlf + b"\n\r\n\t"
    docs, bad = hooks.input_jsonl(crlf, "text")
    assert bad is None
    assert docs == jsonl_reference(crlf) == jsonl_reference(contents)


LINES = [
    # (line, the document, or None with the reason of a bad line)
    (b'{"text": "a"}', b"a", None),
    (b'  {"text":"b\\nc"}  \r', b"b\nc", None),
    (b'{"text": ""}', b"", None),
    (b'{"id": 3, "meta": {"a": [1, {"b": null}], "text": "inner"}, "text": "outer"}', b"outer", None),
    (b'{"text": "first", "text": "second"}', b"second", None),
    (b'{"t\\u0065xt": "escaped key"}', b"escaped key", None),
    (b'{"text\\u0000": "no", "text": "yes"}', b"yes", None),
    (b'{"\\ud800": 1, "a": "\\udc00", "text": "lone surrogates elsewhere"}', b"lone surrogates elsewhere", None),
    (b'{"text": "\\ud83d\\ude00 \\u00e9"}', "\U0001F600 \u00e9".encode(), None),
    # The whole line is one object: whitespace may follow it, nothing else.
    (b'{"text": "x", "after": [1, {"b": "}"}]} \t\r', b"x", None),
    (b'{"text": "x", garbage', None, "invalid JSON"),
    (b'{"text": "x"} trailing', None, "invalid JSON"),
    (b'{"text": "a"}{"text": "b"}', None, "invalid JSON"),
    (b'{"text": "a"}\r{"text": "b"}', None, "invalid JSON"),
    (b'{"text": "x"},', None, "invalid JSON"),
    (b'{"text": 5} x', None, "invalid JSON"),
    (b'{"a": 1} {"text": "b"}', None, "invalid JSON"),
    (b'{"text": "x", "after": "\xff"}', None, "invalid UTF-8"),
    (b'{"other": "x"}', None, 'missing field "text"'),
    (b"{}", None, 'missing field "text"'),
    (b'{"text": 5}', None, 'field "text" is not a string'),
    (b'{"text": null}', None, 'field "text" is not a string'),
    (b'{"text": ["a"]}', None, 'field "text" is not a string'),
    (b"[1]", None, "not a JSON object"),
    (b"5", None, "not a JSON object"),
    (b'"text"', None, "not a JSON object"),
    (b"[1", None, "invalid JSON"),
    (b'{"text": tru}', None, "invalid JSON"),
    (b'{"text" "a"}', None, "invalid JSON"),
    (b"{bad}", None, "invalid JSON"),
    (b'{"a": 1,}', None, "invalid JSON"),
    (b'{"text": "unterminated', None, "invalid JSON"),
    (b"\x0c", None, "invalid JSON"),
    (b'\xef\xbb\xbf{"text": "bom"}', None, "invalid JSON"),
    (b'{"text": "\\ud800"}', None, "invalid UTF-8"),
    (b'{"text": "\\udc00\\ud800"}', None, "invalid UTF-8"),
    (b'{"text": "a\xffb"}', None, "invalid UTF-8"),
    (b'{"a": "\xff", "text": "x"}', None, "invalid UTF-8"),
    (b'{"a\xc3": 1, "text": "x"}', None, "invalid UTF-8"),
    (b"{\xff}", None, "invalid UTF-8"),
    (b'{"other": "\xe2\x82"}', None, "invalid UTF-8"),
]


@pytest.mark.parametrize("line, document, reason", LINES)
def test_jsonl_lines(hooks, line, document, reason):
    good = b'{"text": "good"}'
    data = good + b"\n\r\n" + line + b"\n" + good
    docs, bad = hooks.input_jsonl(data, "text")
    if reason is None:
        assert docs == [b"good", document, b"good"] and bad is None
    else:
        # The line is reported where it starts; nothing after it is read.
        assert docs == [b"good"]
        assert bad == (len(good) + 3, 3, reason)


def test_jsonl_cases(hooks):
    data = b'{"text": "a"}\n\n{"text": "b\\nc"}'
    assert hooks.input_jsonl(data, "text") == ([b"a", b"b\nc"], None)
    assert hooks.input_jsonl(b"", "text") == ([], None)
    assert hooks.input_jsonl(b"\n \n\t\r\n", "text") == ([], None)
    assert hooks.input_jsonl(b'{"q\\"": "x"}\n', 'q"') == ([b"x"], None)
    assert hooks.input_jsonl(b'{"a": 1}', 'q"') == ([], (0, 1, 'missing field "q\\""'))
    # Lines that end in a carriage return alone are one line: refused at line 1.
    assert hooks.input_jsonl(b'{"text": "a"}\r{"text": "b"}\r', "text") == ([], (0, 1, "invalid JSON"))
    # A BOM before line 1 is a bad line 1.
    assert hooks.input_jsonl(b'\xef\xbb\xbf{"text": "a"}\n{"text": "b"}', "text") == ([], (0, 1, "invalid JSON"))
    # Earlier values are skipped without recursion, however deep.
    deep = b'{"a": ' + b"[" * 200_000 + b"]" * 200_000 + b', "text": "after"}'
    assert hooks.input_jsonl(deep, "text") == ([b"after"], None)
    # A range of the data: offsets and line numbers count from the data's start.
    data = b'{"text": "1"}\n{"text": "2"}\n{"text": 3}\n'
    assert hooks.input_jsonl(data, "text", 14) == ([b"2"], (28, 3, 'field "text" is not a string'))


def test_bad_line_error_names_path_and_line(hooks, tmp_path):
    lines = [b'{"text": "a"}', b"", b'{"text": "b"}', b'{"no": "text"}', b'{"text": "c"}']
    plain = tmp_path / "bad.jsonl"
    plain.write_bytes(b"\n".join(lines))
    packed = tmp_path / "bad.jsonl.gz"
    packed.write_bytes(gzip.compress(b"\n".join(lines)))
    for path in (plain, packed):
        with pytest.raises(ValueError) as info:
            hooks.input_jsonl_file(str(path), "text")
        assert info.value.args == (f'{path}: line 4: missing field "text"',)
    good = tmp_path / "good.jsonl"
    good.write_bytes(b"\n".join(lines[:3]))
    assert hooks.input_jsonl_file(str(good), "text") == [b"a", b"b"]


# ---- windows ---------------------------------------------------------------------------


def taken_occurrences(data, sep):
    """The occurrences a left-to-right scan of the whole data takes."""
    out, i = [], 0
    while (m := data.find(sep, i)) >= 0:
        out.append(m)
        i = m + len(sep)
    return out


def reference_windows(data, t, sep=None, jsonl=False):
    if not jsonl and not sep:
        return [(0, len(data))]
    taken = taken_occurrences(data, sep) if not jsonl else None
    out, start = [], 0
    while start < len(data):
        mark = start + t
        if jsonl:
            p = data.find(b"\n", mark) if mark < len(data) else -1
            if p < 0:
                out.append((start, len(data)))
                break
            out.append((start, p + 1))
            start = p + 1
        else:
            m = next((o for o in taken if o >= mark), None) if mark < len(data) else None
            if m is None:
                out.append((start, len(data)))
                break
            out.append((start, m))
            start = m + len(sep)
    return out or [(0, 0)]


def window_documents(hooks, data, windows, sep=None, field=None):
    docs = []
    for start, end in windows:
        if field is not None:
            got, bad = hooks.input_jsonl(data, field, start, end)
            assert bad is None
            docs += got
        elif sep:
            docs += hooks.input_split(data, sep, start, end)
        else:
            docs.append(data[start:end])
    return docs


def windows_of(hooks, data, t, sep=None, field=None):
    return [(s, e) for _, s, e in hooks.input_windows([data], t, sep, field)]


def test_windows_of_separated_text(hooks):
    rng = random.Random(9)
    pieces = [b"a", b"b", b"\n", b"\n\n", b"\n\n\n", b"aa", b"aba", b"<|endoftext|>", b"xyz"]
    for sep in [b"\n\n", b"<|endoftext|>", b"aa", b"aba", b"\n"]:
        for _ in range(120):
            data = random_text(rng, pieces, rng.randrange(0, 300))
            whole = split_reference(data, sep)
            for t in {1, rng.randrange(1, 40), rng.randrange(1, 400)}:
                windows = windows_of(hooks, data, t, sep)
                assert windows == reference_windows(data, t, sep)
                assert window_documents(hooks, data, windows, sep) == whole


def test_windows_inside_runs_of_a_self_overlapping_separator(hooks):
    # Marks that fall inside a long run of line feeds, for every target: the
    # window ends only where the whole-file scan takes an occurrence.
    data = b"doc one" + b"\n" * 101 + b"doc two\n\n\ndoc three" + b"\n" * 6 + b"end"
    whole = split_reference(data, b"\n\n")
    assert whole == [b"doc one", b"\ndoc two", b"\ndoc three", b"end"]
    for t in range(1, len(data) + 2):
        windows = windows_of(hooks, data, t, b"\n\n")
        assert windows == reference_windows(data, t, b"\n\n")
        assert window_documents(hooks, data, windows, b"\n\n") == whole
    # Three line feeds with the mark on the second: no occurrence is taken at
    # or after it, so the file stays one window.
    assert windows_of(hooks, b"ab\n\n\ncd", 3, b"\n\n") == [(0, 7)]
    assert windows_of(hooks, b"ab\n\n\ncd\n\nef", 3, b"\n\n") == [(0, 7), (9, 11)]


def test_windows_of_json_lines(hooks, data):
    rng = random.Random(13)
    contents = data("corpus", "mixed.ascii.jsonl").read_bytes()[:300_000]
    contents = contents[: contents.rfind(b"\n") + 1]
    lines = contents.split(b"\n")
    contents = b"\n".join(line + (b"\n\r" if i % 5 == 0 else b"") for i, line in enumerate(lines))
    whole = jsonl_reference(contents)
    for t in [1, 1000, rng.randrange(1, 50_000), 100_000, len(contents), len(contents) + 1]:
        windows = windows_of(hooks, contents, t, field="text")
        assert windows == reference_windows(contents, t, jsonl=True)
        assert window_documents(hooks, contents, windows, field="text") == whole


def test_window_cases(hooks):
    five = b"aaaa\nbbbb\ncccc\ndddd\neeee\n"
    assert windows_of(hooks, five, 10, field="text") == [(0, 15), (15, 25)]
    # A line feed exactly at start + t ends the window just after it.
    assert windows_of(hooks, five, 9, field="text") == [(0, 10), (10, 20), (20, 25)]
    # An occurrence that begins before the mark and ends after it does not end the window.
    text = b"0123SEP890SEPxyz"
    assert windows_of(hooks, text, 5, b"SEP") == [(0, 10), (13, 16)]
    assert windows_of(hooks, text, 4, b"SEP") == [(0, 4), (7, 16)]
    # Short and empty files, every format; plain text is never cut.
    for sep, field in [(None, None), (b"", None), (b"SEP", None), (None, "text")]:
        assert windows_of(hooks, b"", 3, sep, field) == [(0, 0)]
        assert windows_of(hooks, b"short", 100, sep, field) == [(0, 5)]
    assert windows_of(hooks, b"x" * 50 + b"SEP" + b"y" * 50, 3, b"") == [(0, 103)]
    assert windows_of(hooks, b"x\n" * 50, 3) == [(0, 100)]
    # Several files: each file's windows in order, with its index.
    assert hooks.input_windows([five, b"", b"q\n"], 10, None, "text") == [
        (0, 0, 15), (0, 15, 25), (1, 0, 0), (2, 0, 2)]
