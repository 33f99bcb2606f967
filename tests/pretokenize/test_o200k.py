"""The o200k-family pretoken rules against Python's `regex` with the exact pattern texts.

Oracle: `regex.findall` with the two split patterns the loader selects the kinds
by (the O200k text is tiktoken's o200k_base pattern, the O200kNoContractions
text that of the mistral_nemo tokenizer.json). The step's pieces must equal its
matches on real text and on random text drawn from code points whose class
(upper or title case, lower case, other letter, mark, number, white space,
anything else) `unicodedata` and `regex` agree on, with one scan state over
the text and with a fresh state at every pretoken. Bytes that are not UTF-8
have no reading in the pattern; for them the rules fix the pieces, which the
edge-case tables spell out and random bytes check for tiling and termination.
"""
import functools
import itertools
import json
import random

import numpy as np
import pytest

# The oracle of the split patterns (skipped without it, a failure under CI).
regex = pytest.importorskip("regex")

O200K = (r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"""
         r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)?"""
         r"""|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"""
         r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)?"""
         r"""|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
O200K_NO_CONTRACTIONS = (r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"""
                         r"""|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"""
                         r"""|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
KINDS = ["O200k", "O200kNoContractions"]
PATTERNS = {"O200k": regex.compile(O200K), "O200kNoContractions": regex.compile(O200K_NO_CONTRACTIONS)}
WHITE_SPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
               0x205F, 0x3000}


def reference(kind, text: bytes):
    return [m.encode() for m in PATTERNS[kind].findall(text.decode())]


@pytest.fixture(scope="module")
def check(hooks, paths):
    """check(kind, text, expected): the step's pieces on every path, one state and a fresh state per pretoken."""

    def run(kind, text, expected):
        for path in paths:
            for fresh in (False, True):
                got = hooks.step_pieces(text, kind, fresh=fresh, vector_state=path != "scalar")
                if got != expected:
                    i = next(i for i in range(len(got) + 1) if i >= len(got) or i >= len(expected)
                             or got[i] != expected[i])
                    pytest.fail(f"{kind} {path} fresh={fresh}: piece {i}: got {got[max(0, i - 2):i + 3]}, "
                                f"expected {expected[max(0, i - 2):i + 3]}; text {text[:120]!r}")

    return run


def test_pattern_texts_are_the_shared_ones(data):
    assert len(O200K.encode()) == 274 and len(O200K_NO_CONTRACTIONS.encode()) == 211
    encodings = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]
    assert encodings["o200k_base"]["pat_str"] == O200K
    for name, text in (("gpt4o", O200K), ("mistral_nemo", O200K_NO_CONTRACTIONS)):
        pre = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))["pre_tokenizer"]
        assert pre["pretokenizers"][0]["pattern"]["Regex"] == text


# ---------------------------------------------------------------------------
# Edge cases: valid UTF-8 (also checked against `regex`) and other bytes

MARK = "\u0301"
HAN = "\u4e2d"

BOTH = [
    # letter case
    ("fooBar", ["foo", "Bar"]),
    ("FOOBar", ["FOOBar"]),
    ("ABCdef", ["ABCdef"]),
    ("Ünïcode", ["Ünïcode"]),
    ("a\u01c5", ["a", "\u01c5"]),
    (HAN + "DEF", [HAN, "DEF"]),
    ("DEF" + HAN, ["DEF" + HAN]),
    ("DE" + HAN + "F", ["DE" + HAN, "F"]),
    ("A" + MARK + "B", ["A" + MARK, "B"]),
    # marks
    (MARK + "abc", [MARK + "abc"]),
    (MARK + "A!", [MARK, "A", "!"]),
    (" " + MARK + "A", [" " + MARK, "A"]),
    ("1" + MARK, ["1", MARK]),
    ("!!" + MARK + "!", ["!!" + MARK + "!"]),
    # prefixes
    ("!abc", ["!abc"]),
    ("!!abc", ["!!", "abc"]),
    ("\tword", ["\tword"]),
    ("\t!", ["\t", "!"]),
    ("\t1", ["\t", "1"]),
    ("\u3000a", ["\u3000a"]),
    ("\u00a0a", ["\u00a0a"]),
    ("\u0085a", ["\u0085a"]),
    ("\u2028a", ["\u2028a"]),
    ("!7", ["!", "7"]),
    # punctuation and its tail
    ("!\n/\n/x", ["!\n/\n/", "x"]),
    ("!\r\n\r\n", ["!\r\n\r\n"]),
    ("a/\n", ["a", "/\n"]),
    ("a\n/", ["a", "\n", "/"]),
    ("\n/", ["\n", "/"]),
    ("! \n", ["!", " \n"]),
    (" /\n", [" /\n"]),
    ("a//b", ["a", "//", "b"]),
    ("x!!\n/\ny", ["x", "!!\n/\n", "y"]),
    # white space
    ("   abc", ["  ", " abc"]),
    (" \nabc", [" \n", "abc"]),
    ("x \n \n  ", ["x", " \n \n", "  "]),
    ("a  b", ["a", " ", " b"]),
    ("a  ", ["a", "  "]),
    ("\t\n", ["\t\n"]),
    ("x\n  ", ["x", "\n", "  "]),
    ("fooBar FOOBar", ["foo", "Bar", " FOOBar"]),
    ("", []),
]

O200K_ONLY = [
    ("don't", ["don't"]),
    ("DON'T", ["DON'T"]),
    ("I'm", ["I'm"]),
    ("we'LL", ["we'LL"]),
    ("we'Ll", ["we'Ll"]),
    ("it'S", ["it'S"]),
    ("ABCD's", ["ABCD's"]),
    ("x'\u017f", ["x'\u017f"]),
    ("x'LLx", ["x'LL", "x"]),
    ("x'vEr", ["x'vE", "r"]),
    ("abc'", ["abc", "'"]),
    ("abc'l", ["abc", "'l"]),
    ("abc'lx", ["abc", "'lx"]),
    ("x'r", ["x", "'r"]),
    ("x'v", ["x", "'v"]),
    ("x's's", ["x's", "'s"]),
    ("'sup", ["'sup"]),
    ("''s", ["''", "s"]),
    (" 's", [" '", "s"]),
    (HAN + "BC's", [HAN, "BC's"]),
    ("1234567", ["123", "456", "7"]),
    ("1234a", ["123", "4", "a"]),
    ("x1234", ["x", "123", "4"]),
    (" 1", [" ", "1"]),
    ("!123", ["!", "123"]),
    ("1\u06612\u0663", ["1\u06612", "\u0663"]),
]

NO_CONTRACTIONS_ONLY = [
    ("don't", ["don", "'t"]),
    ("DON'T", ["DON", "'T"]),
    ("I'll we've", ["I", "'ll", " we", "'ve"]),
    ("we'LL", ["we", "'LL"]),
    ("x's's", ["x", "'s", "'s"]),
    ("rock'n'roll", ["rock", "'n", "'roll"]),
    ("'sup", ["'sup"]),
    ("''s", ["''", "s"]),
    (" 's", [" '", "s"]),
    ("!'s", ["!'", "s"]),
    ("'\"", ["'\""]),
    ("'\n", ["'\n"]),
    ("'1", ["'", "1"]),
    ("abc'", ["abc", "'"]),
    ("x' s", ["x", "'", " s"]),
    ("x'\u017f", ["x", "'\u017f"]),
    (HAN + "BC's", [HAN, "BC", "'s"]),
    ("1234567", list("1234567")),
    ("1234a", ["1", "2", "3", "4", "a"]),
    (" 12", [" ", "1", "2"]),
    ("1\u06612\u0663", ["1", "\u0661", "2", "\u0663"]),
    ("\u00b2\u00b3", ["\u00b2", "\u00b3"]),
    ("9'", ["9", "'"]),
    ("12345", list("12345")),
    ("don't stop", ["don", "'t", " stop"]),
]

# Bytes that are not UTF-8, cut by the rules' reading (a lead byte takes the
# bytes after it, whatever they are); the same on every path.
INVALID_BOTH = [
    (b"\x80a", [b"\x80a"]),                       # U+0021: punctuation, alone
    (b"ab\xe3", [b"ab", b"\xe3"]),               # cut by the end: one character of class "other"
    (b"\xffabc", [b"\xffabc"]),                   # four bytes, clamped to U+10FFFF
    (b"\xffab", [b"\xffab"]),                     # cut by the end: the rest of the text is one character
    (b"X\xc1\x81Yz", [b"X\xc1\x81Yz"]),           # U+0041 inside an upper-case stretch
    (b"ab\xc1\x81", [b"ab", b"\xc1\x81"]),        # ... and as an upper-case letter after lower case
    (b"x\xc0\xa7s", [b"x", b"\xc0\xa7s"]),        # U+0027 is no apostrophe
    (b"x\xc0\xa7\xc0\xa7s", [b"x", b"\xc0\xa7\xc0\xa7", b"s"]),
    (b"!\xc0\x8a", [b"!", b"\xc0\x8a"]),           # U+000A is white space but no tail byte
    (b" \xc0\x8a\n", [b" \xc0\x8a\n"]),           # ... and no line break: the run ends at the LF byte
    (b"\n\xc0\x8a", [b"\n", b"\xc0\x8a"]),
    (b"\xc3 word", [b"\xc3 word"]),               # C3 20 reads as U+00E0, a lower-case letter
    (b"a\xc0\xaf\n", [b"a", b"\xc0\xaf\n"]),       # U+002F is punctuation, not a tail byte, but LF is
]
INVALID_O200K = [
    (b"a\xc0\xb1\xc0\xb2", [b"a", b"\xc0\xb1\xc0\xb2"]),  # U+0031, U+0032: one number group
    (b"x'\xc5", [b"x", b"'\xc5"]),
    (b"x'\xc5\xbf", [b"x'\xc5\xbf"]),
]
INVALID_NO_CONTRACTIONS = [
    (b"a\xc0\xb1\xc0\xb2", [b"a", b"\xc0\xb1", b"\xc0\xb2"]),
]


def cases(kind):
    only = O200K_ONLY if kind == "O200k" else NO_CONTRACTIONS_ONLY
    return [(t.encode(), [p.encode() for p in ps]) for t, ps in BOTH + only]


@pytest.mark.parametrize("kind", KINDS)
def test_edge_cases_of_valid_text(kind, check):
    for text, pieces in cases(kind):
        assert reference(kind, text) == pieces, text  # the table itself
        check(kind, text, pieces)


@pytest.mark.parametrize("kind", KINDS)
def test_edge_cases_of_other_bytes(kind, check):
    for text, pieces in INVALID_BOTH + (INVALID_O200K if kind == "O200k" else INVALID_NO_CONTRACTIONS):
        check(kind, text, pieces)


@pytest.mark.parametrize("kind", KINDS)
def test_edge_cases_after_every_prefix(kind, check):
    # Whatever comes before: valid text against `regex` as a whole; other
    # bytes after digits, which end their own pretoken before any of them.
    rng = random.Random(f"o200k edge prefixes {kind}")
    heads = [random_text(rng, 70).encode() for _ in range(4)]
    for prefix in range(64):
        head = heads[prefix % 4][:prefix].decode("utf-8", errors="ignore").encode()
        for text, _ in cases(kind):
            check(kind, head + text, reference(kind, head + text))
        digits = b"7" * prefix
        for text, pieces in INVALID_BOTH + (INVALID_O200K if kind == "O200k" else INVALID_NO_CONTRACTIONS):
            check(kind, digits + text, reference(kind, digits) + pieces)


# ---------------------------------------------------------------------------
# Random text against `regex`


@functools.lru_cache(maxsize=None)
def agreeing_code_points():
    """Code points by class, for those whose class is the same in `unicodedata`
    and in `regex`. The two carry different Unicode versions; our own class
    table takes no part in the choice, so a wrong entry in it keeps every
    witness that shows it."""
    import unicodedata

    tests = [regex.compile(p) for p in (r"[\p{Lu}\p{Lt}]", r"\p{Ll}", r"[\p{Lm}\p{Lo}]", r"\p{M}", r"\p{N}")]
    by_category = {"Lu": 0, "Lt": 0, "Ll": 1, "Lm": 2, "Lo": 2, "M": 3, "N": 4}
    white = regex.compile(r"\s")
    by_class = {c: [] for c in range(7)}
    candidates = list(range(0x20, 0x3000)) + list(range(0x3000, 0xA000, 7)) + list(range(0xA000, 0xAC00)) + \
        list(range(0xAC00, 0xD7A4, 13)) + list(range(0xF900, 0x10000)) + list(range(0x10000, 0x1F300, 5)) + \
        list(range(0x1F300, 0x1FA00, 3)) + list(range(0x20000, 0x2A6E0, 97)) + list(range(0xE0000, 0xE0200))
    for cp in candidates + sorted(WHITE_SPACE):
        if 0xD800 <= cp < 0xE000:
            continue
        ch = chr(cp)
        category = unicodedata.category(ch)
        expected = 5 if cp in WHITE_SPACE else by_category.get(category, by_category.get(category[0], 6))
        theirs = 5 if white.match(ch) else next((i for i, t in enumerate(tests) if t.match(ch)), 6)
        if theirs == expected:
            by_class[theirs].append(ch)
    return by_class


def sample(chars, n=400):
    return "".join(chars[:: max(1, len(chars) // n)])


def random_text(rng, length):
    classes = agreeing_code_points()
    pools = [
        "abcdefghijklmnopqrstuvwxyz" * 2 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ\u01c5\u01c8" + HAN + "\u02b0\u3042",  # upper stretches with Lt, Lm, Lo
        "0123456789",
        "0123456789\u0661\u0663\u00b2\u2164\u0967",                    # mixed digits
        " " * 6 + "\t\n\r\x0b\x0c",
        "'.,!?-_()[]{}\"#$%&*+/:;<=>@\\^`|~" + "\r\n///",
        "\u00a0\u0085\u2028\u3000\u2029\u1680",
        "\u0301\u0308\u20dd\u0903",                                      # marks
        sample(classes[0]), sample(classes[1]), sample(classes[2]), sample(classes[3]), sample(classes[4]),
        "".join(classes[5]), sample(classes[6]),
    ]
    contractions = ["'s", "'S", "'t", "'T", "'m", "'M", "'d", "'D", "'ll", "'lL", "'LL", "'re", "'rE", "'RE", "'ve",
                    "'Ve", "'\u017f", "'l", "'r", "'v", "'", "''"]
    out = []
    while sum(map(len, out)) < length:
        r = rng.random()
        if r < 0.12:
            out.append(rng.choice(contractions))
        else:
            pool = rng.choice(pools)
            out.append("".join(rng.choice(pool) for _ in range(rng.randrange(1, 10))))
    return "".join(out)


@pytest.mark.parametrize("kind", KINDS)
def test_random_text_matches_regex(kind, check):
    rng = random.Random(f"o200k random {kind}")
    for _ in range(500):
        text = random_text(rng, rng.randrange(0, 300)).encode()
        check(kind, text, reference(kind, text))


@pytest.mark.parametrize("kind", KINDS)
def test_random_text_after_every_prefix(kind, check):
    rng = random.Random(f"o200k prefixes {kind}")
    for _ in range(4):
        body = random_text(rng, 400)
        for prefix in range(64):
            text = (random_text(rng, prefix)[:prefix] + body).encode()
            check(kind, text, reference(kind, text))


@pytest.mark.parametrize("kind", KINDS)
def test_text_ends(kind, check):
    # Every piece that the end of the text cuts short: contractions, number
    # groups, white space and tails at the very end.
    rng = random.Random(f"o200k ends {kind}")
    tails = ["'", "'l", "'r", "'v", "'L", "'re", "1", "12", "\u0661\u0662", " ", "  ", "\t", " \n", "\n ", "\u3000",
             " \u3000", "!\n", "!/", MARK, " " + MARK, "A", "a", HAN, "\u01c5"]
    for tail in tails:
        for _ in range(20):
            text = (random_text(rng, rng.randrange(0, 30)) + tail).encode()
            check(kind, text, reference(kind, text))


@pytest.mark.parametrize("kind", KINDS)
def test_started_at_any_character(kind, hooks):
    # A state started at any offset gives the pretokens of the text from there.
    rng = random.Random(f"o200k starts {kind}")
    text = random_text(rng, 3000)
    for at in rng.sample(range(len(text)), 60) + [0, len(text)]:
        start = len(text[:at].encode())
        data = text.encode()
        assert hooks.step_pieces(data, kind, start) == reference(kind, data[start:])


# ---------------------------------------------------------------------------
# Real text

CORPUS = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
          "emoji.txt", "code.txt"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", CORPUS)
def test_corpus_matches_regex(hooks, data, kind, name):
    text = data("corpus", name).read_bytes()[:400_000].decode("utf-8", errors="ignore").encode()
    assert hooks.step_pieces(text, kind) == reference(kind, text)
    head = text[:40_000].decode("utf-8", errors="ignore").encode()
    assert hooks.step_pieces(head, kind, fresh=True) == reference(kind, head)


@pytest.mark.parametrize("kind", KINDS)
def test_jsonl_documents_match_regex(hooks, data, kind):
    lines = data("corpus", "mixed.jsonl").read_text(encoding="utf-8").splitlines()
    docs = [json.loads(line)["text"] for line in lines[:: max(1, len(lines) // 400)]]
    for doc in docs:
        try:
            text = doc.encode()
        except UnicodeEncodeError:
            continue  # a lone surrogate: no UTF-8 text
        assert hooks.step_pieces(text, kind) == reference(kind, text), doc[:80]


# ---------------------------------------------------------------------------
# Any bytes


def random_bytes(rng, length):
    mode = rng.randrange(3)
    if mode == 0:
        return bytes(rng.getrandbits(8) for _ in range(length))
    if mode == 1:
        alphabet = [b"a", b"B", b" ", b"  ", b"'", b"s", b"ll", b"1", b"\n", b"\r", b"/", b"\t", b"\x80", b"\xa0",
                    b"\xbf", b"\xc0", b"\xc1", b"\xc5", b"\xc2", b"\xe3", b"\xed", b"\xf0", b"\xf8", b"\xff", b"!",
                    "é".encode(), HAN.encode(), "\u3000".encode(), MARK.encode(), "\u017f".encode()]
        return b"".join(rng.choice(alphabet) for _ in range(length))[:length]
    data = bytearray(random_text(rng, length).encode()[:length])
    for _ in range(rng.randrange(1, 6)):
        if data:
            data[rng.randrange(len(data))] = rng.getrandbits(8)
    return bytes(data)


@pytest.mark.parametrize("kind", KINDS)
def test_random_bytes_tile_the_input(kind, hooks, paths, time_alarm):
    rng = random.Random(f"o200k bytes {kind}")
    with time_alarm(120):
        for _ in range(600):
            data = random_bytes(rng, rng.randrange(0, 400))
            pieces = hooks.step_pieces(data, kind)
            assert all(pieces) and b"".join(pieces) == data, data
            for path in paths:
                assert hooks.step_pieces(data, kind, fresh=True, vector_state=path != "scalar") == pieces, (path, data)
            # Started at a piece's start, the rest of the pieces follow.
            if len(pieces) > 2:
                at = len(b"".join(pieces[:len(pieces) // 2]))
                assert hooks.step_pieces(data, kind, at) == pieces[len(pieces) // 2:]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("data, count", [
    (b"\x80" * 3_000_000, 1),           # one punctuation run of U+0000 characters
    (b"\xff" * 3_000_000, 1),
    (b" " * 3_000_000 + b"x", 2),
    ("\u3000".encode() * 1_000_000, 1),
    (b"A" * 2_000_000 + HAN.encode(), 1),
    (HAN.encode() + b"A" * 2_000_000, 2),
    (b"!" * 2_000_000 + b"\n" * 1_000_000, 1),
])
def test_long_runs_finish(kind, hooks, data, count, time_alarm):
    with time_alarm(60):
        pieces = hooks.step_pieces(data, kind)
    assert len(pieces) == count and b"".join(pieces) == data


# ---------------------------------------------------------------------------
# The chunk drivers. test_drivers.py runs them against the step on every path
# and hash variant; what is particular to these kinds: a state may start at any
# offset (the rules read nothing before it). The scalar frame moves the state's
# `pos` and nothing else; the block loop ends every call with `pos` at the end
# of its last record, `next_block` = `block_base` = the block of the state's
# grid that holds it, no pending bits or masks, `slow_until` = `pos`, no
# look-ahead block and the look-ahead masks as they were.

NONE = (1 << 64) - 1


def initial_state(start, vector):
    return (start, start, start, 0, 0, 0, start if vector else NONE, NONE, 0, 0)


def state_after_call(start, pos, vector):
    if not vector:
        return (pos,) + initial_state(start, False)[1:]
    block = start + (pos - start) // 64 * 64
    return (pos, block, block, 0, 0, 0, pos, NONE, 0, 0)


@pytest.mark.parametrize("kind", KINDS)
def test_drivers_from_any_offset(kind, hooks, data, paths, hashes, driver_records, reference_records):
    rng = random.Random(f"o200k drivers starts {kind}")
    texts = [random_text(rng, 3000).encode(), random_bytes(rng, 3000), data("corpus", "en.txt").read_bytes()[:20_000],
             data("corpus", "ja.txt").read_bytes()[:20_000]]
    for text in texts:
        for start in [0, 1, 63, 64, len(text) - 1, len(text)] + rng.sample(range(len(text)), 8):
            pieces = hooks.step_pieces(text, kind, start)
            ends = [start + n for n in itertools.accumulate(len(p) for p in pieces)]
            expected = reference_records(pieces, start)
            for path in paths:
                for hash in hashes:
                    got, counts, states = driver_records(text, kind, path, hash, start)
                    assert np.array_equal(got, expected[hash]), (kind, path, hash, start)
                    done = 0
                    for count, state in zip(counts, states):
                        done += count
                        pos = ends[done - 1] if done else start
                        assert state == state_after_call(start, pos, path != "scalar"), (kind, path, hash, start)


@pytest.mark.parametrize("kind, text, counts", [
    ("O200kNoContractions", b"7" * 300, [256, 44]),
    ("O200k", b"7" * 300, [100]),
    ("O200kNoContractions", b"12345", [5]),
    ("O200k", b"ab" + b" ab" * 255 + b" c", [256, 1]),
    ("O200k", b"ab" + b" ab" * 255, [256, 0]),          # exactly 256
    ("O200kNoContractions", b"9" * 256, [256, 0]),
    ("O200kNoContractions", b"9" * 512, [256, 256, 0]),
])
def test_counts_of_calls(paths, hashes, driver_records, kind, text, counts):
    for path in paths:
        for hash in hashes:
            assert driver_records(text, kind, path, hash)[1] == counts, (path, hash)


# ---------------------------------------------------------------------------
# The tokenizers that select these kinds: gpt4o (O200k) and mistral_nemo
# (O200kNoContractions), against HuggingFace `tokenizers` on the same files
# and, for gpt4o, tiktoken's o200k_base built from the shared rank file.

@pytest.fixture(scope="module", params=["gpt4o", "mistral_nemo"])
def loaded(request, data, oracle):
    """(name, ours, reference ids of a str, added-token contents) for each tokenizer."""
    reference = oracle("tokenizers").Tokenizer.from_file(str(data("hf", request.param, "tokenizer.json")))
    name, ours, specials = load_ours(data, request.param)
    return name, ours, lambda text: reference.encode(text, add_special_tokens=False).ids, specials


def load_ours(data, name):
    """(name, our tokenizer of hf/<name>, its added-token contents)."""
    from quorvex_rs import BPETokenizer

    path = data("hf", name, "tokenizer.json")
    specials = [t["content"] for t in json.loads(path.read_text(encoding="utf-8"))["added_tokens"]]
    return name, BPETokenizer.from_hf(path), specials


@pytest.fixture(scope="module")
def o200k_encoding(data, read_ranks, oracle):
    """tiktoken's o200k_base, built offline: the shared rank file, the pattern and its two specials."""
    tiktoken = oracle("tiktoken")
    ranks = {token: rank for rank, token in enumerate(read_ranks(data("tokenizers", "o200k_base.tiktoken")))}
    return tiktoken.Encoding("o200k_base_offline", pat_str=O200K, mergeable_ranks=ranks,
                             special_tokens={"<|endoftext|>": 199999, "<|endofprompt|>": 200018})


@pytest.fixture(scope="module")
def o200k_base(o200k_encoding):
    return lambda text: o200k_encoding.encode(text, allowed_special="all")


def agree(loaded, o200k_base, doc):
    name, ours, reference, _ = loaded
    ids = ours.encode(doc)
    assert ids.tolist() == reference(doc), (name, doc[:120])
    if name == "gpt4o":
        assert ids.tolist() == o200k_base(doc), doc[:120]
    assert ours.decode(ids) == doc.encode()


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_matches_the_references(loaded, o200k_base, data, name):
    text = data("corpus", name).read_text(encoding="utf-8")
    # Documents of the corpus: paragraphs, so that the references stay quick.
    for doc in [d for d in text.split("\n\n") if d][:300]:
        agree(loaded, o200k_base, doc)


def test_jsonl_documents_match_the_references(loaded, o200k_base, data):
    lines = data("corpus", "mixed.jsonl").read_text(encoding="utf-8").splitlines()
    for line in lines[:: max(1, len(lines) // 300)]:
        agree(loaded, o200k_base, json.loads(line)["text"])


def test_edge_cases_match_the_references(loaded, o200k_base):
    texts = [t for t, _ in BOTH + O200K_ONLY + NO_CONTRACTIONS_ONLY]
    for text in texts:
        agree(loaded, o200k_base, text)
    agree(loaded, o200k_base, "".join(texts))
    agree(loaded, o200k_base, " ".join(texts))


def texts_with_added_tokens(name, specials):
    rng = random.Random(f"o200k added tokens {name}")
    specials = rng.sample(specials, min(40, len(specials)))
    for _ in range(300):
        parts = []
        for _ in range(rng.randrange(0, 16)):
            if rng.random() < 0.2:
                parts.append(rng.choice(["", " ", "  ", "\n"]) + rng.choice(specials) + rng.choice(["", " ", "\n"]))
            else:
                parts.append(random_text(rng, rng.randrange(1, 30)))
        yield "".join(parts)


def test_random_text_with_added_tokens(loaded, o200k_base):
    for text in texts_with_added_tokens(loaded[0], loaded[3]):
        agree(loaded, o200k_base, text)


@pytest.mark.parametrize("name", ["gpt4o", "mistral_nemo"])
def test_every_text_decodes_to_itself(data, name):
    """Without the references: the corpus documents, the edge cases and the
    texts with added tokens of the tests above come back from their ids,
    each added token as one id."""
    name, ours, specials = load_ours(data, name)
    docs = [d for corpus in CORPUS for d in [d for d in data("corpus", corpus).read_text(encoding="utf-8").split("\n\n")
                                             if d][:300]]
    docs += [t for t, _ in BOTH + O200K_ONLY + NO_CONTRACTIONS_ONLY]
    docs += list(texts_with_added_tokens(name, specials))
    for doc in docs:
        assert ours.decode(ours.encode(doc)) == doc.encode(), doc[:120]
    vocab = ours.vocab
    for content in specials:
        ids = ours.encode(content).tolist()
        assert len(ids) == 1 and vocab[ids[0]] == content.encode(), content


@pytest.fixture(scope="module")
def merged_pieces(hooks, data, o200k_encoding):
    """merged_pieces(kind) -> [(text, ids)]: texts and any bytes, each pretoken of the kind's rules
    merged by tiktoken with the o200k_base ranks."""
    rng = random.Random("o200k encoder texts")
    texts = [data("corpus", name).read_bytes()[:12_000] for name in ("en.txt", "zh.txt", "code.txt")]
    texts += [random_text(rng, 2000).encode(), random_bytes(rng, 3000), b"7" * 300, b"ab" + b" ab" * 255]
    cache = {}

    def get(kind):
        if kind not in cache:
            cache[kind] = [(text, [i for piece in hooks.step_pieces(text, kind)
                                   for i in o200k_encoding._encode_single_piece(piece)]) for text in texts]
        return cache[kind]

    return get


@pytest.mark.parametrize("path, hash, kind", [
    ("scalar", "crc", "O200k"), ("scalar", "mul", "O200kNoContractions"),
    ("avx2", "crc", "O200kNoContractions"), ("avx2", "mul", "O200k"),
    ("avx512", "crc", "O200k"), ("avx512", "mul", "O200kNoContractions"),
])
def test_encoder_on_every_driver_path(hooks, data, merged_pieces, path, hash, kind):
    # The o200k_base ranks under each kind, the encoder's chunk driver forced
    # to a path and hash variant (the cache keyed alike), the kinds taking
    # turns: the ids of the rules' pretokens, on text and on any bytes.
    tok = hooks.tok_from_rank_file(str(data("tokenizers", "o200k_base.tiktoken")), path, hash)
    if tok is None:
        pytest.skip(f"this processor cannot run {path} with {hash}")
    hooks.tok_set(tok, fast_kind=6 if kind == "O200k" else 7)
    for text, expected in merged_pieces(kind):
        for _ in range(2):  # a cold cache, then a warm one
            assert hooks.tok_encode(tok, text).tolist() == expected
