"""NFC as HuggingFace `tokenizers` applies it, whose normalizer knows an older
Unicode than the system's ICU: a character it does not know stays where it
is, combines with nothing and blocks what follows from the base before it."""
import functools
import hashlib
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


def our_nfc(hooks, text, piece=None):
    """Our NFC of `text` as str (in pieces of `piece` bytes when given)."""
    return (hooks.nfc(text.encode(), piece) if piece else hooks.nfc(text.encode()))[0].decode()


def digest(text):
    """A short fingerprint of a text: the first 16 hex digits of the SHA-256 of its UTF-8."""
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def stretch_by_stretch(hooks, text, sep):
    """Our NFC of `text` taken one stretch at a time between the `sep`
    characters (each a starter that composes with nothing, so the stretches
    normalize on their own): each stretch is short enough that its own
    search for later characters covers all of it, so this is the NFC of the
    whole text with the whole text searched."""
    return sep.join(our_nfc(hooks, stretch) for stretch in text.split(sep))


@pytest.fixture(scope="module")
def reference_nfc(oracle):
    return oracle("tokenizers.normalizers").NFC().normalize_str


def context_lines(context):
    return [CONTEXTS[context](chr(cp)) for cp in CODE_POINTS if cp != 0x0A]


def composition_lines():
    lines = []
    for first, second in compositions():
        lines += [first + second, first + HIGH + second, first + LOW + second]
        lines += [first + late + second for late in ("\u1acd", "\U00016ff0", "\u08d3", "\U0001e4ec")]
    return lines


def first_lines_that_differ(lines, left, right):
    """The first lines whose forms in `left` and `right` (texts of lines) differ, as code point lists."""
    return [[f"U+{ord(ch):04X}" for ch in line] for line, a, b in zip(lines, left.split("\n"), right.split("\n"))
            if a != b][:10]


# The recorded fingerprints (digest) of the reference's NFC of the lines of
# each context, of the composition lines, and of the random texts of
# test_the_checks_never_pass_text_the_reference_changes, joined by "\n". The
# lines of compositions and the random texts come from `unicodedata`, whose
# Unicode version is recorded beside them.
CONTEXT_DIGESTS = {"alone": "28d44c18da7d3782", "ordered after a mark of class 240": "7f1ebf74d6c37c5f",
                   "ordered before a mark of class 1": "13175c42fff2fb1f",
                   "between a base and a mark": "3c5cfbdc5457abf6", "between two marks": "3709333834a03d34"}
UNIDATA_VERSION = "14.0.0"
COMPOSITIONS_DIGEST = "b6dfeea8c398acd1"
CHECKS_DIGEST = "8a38c9eb8f09a0be"


@pytest.mark.parametrize("context", CONTEXTS)
def test_every_code_point_as_the_reference_normalizes_it(hooks, reference_nfc, context):
    """Every code point (the marks of Unicode versions after 9.0 among them) in a
    context that shows its combining class, its decomposition or whether it
    blocks a composition."""
    lines = context_lines(context)
    assert compare_lines(hooks, reference_nfc, lines) == []
    assert digest(reference_nfc("\n".join(lines))) == CONTEXT_DIGESTS[context]


def check_stand_alone(hooks, lines, recorded):
    """The NFC of the lines joined by "\n" (thousands of changed stretches,
    past the budget of the search for later characters) equals that of each
    line alone and, where given, the recorded fingerprint."""
    text = "\n".join(lines)
    whole = our_nfc(hooks, text)
    assert first_lines_that_differ(lines, whole, stretch_by_stretch(hooks, text, "\n")) == []
    if recorded is not None:
        assert digest(whole) == recorded


@pytest.mark.parametrize("context", CONTEXTS)
def test_every_code_point_stand_alone(hooks, context):
    check_stand_alone(hooks, context_lines(context), CONTEXT_DIGESTS[context])


def test_compositions_as_the_reference_makes_them(hooks, reference_nfc):
    """Every canonical pair: composed, with a mark of the old Unicode between
    (which does not block), and with each mark of a later Unicode between."""
    lines = composition_lines()
    assert compare_lines(hooks, reference_nfc, lines) == []
    if unicodedata.unidata_version == UNIDATA_VERSION:
        assert digest(reference_nfc("\n".join(lines))) == COMPOSITIONS_DIGEST


def test_compositions_stand_alone(hooks):
    check_stand_alone(hooks, composition_lines(),
                      COMPOSITIONS_DIGEST if unicodedata.unidata_version == UNIDATA_VERSION else None)


def random_mark_texts():
    """20000 texts of one to four characters, mostly marks."""
    rng = random.Random(7)
    pool = [chr(cp) for cp in CODE_POINTS if unicodedata.category(chr(cp))[0] == "M"]
    pool += ["\u1acd", "\u1ac1", "\U00016ff0", "\U0001e4ec", "\U00010efd", "\U00011930", "\U00011935", "a", "q"]
    return ["".join(rng.choice(pool) for _ in range(rng.randint(1, 4))) for _ in range(20000)]


def test_the_checks_never_pass_text_the_reference_changes(hooks, reference_nfc):
    """needs_nfc and is_valid_nfc: text the reference changes is never taken
    as already normalized; the checks may ask to normalize text it leaves
    as it is (ICU's own quick check), which normalizing then leaves too."""
    texts = random_mark_texts()
    for text in texts:
        nfc, needs, valid = hooks.nfc(text.encode())
        expected = reference_nfc(text)
        assert nfc.decode() == expected, [f"U+{ord(c):04X}" for c in text]
        if expected != text:
            assert needs and not valid, [f"U+{ord(c):04X}" for c in text]
        assert valid == (not needs)
    if unicodedata.unidata_version == UNIDATA_VERSION:
        assert digest("\n".join(map(reference_nfc, texts))) == CHECKS_DIGEST


def test_the_checks_never_pass_text_that_normalizing_changes(hooks):
    """The same texts without the reference: what normalizing changes is
    never taken as normalized, the two checks always answer alike, and the
    normal form is its own normal form and the recorded one."""
    texts = random_mark_texts()
    forms = []
    for text in texts:
        nfc, needs, valid = hooks.nfc(text.encode())
        if nfc.decode() != text:
            assert needs and not valid, [f"U+{ord(c):04X}" for c in text]
        assert valid == (not needs)
        assert hooks.nfc(nfc)[0] == nfc, [f"U+{ord(c):04X}" for c in text]
        forms.append(nfc.decode())
    if unicodedata.unidata_version == UNIDATA_VERSION:
        assert digest("\n".join(forms)) == CHECKS_DIGEST


# Marks of a later Unicode, each in the form the reference leaves it in.
LATE_MARKS = ["q\u0345\u1acd", "a\U00016ff0\u0301", "\U00011935\U00011930"]


def late_mark_texts(offset):
    """(text, its NFC): a mark of a later Unicode `offset` characters into a
    long text, in Latin, Devanagari and CJK text, with a decomposed e at
    both ends."""
    for filler in ("x", "\u0915", "\u4e2d", "\u00e9"):
        for late in LATE_MARKS:
            body = filler * offset + late + filler * 70
            yield "e\u0301" + body + "e\u0301", "\u00e9" + body + "\u00e9"


@pytest.mark.parametrize("offset", range(0, 140, 3))
def test_a_later_mark_anywhere_in_a_long_text(hooks, offset):
    """A mark of a later Unicode at every place in the 64-byte blocks the
    search for such marks reads: the search of a text normalized in pieces
    covers all of it; in one piece, it covers what NFC changed (here a
    decomposed e before and after)."""
    for text, expected in late_mark_texts(offset):
        for piece in (None, 64):
            assert our_nfc(hooks, text, piece) == expected, (text, piece)


@pytest.mark.parametrize("offset", [0, 61, 139])
def test_the_forms_of_late_mark_texts_are_the_reference_ones(reference_nfc, offset):
    for text, expected in late_mark_texts(offset):
        assert reference_nfc(text) == expected, text


def scattered_texts(seed):
    """Three texts that NFC changes here and there, with a mark of a later
    Unicode where the change would move or compose it or where nothing
    changes: each changed stretch is searched for them in turn, up to a
    budget (64 stretches in text this short) past which the rest is searched
    whole. A few changes, and more than the budget before the last tenth,
    where the mark that NFC would move lies."""
    rng = random.Random(seed)
    changes = ["e\u0301", "\u1100\u1161", "q\u0345\u0301", "\u0958"]
    # Later marks that ICU's NFC would move or compose, and some it leaves.
    moved = ["q\u0345\u1acd", "a\U00016ff0\u0301", "\U00011935\U00011930"]
    kept = ["q\u1acd", "\U0001e4ec"]
    words = ["plain", "\u4e2d\u6587", "\u0915\u093e", "\u00e9t\u00e9", "\U0001f600"]
    texts = []
    for units, place in ((30, rng.randrange(30)), (100, rng.randrange(100)), (400, 360 + rng.randrange(40))):
        pieces = [rng.choice(words) for _ in range(units)]
        for k in rng.sample(range(units), units // 5):
            pieces[k] = rng.choice(changes)
        pieces[rng.randrange(units)] = rng.choice(kept)
        pieces[place] = rng.choice(moved)
        texts.append(" ".join(pieces))
    return texts


# The fingerprints (digest) of the NFC of scattered_texts(seed), the reference's.
SCATTERED_DIGESTS = {0: ["da574e8e6999d79b", "51ec83b3ea358a4f", "3aa9200e6f797d8a"],
                     1: ["6aeecaf213fb254f", "2c5c691648ea15c4", "870f2bd013cec7ba"],
                     2: ["ea526980e49526d6", "86011195177ed9a4", "bbf65f6d1d83d322"],
                     3: ["bcfc3fab2bc83aed", "c38afb3c18dfa208", "38b32b87c094fee5"],
                     4: ["ede9a39590f28276", "ce16476eacf6ff1d", "8f421614e1a89b5f"],
                     5: ["88eabd5b8d9f70fb", "ae66e6ef9208fa17", "ad88fff0b4b23f79"]}


@pytest.mark.parametrize("seed", range(6))
def test_later_marks_among_scattered_changes(hooks, reference_nfc, seed):
    texts = scattered_texts(seed)
    for text in texts:
        assert our_nfc(hooks, text) == reference_nfc(text), (len(text), text)
    assert [digest(reference_nfc(text)) for text in texts] == SCATTERED_DIGESTS[seed]


@pytest.mark.parametrize("seed", range(6))
def test_later_marks_among_scattered_changes_stand_alone(hooks, seed):
    """The same texts without the reference: the NFC of each equals that of
    its words taken one by one (each short enough to be searched whole),
    that of its pieces of 64 bytes (searched whole before they are cut) and
    the recorded form."""
    texts = scattered_texts(seed)
    for text in texts:
        whole = our_nfc(hooks, text)
        assert whole == stretch_by_stretch(hooks, text, " "), (len(text), text)
        assert whole == our_nfc(hooks, text, 64), (len(text), text)
    assert [digest(our_nfc(hooks, text)) for text in texts] == SCATTERED_DIGESTS[seed]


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


def mark_rich_text(rng, units, marks, pairs=None):
    """Bases followed by up to four marks drawn from every block that has
    marks (so the marks of later Unicode versions come often), with
    decomposed Hangul, composable pairs (by default every canonical pair)
    and plain words between them."""
    blocks = {}
    for m in marks:
        blocks.setdefault(ord(m) >> 7, []).append(m)
    blocks = list(blocks.values())
    pairs = pairs or compositions()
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
    # The recorded ids of the fixed texts are the reference's.
    docs, big = fixed_mark_rich_texts()
    for name, recorded in FIXED_TEXT_IDS.items():
        reference = tokenizers.Tokenizer.from_file(str(data("hf", name, "tokenizer.json")))
        want = [e.ids for e in reference.encode_batch(docs + [big], add_special_tokens=False)]
        assert ids_digest(want) == recorded, name


# Marks of many blocks, those of Unicode versions after 9.0 among them, and
# canonical pairs, for texts that do not depend on the Unicode version of a
# library.
FIXED_MARKS = ["\u0300", "\u0301", "\u0308", "\u0323", "\u0327", "\u0334", "\u0345", "\u05b0", "\u05c2",
               "\u064b", "\u0670", "\u0897", "\u08d3", "\u0903", "\u093c", "\u094d", "\u0e31", "\u0e48",
               "\u1ab0", "\u1ac1", "\u1acd", "\u1dc0", "\u1dfa", "\u20d0", "\u20f0", "\u302a", "\u3099",
               "\ufe20", "\ufe2f", "\U000101fd", "\U00010efd", "\U00011930", "\U0001d167", "\U00016ff0",
               "\U0001e4ec", "\U0001e8d0"]
FIXED_PAIRS = [("A", "\u0300"), ("e", "\u0301"), ("o", "\u0308"), ("c", "\u0327"), ("\u03b1", "\u0301"),
               ("\u0438", "\u0306"), ("\u0915", "\u093c"), ("\u1100", "\u1161"), ("\uac00", "\u11a8"),
               ("\U00011935", "\U00011930"), ("\U00011099", "\U000110ba"), ("\u0627", "\u0653")]
# The fingerprints (ids_digest) of the ids of fixed_mark_rich_texts by each
# shared tokenizer.json with an NFC step, the reference's.
FIXED_TEXT_IDS = {"qwen3": "c9f2eb46029933e8"}


def fixed_mark_rich_texts():
    """(20 documents, one big document) of mark-rich text over FIXED_MARKS and FIXED_PAIRS."""
    rng = random.Random(12)
    docs = [mark_rich_text(rng, 400, FIXED_MARKS, FIXED_PAIRS) for _ in range(20)]
    return docs, mark_rich_text(rng, 32000, FIXED_MARKS, FIXED_PAIRS)


def ids_digest(rows):
    """A short fingerprint of lists of ids."""
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]


def test_ids_of_mark_rich_text_as_recorded(data, hooks):
    """Without the reference: `encode` and the batch methods (whose big
    document is cut into pieces, each normalized on its own) give the same
    ids, the recorded ones, and decode to the NFC of the text."""
    names = nfc_files(data("hf", "inventory.json"))
    assert sorted(FIXED_TEXT_IDS) == sorted(names)
    docs, big = fixed_mark_rich_texts()
    assert len(big.encode()) > 270000
    for name in names:
        ours = quorvex_rs.BPETokenizer.from_hf(data("hf", name, "tokenizer.json"))
        got = [ours.encode(doc).tolist() for doc in docs + [big]]
        assert ours.encode_batch_list(docs + [big]) == got, name
        assert ours.encode_batch_list([big], parallel=False) == got[-1:], name
        assert ours.decode(got[-1]) == hooks.nfc(big.encode())[0], name
        assert ids_digest(got) == FIXED_TEXT_IDS[name], name
