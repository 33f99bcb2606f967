"""The pretoken-safe document splitter: where it may cut, and that encoding the
pieces one after another gives the ids of the whole document."""
import json
import random

import pytest


def is_letter(b):
    return 0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A


def is_digit(b):
    return 0x30 <= b <= 0x39


def inside_occurrence(text, m, added):
    """Whether m lies strictly inside any occurrence (overlapping ones too) of a space-containing token."""
    for token in added:
        if b" " not in token:
            continue
        for p in range(max(0, m - len(token) + 1), m):
            if text.startswith(token, p):
                return True
    return False


def claimed_by_a_lead_byte(text, m):
    """Whether a byte before m starts a sequence that reaches m by the pretokenizers' decoding rule (its length
    from the lead byte alone: 0xE0-0xEF three bytes, 0xF0-0xFF four), as invalid UTF-8 can."""
    return (m >= 2 and text[m - 2] >= 0xE0) or (m >= 3 and text[m - 3] >= 0xF0)


def allowed(text, m, added):
    return (
        1 <= m
        and m + 1 < len(text)
        and text[m] == 0x20
        and (is_letter(text[m - 1]) or is_digit(text[m - 1]))
        and is_letter(text[m + 1])
        and not claimed_by_a_lead_byte(text, m)
        and not inside_occurrence(text, m, added)
    )


def reference_split(text, target, added):
    """The cut rule, one candidate at a time."""
    size = max(target, 1)
    if not text:
        return [(0, 0)]
    out, start = [], 0
    while True:
        cut = next((m for m in range(start + size, len(text) - 1) if allowed(text, m, added)), None)
        if cut is None:
            break
        out.append((start, cut))
        start = cut
    out.append((start, len(text)))
    return out


def check_ranges(text, target, added, ranges):
    assert ranges[0][0] == 0 and ranges[-1][1] == len(text)
    for (a, b), (c, _) in zip(ranges, ranges[1:]):
        assert b == c
        assert b - a >= max(target, 1)
        assert allowed(text, b, added), (text, b)


EXAMPLES = [
    (b"", 5, [], [(0, 0)]),
    (b"", 0, [b"a b"], [(0, 0)]),
    (b"ab cd", 4, [], [(0, 5)]),  # no longer than target + 1
    (b"ab cd", 2, [], [(0, 2), (2, 5)]),
    (b"aaaa bbbb cccc", 4, [], [(0, 4), (4, 9), (9, 14)]),
    (b"aaaa bbbb cccc", 0, [], [(0, 4), (4, 9), (9, 14)]),
    (b"a b c d", 0, [], [(0, 1), (1, 3), (3, 5), (5, 7)]),
    (b"aa bb", 1, [], [(0, 2), (2, 5)]),
    # What the space must follow and precede.
    (b"xx 1yy zz", 2, [], [(0, 6), (6, 9)]),
    (b"xx  yy", 2, [], [(0, 6)]),
    (b"xx .y zz", 2, [], [(0, 5), (5, 8)]),
    ("xx éy zz".encode(), 2, [], [(0, 6), (6, 9)]),
    (b"x. yy zz", 2, [], [(0, 5), (5, 8)]),
    ("xé yy zz".encode(), 2, [], [(0, 6), (6, 9)]),
    (b"x1 yy", 2, [], [(0, 2), (2, 5)]),
    (b"ab.cd,ef", 2, [], [(0, 8)]),
    # Invalid UTF-8 whose lead byte claims the space: no cut there.
    (b"xx\xfbab cd ef", 2, [], [(0, 8), (8, 11)]),
    (b"xx\xe2a cd ef", 2, [], [(0, 7), (7, 10)]),
    (b"xx\xf0a bc de", 2, [], [(0, 7), (7, 10)]),  # a four-byte lead two bytes before reaches it too
    (b"xx\xdfa bc de", 2, [], [(0, 4), (4, 7), (7, 10)]),  # a two-byte lead does not reach it
    (b"x\xf0ab cd ef", 2, [], [(0, 7), (7, 10)]),
    (b"\xf0xab cd ef", 2, [], [(0, 4), (4, 7), (7, 10)]),
    # Added tokens with a space: never cut inside an occurrence.
    (b"xx <|end of text|> yy zz", 3, [b"<|end of text|>"], [(0, 21), (21, 24)]),
    (b"xx <|end of text|> yy zz", 3, [], [(0, 8), (8, 11), (11, 21), (21, 24)]),
    (b"aa bb cc", 2, [b" bb"], [(0, 2), (2, 5), (5, 8)]),  # an occurrence starting at the cut does not block it
    (b"x aa bb cc", 2, [b"x aa"], [(0, 4), (4, 7), (7, 10)]),  # nor one ending at it
    (b"aa bb cc", 2, [b"a b"], [(0, 5), (5, 8)]),
    (b"aa bb cc", 2, [b"ab", b"a", b"bb"], [(0, 2), (2, 5), (5, 8)]),  # tokens without a space never matter
    # Overlapping occurrences: the one at 4-7 covers the space at 5.
    (b"a a a a", 5, [b"a a", b"x yz"], [(0, 7)]),
    (b"a a a a", 5, [b"x yz"], [(0, 5), (5, 7)]),
    (b"a a a a a a", 1, [b"a a a"], [(0, 11)]),
]


@pytest.mark.parametrize("text, target, added, expected", EXAMPLES)
def test_examples(hooks, text, target, added, expected):
    assert reference_split(text, target, added) == expected  # the table agrees with the rule
    assert hooks.split_at_pretoken_boundaries(text, target, added) == expected


def test_random_against_rule(hooks):
    rng = random.Random(1109)
    alphabet = [b"a", b"b", b"X", b" ", b" ", b" ", b"1", b".", "é".encode(), b"\n"]
    pool = [b"a a", b"b a", b" a", b"a ", b"a  b", b"ab ba", b"1 a", b"a.b", b"X b X", b"a a a", "é a".encode(),
            b"a a a a a"]
    for _ in range(3000):
        text = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 80)))
        added = rng.sample(pool, rng.randrange(0, 4))
        target = rng.randrange(0, 15)
        got = hooks.split_at_pretoken_boundaries(text, target, added)
        assert got == reference_split(text, target, added), (text, target, added)
        check_ranges(text, target, added, got)


def test_random_bytes_tile(hooks):
    rng = random.Random(3)
    for _ in range(2000):
        text = rng.randbytes(rng.randrange(0, 200))
        ranges = hooks.split_at_pretoken_boundaries(text, rng.randrange(0, 30), [b"a ", b"   "])
        assert ranges[0][0] == 0 and ranges[-1][1] == len(text)
        assert all(b == c for (_, b), (c, _) in zip(ranges, ranges[1:]))
        assert all(a <= b for a, b in ranges)


def test_huge_target(hooks):
    assert hooks.split_at_pretoken_boundaries(b"xx yy zz", 2**64 - 1, []) == [(0, 8)]


ADDED = [b"<|end of text|>", b"of the", b"in the world", b" and", b"<|endoftext|>"]


def with_added_tokens(text, rng, count):
    """The text with added tokens inserted at random places."""
    parts, last = [], 0
    for at in sorted(rng.randrange(len(text)) for _ in range(count)):
        parts += [text[last:at], rng.choice(ADDED)]
        last = at
    parts.append(text[last:])
    return b"".join(parts)


@pytest.mark.parametrize("name", ["en.txt", "de.txt", "code.txt"])
def test_corpus_cuts(hooks, data, name):
    rng = random.Random(name)
    text = with_added_tokens(data("corpus", name).read_bytes()[:200_000], rng, 300)
    for target in (1, 64, 1000, 50_000):
        ranges = hooks.split_at_pretoken_boundaries(text, target, ADDED)
        check_ranges(text, target, ADDED, ranges)
        # The first qualifying space is taken.
        for (a, b) in ranges[:-1]:
            assert not any(allowed(text, m, ADDED) for m in range(a + max(target, 1), b))


@pytest.fixture(scope="module")
def encodings(data, oracle):
    tiktoken = oracle("tiktoken")
    load_tiktoken_bpe = oracle("tiktoken.load").load_tiktoken_bpe

    spec = json.loads(data("tokenizers", "encodings.json").read_text(encoding="utf-8"))["encodings"]
    out = {}
    for name in ("r50k_base", "cl100k_base"):
        ranks = load_tiktoken_bpe(str(data("tokenizers", spec[name]["rank_file"])))
        specials = {t.decode(): len(ranks) + 1000 + i for i, t in enumerate(ADDED)}
        out[name] = tiktoken.Encoding(name + "_test", pat_str=spec[name]["pat_str"], mergeable_ranks=ranks,
                                      special_tokens=specials)
    return out


@pytest.mark.parametrize("encoding", ["r50k_base", "cl100k_base"])
@pytest.mark.parametrize("name", ["en.txt", "code.txt", "ja.txt"])
def test_pieces_encode_like_the_whole(hooks, data, encodings, encoding, name):
    enc = encodings[encoding]
    rng = random.Random(name + encoding)
    text = with_added_tokens(data("corpus", name).read_bytes()[:60_000], rng, 200)
    text = text.decode("utf-8", errors="ignore").encode("utf-8")
    whole = enc.encode(text.decode("utf-8"), allowed_special="all")
    for target in (16, 700):
        ranges = hooks.split_at_pretoken_boundaries(text, target, ADDED)
        assert len(ranges) > 1 or name == "ja.txt"
        joined = []
        for a, b in ranges:
            joined += enc.encode(text[a:b].decode("utf-8"), allowed_special="all")
        assert joined == whole


@pytest.mark.parametrize("vocabulary", ["r50k", "gpt35turbo", "gpt4o", "llama3", "deepseek_v3", "mistral_nemo"])
def test_pieces_of_invalid_utf8_encode_like_the_whole(hooks, data, vocabulary):
    """Bytes that are not UTF-8 are pretokenized by the decoding rule, under which a lead byte claims the next
    bytes (ASCII ones included) as its own: the pieces of words among such bytes encode, one after another, to
    the ids of the whole, for each split pattern."""
    import quorvex_rs

    if vocabulary == "r50k":
        tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    else:
        tok = quorvex_rs.BPETokenizer.from_hf(data("hf", vocabulary, "tokenizer.json"))
    rng = random.Random(vocabulary)
    stray = [bytes([b]) for b in (0x80, 0xBF, 0xC3, 0xDF, 0xE0, 0xE2, 0xEF, 0xF0, 0xF4, 0xFB, 0xFF)]
    words = [b"ab", b"cd", b"x", b"1", b"7z", b"word", "\u00e9t\u00e9".encode()]
    for _ in range(300):
        parts = []
        for _ in range(rng.randrange(1, 60)):
            parts.append(rng.choice(stray) if rng.random() < 0.3 else b"")
            parts.append(rng.choice(words) + (b" " if rng.random() < 0.8 else b""))
        text = b"".join(parts)
        whole = tok.encode(text).tolist()
        for target in (1, 5, 17):
            joined = []
            for a, b in hooks.split_at_pretoken_boundaries(text, target, []):
                joined += tok.encode(text[a:b]).tolist()
            assert joined == whole, (text, target)
