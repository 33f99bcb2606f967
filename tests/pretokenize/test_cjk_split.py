"""The CjkSplit pretokenizer against the three Split patterns run by `regex`.

The oracle applies the three patterns of deepseek_v3's tokenizer.json in turn,
each isolating its matches: every pattern splits every piece the previous one
produced, keeping the matches and the stretches between them.
"""
import json
import random

import numpy as np
import pytest

PRETOKEN_CHUNK = 256


# ---------------------------------------------------------------------------
# Oracles


@pytest.fixture(scope="module")
def patterns(data):
    doc = json.loads(data("hf", "deepseek_v3", "tokenizer.json").read_text(encoding="utf-8"))
    splits = [p["pattern"]["Regex"] for p in doc["pre_tokenizer"]["pretokenizers"] if p["type"] == "Split"]
    assert len(splits) == 3
    return splits


@pytest.fixture(scope="module")
def reference(patterns, oracle):
    compiled = [oracle("regex").compile(p) for p in patterns]

    def split(text):
        pieces = [text]
        for pattern in compiled:
            out = []
            for piece in pieces:
                last = 0
                for m in pattern.finditer(piece):
                    if m.start() > last:
                        out.append(piece[last : m.start()])
                    out.append(m.group())
                    last = m.end()
                if last < len(piece):
                    out.append(piece[last:])
            pieces = out
        return [p.encode("utf-8") for p in pieces]

    return split


def corpus_slice(data, name, size):
    """The first `size` bytes of a corpus file, cut back to a whole character."""
    raw = data("corpus", name).read_bytes()[:size]
    return raw.decode("utf-8", errors="ignore").encode("utf-8")


# ---------------------------------------------------------------------------
# Worked examples

EXAMPLES = [
    ("Hello, world! 123 日本語です。", ["Hello", ",", " world", "!", " ", "123", " ", "日本語です", "。"]),
    ("1234567", ["123", "456", "7"]),
    ("12345", ["123", "45"]),
    ("abc123", ["abc", "123"]),
    ("abc  123", ["abc", "  ", "123"]),
    ("abc 日本", ["abc", " ", "日本"]),
    ("don't", ["don", "'t"]),
    ("I'M", ["I", "'M"]),
    ("it's", ["it", "'s"]),
    ("a 's", ["a", " '", "s"]),
    ("'héllo", ["'h", "éllo"]),
    ("\tabc", ["\tabc"]),
    ("  abc", [" ", " abc"]),
    ("  \tabc", ["  ", "\tabc"]),
    ("カタ・カナ", ["カタ", "・", "カナ"]),
    ("カタ゠カナ", ["カタ", "゠", "カナ"]),
    ("カタ、カナ", ["カタ", "、", "カナ"]),
    ("a.b.c", ["a", ".b", ".c"]),
    ("(test)", ["(test", ")"]),
    ("#include <x>", ["#include", " <", "x", ">"]),
    ("price: $100", ["price", ":", " $", "100"]),
    ("x !!\r\ny", ["x", " !!\r\n", "y"]),
    ("end.\n", ["end", ".\n"]),
    ("foo\r\n\r\nbar", ["foo", "\r\n\r\n", "bar"]),
    ("a\n  1", ["a", "\n", "  ", "1"]),
    (" \r\n x", [" \r\n", " x"]),
    ("a  !", ["a", " ", " !"]),
    ("a  b", ["a", " ", " b"]),
    ("a  1", ["a", "  ", "1"]),
    ("x\u200b\u200by", ["x", "\u200b", "\u200by"]),
    ("ab\u3099", ["ab", "\u3099"]),
    ("x\u3040\u3040あ", ["x", "\u3040", "\u3040あ"]),
    ("\u00b2\u2167" "5x", ["\u00b2\u2167" "5", "x"]),
    ("a\u3000b", ["a", "\u3000b"]),
    ("a\u00a0\u00a0b", ["a", "\u00a0", "\u00a0b"]),
    ("e\u0301", ["e\u0301"]),
    ("\u0301e", ["\u0301e"]),
    ("", []),
]


@pytest.mark.parametrize("text, pieces", EXAMPLES)
def test_examples(hooks, reference, text, pieces):
    expected = [p.encode("utf-8") for p in pieces]
    assert reference(text) == expected  # the table agrees with the patterns
    assert hooks.step_pieces(text.encode("utf-8"), "CjkSplit") == expected


BYTE_EXAMPLES = [
    # A stray continuation byte reads the byte after it into its character:
    # 80 A0 is one white-space character (U+0020 by value, never the space).
    (b"\x20\x80\xa0\x61", [b" ", b"\x80\xa0a"]),
    (b"\x20\x20\x80\xa0\x61", [b"  ", b"\x80\xa0a"]),
    (b"x\x20\x80\xa0\x80\xa0y", [b"x", b"\x20\x80\xa0", b"\x80\xa0y"]),
    # A character cut by the end of the text is one other character.
    (b"\x21\x21\xe4\xb8", [b"\x21\x21", b"\xe4\xb8"]),
    (b"\x80\x80\x20\x78", [b"\x80\x80", b"\x20\x78"]),
    (b"abc\xe4\xb8", [b"abc", b"\xe4\xb8"]),
    (b"\xf0\x9f\x98", [b"\xf0\x9f\x98"]),
    # Over-long forms take their value's class but are never ASCII: C0 8A is
    # white space but not LF; C1 A1 is a letter but not an ASCII letter.
    (b"a\xc0\x8ab", [b"a", b"\xc0\x8ab"]),
    (b"!\xc1\xa1", [b"!", b"\xc1\xa1"]),
    (b"\xc0\xb1\xc0\xb2\xc0\xb3\xc0\xb4", [b"\xc0\xb1\xc0\xb2\xc0\xb3", b"\xc0\xb4"]),
]


@pytest.mark.parametrize("text, pieces", BYTE_EXAMPLES)
def test_byte_examples(hooks, text, pieces):
    assert hooks.step_pieces(text, "CjkSplit") == pieces


# ---------------------------------------------------------------------------
# Agreement with the patterns


@pytest.mark.parametrize("name", ["zh.txt", "ja.txt", "ko.txt", "en.txt", "code.txt", "emoji.txt", "hi.txt"])
def test_corpus_matches_patterns(hooks, reference, data, name):
    text = corpus_slice(data, name, 120_000)
    assert hooks.step_pieces(text, "CjkSplit") == reference(text.decode("utf-8"))


@pytest.mark.parametrize("name", ["zh.txt", "ja.txt", "code.txt"])
def test_corpus_matches_tokenizers(hooks, patterns, data, name, oracle):
    tokenizers = oracle("tokenizers")
    pre = tokenizers.pre_tokenizers.Sequence(
        [tokenizers.pre_tokenizers.Split(tokenizers.Regex(p), "isolated") for p in patterns]
    )
    text = corpus_slice(data, name, 60_000)
    expected = [p.encode("utf-8") for p, _ in pre.pre_tokenize_str(text.decode("utf-8"))]
    assert hooks.step_pieces(text, "CjkSplit") == expected


@pytest.fixture(scope="module")
def pools(unicode_versions_agree):
    rng = random.Random(1108)
    cjk = [rng.randrange(0x4E00, 0x9FA6) for _ in range(40)] + [0x4E00, 0x9FA5, 0x9FA6, 0x4DFF]
    kana = list(range(0x3040, 0x3100)) + [0x303F, 0x3100]  # marks, punctuation, unassigned; edges
    numbers = [*map(ord, "0123456789"), 0xB2, 0xBD, 0x2167, 0x0660, 0x0967, 0xFF11, 0x3007, 0x1D7CE]
    letters = [*map(ord, "abcxyzABCXYZ"), 0xE9, 0xDF, 0x0416, 0x0628, 0xAC00, 0xD55C, 0x0915, 0x01C5, 0x02B0]
    marks = [0x0301, 0x0300, 0x093F, 0x0941, 0x20DD, 0x064B, 0xFE0F]
    punct = [*map(ord, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"), 0x3001, 0x3002, 0x2014, 0x20AC, 0xA9, 0xFF01,
             0x300C, 0x1F600, 0x2026, 0xAB]
    spaces = [0x20, 0x20, 0x20, 0x09, 0x0B, 0x0C, 0xA0, 0x3000, 0x2003, 0x85, 0x2028, 0x1680]
    other = [*range(0x00, 0x09), *range(0x0E, 0x20), 0x7F, 0x200B, 0x200D, 0xFEFF, 0xE000, 0xAD, 0x180E]
    other += [rng.randrange(0x80, 0x110000) for _ in range(3000)]
    pools = {name: unicode_versions_agree(cps) for name, cps in
             [("cjk", cjk), ("kana", kana), ("numbers", numbers), ("letters", letters), ("marks", marks),
              ("punct", punct), ("spaces", spaces), ("other", other)]}
    for name, cps in pools.items():
        assert len(cps) >= 5, name
    pools["crlf"] = None  # runs of CR and LF, drawn below
    return pools


WEIGHTS = {"cjk": 6, "kana": 5, "numbers": 4, "letters": 8, "marks": 2, "punct": 4, "spaces": 5, "crlf": 2,
           "other": 3}


def random_text(rng, pools, length):
    names = list(WEIGHTS)
    weights = [WEIGHTS[n] for n in names]
    out = []
    for _ in range(length):
        name = rng.choices(names, weights)[0]
        if name == "crlf":
            out.append("".join(rng.choice("\r\n") for _ in range(rng.randint(1, 3))))
            continue
        # Runs of one class, so that every rule meets runs and their ends.
        for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
            out.append(chr(rng.choice(pools[name])))
    return "".join(out)


def test_random_mixes_match_patterns(hooks, reference, pools):
    rng = random.Random(20240501)
    for i in range(6000):
        text = random_text(rng, pools, rng.choice([1, 2, 3, 5, 8, 20, 60, 150]))
        got = hooks.step_pieces(text.encode("utf-8"), "CjkSplit")
        assert got == reference(text), (i, text)


# ---------------------------------------------------------------------------
# Any bytes


INTERESTING = [*range(0x80, 0xC0, 7), 0xC0, 0xC1, 0xC3, 0xE3, 0xE4, 0xE9, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF,
               0x20, 0x20, 0x0A, 0x0D, 0x09, 0x00, 0x1F, 0x27, 0x21, 0x2E, 0x61, 0x7A, 0x41, 0x31, 0x39]


def check_tiles(text, pieces):
    assert all(pieces), "an empty pretoken"
    assert b"".join(pieces) == text


def test_random_bytes_tile(hooks):
    rng = random.Random(77)
    for _ in range(4000):
        n = rng.choice([1, 2, 3, 4, 7, 16, 40, 200])
        if rng.random() < 0.5:
            text = bytes(rng.choice(INTERESTING) for _ in range(n))
        else:
            text = rng.randbytes(n)
        check_tiles(text, hooks.step_pieces(text, "CjkSplit"))


def test_step_resumes_at_any_pretoken_end(hooks):
    rng = random.Random(5)
    for _ in range(300):
        text = bytes(rng.choice(INTERESTING) for _ in range(rng.randrange(1, 60)))
        pieces = hooks.step_pieces(text, "CjkSplit")
        k = rng.randrange(len(pieces))
        start = sum(map(len, pieces[:k]))
        assert hooks.step_pieces(text, "CjkSplit", start) == pieces[k:]


# ---------------------------------------------------------------------------
# Chunk drivers


def driver_cases(data):
    texts = [corpus_slice(data, n, 20_000) for n in ("zh.txt", "ja.txt", "ko.txt", "en.txt", "code.txt")]
    rng = random.Random(9)
    texts += [bytes(rng.choice(INTERESTING) for _ in range(rng.randrange(0, 300))) for _ in range(200)]
    # Pretokens of 14 to 17 bytes at the end of the text, where keys are copied.
    texts += [b"x " + b"a" * n for n in range(12, 19)] + [b"a" * n for n in range(1, 20)]
    return texts


@pytest.mark.parametrize("prefetch", [False, True])
def test_driver_records_equal_step(hooks, data, hashes, driver_records, prefetch, reference_records):
    for text in driver_cases(data):
        pieces = hooks.step_pieces(text, "CjkSplit")
        expected = reference_records(pieces)
        for hash in hashes:
            records, counts, _ = driver_records(text, "CjkSplit", "scalar", hash, prefetch=prefetch)
            assert np.array_equal(records, expected[hash]), (hash, text[:80])
            assert counts == [PRETOKEN_CHUNK] * (len(pieces) // PRETOKEN_CHUNK) + [len(pieces) % PRETOKEN_CHUNK]


@pytest.mark.parametrize(
    "text, counts",
    [
        (b"123" * 600, [256, 256, 88]),  # 600 digit groups
        (b"a" + b" a" * 599, [256, 256, 88]),
        (b"123" * 512, [256, 256, 0]),
        (b"123" * 256, [256, 0]),
        (b"123" * 255, [255]),
        (b"", [0]),
    ],
)
def test_chunking_resumes_exactly(hooks, hashes, driver_records, text, counts, reference_records):
    expected = reference_records(hooks.step_pieces(text, "CjkSplit"))
    for hash in hashes:
        records, got, _ = driver_records(text, "CjkSplit", "scalar", hash)
        assert got == counts
        assert np.array_equal(records, expected[hash])


def test_driver_from_a_pretoken_end_and_at_the_end(hooks, hashes, driver_records, reference_records):
    text = "你好, world 123 カタカナ!\n".encode("utf-8") * 40
    pieces = hooks.step_pieces(text, "CjkSplit")
    for hash in hashes:
        for k in (1, 5, len(pieces) - 1, len(pieces)):
            start = sum(map(len, pieces[:k]))
            records, counts, _ = driver_records(text, "CjkSplit", "scalar", hash, start)
            assert np.array_equal(records, reference_records(pieces[k:], start)[hash])
            assert counts[-1] < PRETOKEN_CHUNK
        records, counts, _ = driver_records(text, "CjkSplit", "scalar", hash, len(text))
        assert len(records) == 0 and counts == [0]


# ---------------------------------------------------------------------------
# Pattern recognition


def test_the_deepseek_patterns_select_the_kind(hooks, patterns):
    assert hooks.kind_of_split_texts(patterns) == "CjkSplit"
    assert hooks.kind_of_split_texts([p.encode("utf-8") for p in patterns]) == "CjkSplit"
    assert [len(p.encode("utf-8")) for p in patterns] == [10, 24, 126]


def _negatives(patterns):
    digit, cjk, punct = patterns
    return {
        "possessive": [digit + "+", cjk, punct],
        "unbounded": [r"\p{N}+", cjk, punct],
        "fewer digits": [r"\p{N}{1,2}", cjk, punct],
        "cjk other ranges": [digit, "[\u4e00-\u9fff\u3040-\u309f\u30a0-\u30ff]+", punct],
        "order": [cjk, digit, punct],
        "order 2": [digit, punct, cjk],
        "two": [digit, cjk],
        "four": [digit, cjk, punct, punct],
        "none": [],
        "escaped cjk": [digit, r"[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+", punct],
        "escaped cr lf": [digit, cjk, punct.replace("\r", "\\r").replace("\n", "\\n")],
        "trailing space": [digit, cjk, punct + " "],
        "one byte": [digit, cjk, punct.replace("A-Za-z", "A-Za-y")],
        "last byte": [digit, cjk, punct[:-1] + "*"],
        "shorter": [digit, cjk, punct[:-1]],
        "digit first byte": ["\\P{N}{1,3}", cjk, punct],
    }


def test_other_patterns_select_nothing(hooks, patterns):
    for name, candidate in _negatives(patterns).items():
        assert hooks.kind_of_split_texts(candidate) is None, name
