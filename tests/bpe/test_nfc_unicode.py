"""NFC as HuggingFace `tokenizers` applies it, whose normalizer knows an older
Unicode than the system's ICU: a character it does not know stays where it
is, combines with nothing and blocks what follows from the base before it."""
import functools
import json
import random
import unicodedata

import pytest

import quorvex_rs

# Planes 0, 1, 2 and 14: the others hold ideographs with no decomposition,
# private use or nothing yet.
CODE_POINTS = [cp for plane in (0, 1, 2, 14) for cp in range(plane << 16, (plane + 1) << 16)
               if not 0xD800 <= cp <= 0xDFFF]
# Marks of the lowest and highest combining class (overlay, iota subscript),
# which neither compose with "q" nor with each other.
LOW, HIGH = "\u0334", "\u0345"
# Each context holds the character under test once; "\n" ends each, a
# starter that composes with nothing.
CONTEXTS = {
    "alone": lambda c: c,  # decomposed and composed again
    "ordered after a mark of class 240": lambda c: "q" + HIGH + c,
    "ordered before a mark of class 1": lambda c: "q" + c + LOW,
    # U+0301 composes with "a" unless the character blocks it.
    "between a base and a mark": lambda c: "a" + c + "\u0301",
    "between two marks": lambda c: "q\u0301" + c + "\u0323",
}


@functools.cache
def compositions():
    """The canonical pairs of Python's Unicode database, as (first, second)."""
    pairs = []
    for cp in CODE_POINTS:
        d = unicodedata.decomposition(chr(cp))
        if d and not d.startswith("<") and len(d.split()) == 2:
            pairs.append(tuple(chr(int(x, 16)) for x in d.split()))
    return pairs


def compare_lines(hooks, reference, lines):
    """The lines whose NFC here differs from the reference's, as code point lists."""
    text = "\n".join(lines)
    ours = hooks.nfc(text.encode())[0].decode()
    theirs = reference(text)
    if ours == theirs:
        return []
    return [[f"U+{ord(ch):04X}" for ch in line] for line, a, b in zip(lines, ours.split("\n"), theirs.split("\n"))
            if a != b][:10]


@pytest.fixture(scope="module")
def reference_nfc(oracle):
    return oracle("tokenizers.normalizers").NFC().normalize_str


@pytest.mark.parametrize("context", CONTEXTS)
def test_every_code_point_as_the_reference_normalizes_it(hooks, reference_nfc, context):
    """Every code point (the marks of Unicode versions after 9.0 among them) in a
    context that shows its combining class, its decomposition or whether it
    blocks a composition."""
    make = CONTEXTS[context]
    lines = [make(chr(cp)) for cp in CODE_POINTS if cp != 0x0A]
    assert compare_lines(hooks, reference_nfc, lines) == []


def test_compositions_as_the_reference_makes_them(hooks, reference_nfc):
    """Every canonical pair: composed, with a mark of the old Unicode between
    (which does not block), and with each mark of a later Unicode between."""
    lines = []
    for first, second in compositions():
        lines += [first + second, first + HIGH + second, first + LOW + second]
        lines += [first + late + second for late in ("\u1acd", "\U00016ff0", "\u08d3", "\U0001e4ec")]
    assert compare_lines(hooks, reference_nfc, lines) == []


def test_the_checks_never_pass_text_the_reference_changes(hooks, reference_nfc):
    """needs_nfc and is_valid_nfc: text the reference changes is never taken
    as already normalized; the checks may ask to normalize text it leaves
    as it is (ICU's own quick check), which normalizing then leaves too."""
    rng = random.Random(7)
    pool = [chr(cp) for cp in CODE_POINTS if unicodedata.category(chr(cp))[0] == "M"]
    pool += ["\u1acd", "\u1ac1", "\U00016ff0", "\U0001e4ec", "\U00010efd", "\U00011930", "\U00011935", "a", "q"]
    for _ in range(20000):
        text = "".join(rng.choice(pool) for _ in range(rng.randint(1, 4)))
        nfc, needs, valid = hooks.nfc(text.encode())
        expected = reference_nfc(text)
        assert nfc.decode() == expected, [f"U+{ord(c):04X}" for c in text]
        if expected != text:
            assert needs and not valid, [f"U+{ord(c):04X}" for c in text]
        assert valid == (not needs)


@pytest.mark.parametrize("offset", range(0, 140, 3))
def test_a_later_mark_anywhere_in_a_long_text(hooks, reference_nfc, offset):
    """A mark of a later Unicode at every place in the 64-byte blocks the
    search for such marks reads, in Latin, Devanagari and CJK text: the
    search of a text normalized in pieces covers all of it; in one piece, it
    covers what NFC changed (here a decomposed e before and after)."""
    for filler in ("x", "\u0915", "\u4e2d", "\u00e9"):
        for late in ("q\u0345\u1acd", "a\U00016ff0\u0301", "\U00011935\U00011930"):
            text = "e\u0301" + filler * offset + late + filler * 70 + "e\u0301"
            expected = reference_nfc(text)
            for piece in (None, 64):
                got = hooks.nfc(text.encode(), piece)[0] if piece else hooks.nfc(text.encode())[0]
                assert got.decode() == expected, (filler, late, piece)


@pytest.mark.parametrize("seed", range(6))
def test_later_marks_among_scattered_changes(hooks, reference_nfc, seed):
    """Text that NFC changes here and there, with a mark of a later Unicode
    where the change would move or compose it or where nothing changes:
    each changed stretch is searched for them in turn, up to a budget (64
    stretches in text this short) past which the rest is searched whole."""
    rng = random.Random(seed)
    changes = ["e\u0301", "\u1100\u1161", "q\u0345\u0301", "\u0958"]
    # Later marks that ICU's NFC would move or compose, and some it leaves.
    moved = ["q\u0345\u1acd", "a\U00016ff0\u0301", "\U00011935\U00011930"]
    kept = ["q\u1acd", "\U0001e4ec"]
    words = ["plain", "\u4e2d\u6587", "\u0915\u093e", "\u00e9t\u00e9", "\U0001f600"]
    # A few changes, and more than the budget before the last tenth.
    for units, place in ((30, rng.randrange(30)), (100, rng.randrange(100)), (400, 360 + rng.randrange(40))):
        pieces = [rng.choice(words) for _ in range(units)]
        for k in rng.sample(range(units), units // 5):
            pieces[k] = rng.choice(changes)
        pieces[rng.randrange(units)] = rng.choice(kept)
        pieces[place] = rng.choice(moved)
        text = " ".join(pieces)
        assert hooks.nfc(text.encode())[0].decode() == reference_nfc(text), (units, text)


# ---------------------------------------------------------------------------
# Ids


def nfc_files(inventory):
    """The shared tokenizer.json files whose normalizer composes to NFC, by
    the data's inventory (their normalizer records as they are)."""
    def has_nfc(normalizer):
        if not normalizer:
            return False
        if normalizer.get("type") == "NFC":
            return True
        return any(has_nfc(n) for n in normalizer.get("normalizers") or [])

    return [name for name, entry in json.loads(inventory.read_text()).items() if has_nfc(entry["normalizer"])]


def mark_rich_text(rng, units, marks):
    """Bases followed by up to four marks drawn from every block that has
    marks (so the marks of later Unicode versions come often), with
    decomposed Hangul, composable pairs and plain words between them."""
    blocks = {}
    for m in marks:
        blocks.setdefault(ord(m) >> 7, []).append(m)
    blocks = list(blocks.values())
    pairs = compositions()
    bases = ["a", "e", "o", "q", "\u03b1", "\u0438", "\u0915", "\u05d0", "\u1100\u1161", "\uac00", "\U00011935",
             "\U00011099", "\u0627", "x"]
    out = []
    for _ in range(units):
        roll = rng.random()
        if roll < 0.1:
            out.append(" word" + str(rng.randint(0, 99)) + " ")
        elif roll < 0.2:
            first, second = rng.choice(pairs)
            out.append(first + rng.choice(rng.choice(blocks)) + second)
        else:
            out.append(rng.choice(bases) + "".join(rng.choice(rng.choice(blocks)) for _ in range(rng.randint(0, 4))))
    return "".join(out)


def test_ids_of_mark_rich_text_equal_the_reference(data, oracle):
    """Every shared tokenizer.json with an NFC step: `encode` and the batch
    methods (whose big document is cut into pieces, each normalized on its
    own) give the reference's ids on text thick with marks of every
    Unicode version."""
    tokenizers = oracle("tokenizers")
    # The marks of the Unicode `regex` knows, the newest at hand.
    marks = oracle("regex").findall(r"\p{M}", "".join(map(chr, CODE_POINTS)))
    names = nfc_files(data("hf", "inventory.json"))
    assert "qwen3" in names
    rng = random.Random(11)
    docs = [mark_rich_text(rng, 400, marks) for _ in range(20)]
    big = mark_rich_text(rng, 32000, marks)
    # Past 256 KiB a batch shares its document out in pieces over two or more pool threads.
    assert len(big.encode()) > 270000
    for name in names:
        path = data("hf", name, "tokenizer.json")
        ours = quorvex_rs.BPETokenizer.from_hf(path)
        reference = tokenizers.Tokenizer.from_file(str(path))
        want = [e.ids for e in reference.encode_batch(docs + [big], add_special_tokens=False)]
        for k, (doc, ids) in enumerate(zip(docs, want)):
            assert ours.encode(doc).tolist() == ids, (name, k)
        assert ours.encode(big).tolist() == want[-1], name
        assert ours.encode_batch_list(docs + [big]) == want, name
        assert ours.encode_batch_list([big], parallel=False) == want[-1:], name
