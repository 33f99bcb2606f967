"""The o200k-family vector side: the shared block steps, the block kernels and the block loop.

Oracles: `regex` with the two split patterns (test_o200k.py checks the scalar rules against it), the scalar rules
themselves where the text is not UTF-8, and a byte classifier written here. What is checked:

- the tail-run classifier and the block context, as tables;
- the kernels' masks on both instruction sets (the class masks of every byte value at every position, both kernels
  alike on random bytes, the tables of worked blocks);
- the property the block loop relies on when it reads the kernels' answers, for every block of every grid of random
  ASCII text, code and mixed text, against the cut of `regex`;
- every forced path and hash, with one state and with a fresh state per pretoken, with 0 to 63 bytes prepended,
  against the scalar path and `regex`;
- the block loop's long pretokens and the states it leaves; bytes that are not UTF-8; long runs that must finish.
"""
import itertools
import json
import random

import pytest

# The oracle of the split patterns (skipped without it, a failure under CI).
regex = pytest.importorskip("regex")

KINDS = ["O200k", "O200kNoContractions"]
PATTERNS = {}


@pytest.fixture(scope="module", autouse=True)
def patterns(data):
    """The split patterns of the tokenizers that select the two kinds (gpt4o, mistral_nemo)."""
    for kind, name in (("O200k", "gpt4o"), ("O200kNoContractions", "mistral_nemo")):
        pre = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))["pre_tokenizer"]
        PATTERNS[kind] = regex.compile(pre["pretokenizers"][0]["pattern"]["Regex"])


def reference(kind, text: bytes):
    return [m.encode() for m in PATTERNS[kind].findall(text.decode())]

NONE = (1 << 64) - 1
ALL = NONE


def bits(*positions):
    return sum(1 << b for b in positions)


# ---------------------------------------------------------------------------
# Shared block steps

TAIL_RUNS = [
    # (bytes before pos, from the start of the text?, result)
    (b"/", True, "NotTail"),
    (b"/\n", True, "InTail"),
    (b"\n/", True, "NotTail"),
    (b"\n\n", True, "NotTail"),
    (b"a\n", False, "NotTail"),
    (b"!\n", False, "InTail"),
    (b"a//", False, "NotTail"),
    (b"a/\n/", False, "InTail"),
    (b"\x01\n", False, "InTail"),
    (b"1\r\n", False, "NotTail"),
    ("\u0301\n/\n".encode(), False, "Undetermined"),
    ("\u0301/\n".encode(), False, "InTail"),
    ("\u20ac\n".encode(), False, "InTail"),
    ("\u00a0\n".encode(), False, "NotTail"),
    (b"x" + b"\n" * 9, False, "NotTail"),
    (b"x!" + b"\n" * 9, False, "InTail"),
    (b"x!" + b"\n" * 10, False, "Undetermined"),
    (b"x" + b"\n" * 10, False, "Undetermined"),
    (b"\n" * 10, True, "Undetermined"),
    (b"\n" * 9, True, "NotTail"),
    (b"!" + b"/\n" * 4 + b"/", False, "InTail"),
    # Not UTF-8 before the run: the rules read other characters there.
    (b"a\x80\n", False, "Undetermined"),
    ("\u00e9".encode() + b"\x80\n", False, "Undetermined"),
    (b"\xe2\xc3\xa9\n\n", False, "Undetermined"),
    (b"\xe4!/\n", False, "Undetermined"),
    (b"\xf0ab!\n", False, "Undetermined"),
]


@pytest.mark.parametrize("before, at_start, want", TAIL_RUNS)
def test_punct_tail_run(hooks, before, at_start, want):
    text = (b"" if at_start else b"qq ") + before
    assert hooks.o200k_punct_tail_run(text + b"xyz", len(text)) == want


def test_block_context(hooks):
    zero = dict.fromkeys(["prev_letter", "prev_upper", "prev_caseless", "prev_space", "prev_other_ws", "prev_punct",
                          "prev_ws", "prev_digit", "prev_prefix_blocked", "prev_prefix_blocked_at", "punct_tail",
                          "undetermined"], 0)
    rows = [
        (b"a//", {"prev_punct": 1, "prev_prefix_blocked": 1}),
        (b"a\n", {"prev_ws": 1}),
        (b" \n", {"prev_ws": 1, "prev_prefix_blocked": 1}),
        ("\u00e9/".encode(), {"undetermined": 1}),
        (b"!\n", {"punct_tail": 1}),
        (b"x" + b"\n" * 10, {"undetermined": 1}),
    ]
    for before, fields in rows:
        text = b"qq " + before
        assert hooks.o200k_block_context(text + b"xyz", len(text)) == {**zero, **fields}, before
    with pytest.raises(ValueError):
        hooks.o200k_block_context(b"ab", 2)


# ---------------------------------------------------------------------------
# Class masks and kernels

def scalar_classes(block: bytes):
    tests = [lambda b: 0x41 <= (b | 0x20) - 0x20 + 0x20 <= 0x7A and ((b | 0x20) - 0x61) % 256 <= 25,
             lambda b: 0x30 <= b <= 0x39, lambda b: b == 0x20, lambda b: b in (0x09, 0x0B, 0x0C),
             lambda b: b in (0x0A, 0x0D), lambda b: b >= 0x80, lambda b: b == 0x27, lambda b: 0x41 <= b <= 0x5A,
             lambda b: b == 0x2F]
    return tuple(sum(1 << i for i, b in enumerate(block) if test(b)) for test in tests)


def test_class_masks_of_every_byte_at_every_position(hooks, isa):
    values = bytes(range(256))
    for shift in range(64):
        text = (values[shift:] + values[:shift]) * 2
        for n in (0, 64, 128, 192):
            assert hooks.o200k_class_masks(text, n, isa) == scalar_classes(text[n:n + 64]), (shift, n)


def test_kernels_agree_on_random_bytes(hooks):
    if "avx512" not in hooks.driver_paths():
        pytest.skip("this processor has no avx512 path")
    rng = random.Random(8104)
    for _ in range(3000):
        n = rng.choice([0, 1, 2, rng.randrange(200)])
        length = rng.choice([n + 69, n + 70, n + 64 + rng.randrange(100)])
        alphabet = rng.choice([None, b"aB1 '\n\r/\t!.x9 ", b" \n", b"/\n!"])
        text = bytes(rng.getrandbits(8) if alphabet is None else rng.choice(alphabet) for _ in range(length))
        for kind in KINDS:
            assert hooks.o200k_block_masks(text, n, kind, "avx2") == hooks.o200k_block_masks(text, n, kind,
                                                                                             "avx512"), (text, n)


# (context, block, byte after, kinds, boundaries, slow); the block is filled with spaces to 64 bytes and
# followed by the byte after and more text.
SPACES = list(range(64))
KERNEL_ROWS = [
    (b"x", b" " * 64, b" ", KINDS, None, None),
    (b"x", b" " * 64, b"a", KINDS, bits(0, 63), 0),
    (b".", b"fooBar ABc ABcD aBC ABCdef", b"x", KINDS, bits(3, 6, 10, 14, 15, 17, 19, 26, 63), 0),
    (b".", b"1234567 12 x", b"x", ["O200k"], bits(0, 3, 6, 7, 8, 10, 12, 63), 0),
    (b".", b"1234567 12 x", b"x", ["O200kNoContractions"], bits(*range(11), 12, 63), 0),
    (b"9", b"1234567 x", b"x", ["O200k"], bits(7, 9, 63), bits(*range(7))),
    (b"9", b"1234567 x", b"x", ["O200kNoContractions"], bits(*range(8), 9, 63), 0),
    (b".", b"it's it'll IT'S you're we've I'd 'sx x's's", b"x", ["O200k"],
     bits(10, 15, 22, 28, 32, 34, 36, 40, 42, 63), bits(2, 3, 4)),
    (b".", b"x'l x'la x'L x'Ll don't", b"x", ["O200k"], bits(5, 8, 10, 12, 17, 23, 63), bits(1, 2, 3)),
    (b"a", b"xyz'd", b"x", ["O200k"], bits(5, 63), 0),
    (b"a", b"x'd", b"x", ["O200k"], bits(63), bits(1, 2, 3)),
    (b"a", b"xy'd", b"x", ["O200k"], bits(63), bits(2, 3, 4)),
    (b".", b"a" * 61 + b"'dd", b"x", ["O200k"], 0, bits(61, 62, 63)),
    (b".", b"!\n/x a\n/x a/\nx", b"x", KINDS, bits(3, 4, 6, 7, 9, 11, 13, 14, 63), 0),
    (b".", b"a  \n  b c\n\n d \t\ne", b"x", KINDS, bits(1, 4, 5, 7, 9, 11, 13, 16, 17, 63), 0),
    (b".", b"a !b a!b  !b\t!b ,.b", b"x", KINDS, bits(1, 3, 4, 6, 8, 9, 11, 12, 13, 15, 18, 19, 63), 0),
    (b"a" + b"\n" * 10, b"\n/x", b"x", KINDS, bits(3, 63), bits(0, 1, 2)),
    (b".", b"it's x's's", b"x", ["O200kNoContractions"], bits(2, 4, 6, 8, 10, 63), 0),
    (b".", b"don't", b"x", ["O200kNoContractions"], bits(3, 5, 63), 0),
    (b"a", b"'s", b"x", ["O200kNoContractions"], bits(0, 2, 63), 0),
    (b"a", b"'s", b"x", ["O200k"], bits(63), bits(0, 1, 2)),
    (b".", b" 'sx", b"x", ["O200kNoContractions"], bits(0, 2, 4, 63), 0),
    # Characters of 0x80 and above: marks, numbers, case classes, characters crossing into the block, white
    # space of two and three bytes.
    # A mark right after a letter before the block continues that letter's run; after a mark, not decided.
    ("a\u0301".encode(), b"bcd efg", b"x", KINDS, bits(3, 7, 63), 0),
    ("!\u0301\u0301".encode(), b"bcd efg", b"x", KINDS, bits(7, 63), bits(0, 1, 2, 3, 4)),
    # A mark after a letter, or after such a mark, continues the letter's run like a caseless letter and is
    # decided in the block; a mark after anything else may continue punctuation or open a run, and stays slow.
    (b".", "ab\u0301cd efg".encode(), b"x", KINDS, bits(6, 10, 63), 0),
    (b".", "\u0915\u093f \u0916\u0940\u0964 x".encode(), b"x", KINDS, bits(6, 13, 16, 18, 63), 0),
    # Twenty-four bytes of 0x80 and above or more in a script of long words (leads 0xE0-0xE9). With a lead 0xE0 or
    # 0xE1 (Indic scripts, Thai) a block of three-byte letters, marks and punctuation is decided, also after a
    # letter and marks before the block, and so is one with a character of two or four bytes (by the non-ASCII
    # path); a mark right after punctuation or a number leaves it to the rules whole. Otherwise a block of three-byte caseless letters and punctuation (ideographs,
    # kana, CJK and fullwidth punctuation) is decided, and one with any other character of 0x80 and above (a
    # number, a mark, white space, a cased letter) left to the rules whole. In other scripts the block is decided.
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e\u0964 x".encode(),
     b"x", KINDS, bits(18, 37, 40, 42, 63), 0),
    ("\u092e\u0947\u0902".encode(), "\u0939\u0948\u0902 \u092f\u0939\u093e\u0901 \u0938\u092d\u0940 "
     "\u0932\u094b\u0917\u0964 x".encode(), b"x", KINDS, bits(9, 22, 32, 42, 45, 47, 63), 0),
    ("\u0915\u093f\u0902".encode(), "\u0901 \u092f\u0939\u093e\u0901 \u0938\u092d\u0940 \u0932\u094b"
     "\u0917\u0964 x".encode(), b"x", KINDS, bits(3, 16, 26, 36, 39, 41, 63), 0),
    ("\u0915\u093f\u0902\u0901\u093c".encode(), "\u0915\u0916\u0917 \u0928\u092e\u0938\u094d\u0924\u0947 "
     "\u0926\u0941\u0928\u093f\u092f\u093e\u0964 x".encode(), b"x", KINDS, bits(9, 28, 47, 50, 52, 63), 0),
    ("\u0915\u093f\u0902\u0901\u093c\u0902".encode(), "\u0915\u0916\u0917 \u0928\u092e\u0938\u094d\u0924"
     "\u0947 \u0926\u0941\u0928\u093f\u092f\u093e\u0964 x".encode(), b"x", KINDS, 0, ALL),
    (".\u0964\u093f".encode(), "\u0915\u0916\u0917 \u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928"
     "\u093f\u092f\u093e\u0964 x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947\u0964\u0902 \u0926\u0941\u0928\u093f\u092f\u093e "
     "x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e.\u0902 "
     "x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e \u0967\u0968 "
     "x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947\u00a0\u0926\u0941\u0928\u093f\u092f\u093e \u0938\u092d"
     "\u0940 \u0932\u094b\u0917\u0964 x".encode(), b"x", KINDS, bits(18, 38, 48, 58, 61, 63), 0),
    (b".", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e \U0001F600 "
     "\u0938\u092d\u0940\u0964 x".encode(), b"x", KINDS, bits(18, 37, 42, 52, 55, 57, 63), 0),
    # Vietnamese: letters of U+1E00-U+1EFF (lead 0xE1) among two-byte ones.
    (b".", "Vi\u1ec7t Nam \u0111\xe3 c\xf3 nh\u1eefng b\u01b0\u1edbc ph\xe1t tri\u1ec3n m\u1ea1nh m\u1ebd "
     "x".encode(), b"x", KINDS, bits(6, 10, 15, 19, 27, 35, 41, 49, 56, 61, 63), 0),
    (b".", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a \u0e17\u0e38\u0e01\u0e04"
     "\u0e19 x".encode(), b"x", KINDS, bits(30, 46, 48, 63), 0),
    (b".", "\u3072\u3089\u304c\u306a\u3068\u30ab\u30bf\u30ab\u30ca x".encode(), b"x", KINDS,
     bits(27, 29, 63), 0),
    ("\u4e2d".encode(), "\u6587\u3001\u6f22\u5b57\u3002\u300c\u5f15\u300d\uff0c\u30fc\u4dc0\u4e00 ab\u4e8c!"
     .encode(), b"x", KINDS, bits(3, 12, 18, 21, 27, 30, 36, 42, 43, 63), 0),
    (b".", "\u6f22\u5b57\u3007\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57 x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u6f22\u5b57\u304b\u3099\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22 x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u6f22\u5b57\uff21\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57 x".encode(), b"x", KINDS, 0, ALL),
    (b".", "\u0412\u0441\u0451 \u0445\u043e\u0440\u043e\u0448\u043e, \u041c\u0438\u0440! \u041a\u0430\u043a "
     "\u0434\u0435\u043b\u0430? \u041f\u0440\u0438\u0432\u0435\u0442".encode(), b"x", KINDS,
     bits(6, 19, 20, 27, 28, 35, 44, 45, 58, 63), 0),
    # Hangul: dense blocks of three-byte letters and ASCII, after a letter, after a space, with a letter crossing into
    # the block; a mark right after punctuation may continue it and stays slow.
    (b".", "\uc548\ub155\ud558\uc138\uc694 \uc138\uacc4! \ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8\uc785\ub2c8\ub2e4 "
     "x".encode(), b"x", KINDS, bits(15, 22, 23, 33, 52, 54, 63), 0),
    ("\uac00\ub098".encode(), "\ub2e4 \ub77c\ub9c8! \ubc14\uc0ac\uc544 \uc790\ucc28\uce74 \ud0c0\ud30c\ud558 "
     "x".encode(), b"x", KINDS, bits(3, 10, 11, 21, 31, 41, 43, 63), 0),
    ("\uac00\ub098 ".encode(), "\ub2e4 \ub77c\ub9c8! \ubc14\uc0ac\uc544 \uc790\ucc28\uce74 \ud0c0\ud30c\ud558 "
     "x".encode(), b"x", KINDS, bits(3, 10, 11, 21, 31, 41, 43, 63), 0),
    ("\uac00\ub098".encode() + b"\xeb", b"\x8b\xa4" + " \ub77c\ub9c8! \ubc14\uc0ac\uc544 \uc790\ucc28\uce74 "
     "\ud0c0\ud30c\ud558 x".encode(), b"x", KINDS, bits(2, 9, 10, 20, 30, 40, 42, 63), 0),
    (b".", "\uc548\ub155\ud558\uc138\uc694 \uc138\uacc4!\ua66f \ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8\uc785\ub2c8\ub2e4 "
     "x".encode(), b"x", KINDS, bits(15, 36, 55, 57, 63), bits(*range(22, 30))),
    (b".", "a \u0301b x\u0301y".encode(), b"x", KINDS, bits(10, 63), bits(*range(1, 8))),
    (b".", "a!\u0301b !!\u0301 x".encode(), b"x", KINDS, bits(63), bits(*range(1, 14))),
    (b".", "ab\u0663cd 12".encode(), b"x", ["O200k"], bits(6, 7, 9, 63), bits(1, 2, 3, 4)),
    (b".", "ab\u0663cd 12".encode(), b"x", ["O200kNoContractions"], bits(6, 7, 8, 9, 63), bits(1, 2, 3, 4)),
    (b".", "\u00e9\u00c9 \u00c9\u00c9 a\u00c9 \u00e9B \u01c5a \u00c9\u00e9".encode(), b"x", KINDS,
     bits(2, 4, 9, 11, 13, 16, 17, 21, 26, 63), 0),
    (b".", "a\u02b0B a\u02b0b \u4e2dB".encode(), b"x", KINDS, bits(4, 9, 14, 63), bits(3, 13)),
    (b"x\xc3", b"\xa9bc D", b"x", KINDS, bits(3, 5, 63), 0),
    (b"x\xe4\xb8", b"\xadB c", b"x", KINDS, bits(2, 4, 63), bits(1)),
    (b"x\xe3\x80", b"\x80a b", b"x", KINDS, bits(2, 4, 63), bits(0, 1)),
    (b"x\xd9", b"\xa3123 x", b"x", ["O200k"], bits(4, 6, 63), bits(0, 1, 2, 3)),
    (b"x\xd9", b"\xa3123 x", b"x", ["O200kNoContractions"], bits(2, 3, 4, 6, 63), bits(0, 1)),
    (b"x\xe2\x82", b"\xacabc", b"x", KINDS, bits(4, 63), 0),
    (b" \xe2\x82", b"\xacabc", b"x", KINDS, bits(1, 4, 63), 0),
    (b"x", "a \u00a0b a\u00a0\u00a0b \u3000\n\u3000 c".encode(), b"x", KINDS,
     bits(1, 2, 5, 7, 9, 12, 17, 20, 22, 63), 0),
    (b"x", b"a" * 62 + b"\xe3\x80", b"\x80", KINDS, 0, bits(61, 62, 63)),
    ("\u0663".encode(), b"123 x", b"x", ["O200k"], bits(3, 5, 63), bits(0, 1, 2)),
    ("\u0663".encode(), b"123 x", b"x", ["O200kNoContractions"], bits(0, 1, 2, 3, 5, 63), 0),
    (b".", "abc'\u017fx".encode(), b"x", ["O200k"], bits(7, 63), bits(3, 4, 5)),
    (b".", "abc'\u00e9x".encode(), b"x", ["O200k"], bits(7, 63), bits(3, 4, 5)),
    (b".", "abc'\u017fx".encode(), b"x", ["O200kNoContractions"], bits(3, 7, 63), 0),
    (b".", "abc'\u00e9x".encode(), b"x", ["O200kNoContractions"], bits(3, 7, 63), 0),
    (b".", "\u00e9's x'\u00e9".encode(), b"x", ["O200kNoContractions"], bits(2, 4, 6, 9, 63), 0),
    ("a\u0301\n".encode(), b"/abc", b"x", KINDS, bits(4, 63), bits(0, 1)),
    # Not UTF-8 in the block or before it: the rules' characters there depend on where they start, so the
    # block is left to them whole (a stray continuation byte, a lead cut short by a space).
    (b"x", b"ab\x80cd ef", b"x", KINDS, 0, ALL),
    (b" a", b"\xc3 word", b"x", KINDS, 0, ALL),
    (b" a\xe4\xb8", b" b ", b"x", KINDS, 0, ALL),
    (b".", b"ab \xc0\xaf", b"x", KINDS, 0, ALL),
    # Complete sequences that are no characters are read alike by both: an encoded surrogate, a value above
    # U+10FFFF.
    (b".", b"ab \xed\xa0\x80 \xf4\x90\x80\x80 c", b"x", KINDS, bits(2, 6, 11, 13, 63), 0),
    # Not UTF-8 four bytes back: the scalar rules read F0 50 40 21 as one character.
    (b"a" * 59 + b" \xf0\x50\x40\x21", b"!abc", b"x", KINDS, 0, ALL),
]


@pytest.mark.parametrize("row", range(len(KERNEL_ROWS)))
def test_kernel_rows(hooks, isa, row):
    before, block, after, kinds, boundaries, slow = KERNEL_ROWS[row]
    text = before + block.ljust(64, b" ") + after + b"yyyyyyyy"
    for kind in kinds:
        got = hooks.o200k_block_masks(text, len(before), kind, isa)
        want = (0, ALL) if boundaries is None else (boundaries, slow)
        assert got == want, (kind, [i for i in range(64) if got[0] >> i & 1], [i for i in range(64) if got[1] >> i & 1])
    assert hooks.o200k_block_masks(b"q" * 69, 0, kinds[0], isa) == (0, ALL)
    assert hooks.o200k_block_masks(b"q" * 70, 0, kinds[0], isa) == (1, 0)


def ascii_text(rng, length):
    """Random ASCII rich in the kernels' corner cases."""
    pieces = ["'s", "'T", "'re", "'LL", "'vE", "'d", "'x", "'", "''s", "x's's", "don't", "\r\n", "\n\n ", " \t", "  ",
              "!!\n", "!\n/", "a/\n", "//\n\n", "/x", " /", "1234567", "12", "9'", "fooBar", "ABc", "aBC", "\t!b",
              " " * 70, "\n" * 12, "/" * 11, " !\n \n", "\x0b\x0c", "\x01", "\x7f"]
    out = []
    while len(out) < length:
        if rng.random() < 0.35:
            out.append(rng.choice(pieces))
        else:
            pool = rng.choice(["abcdefghxyzs", "ABCDEFXYZS", "0123456789", " \n\t\r", ".,;!?()/'-"])
            out.extend(rng.choice(pool) for _ in range(rng.randrange(1, 9)))
    return "".join(out)


def test_rules_equal_regex_on_ascii(hooks):
    rng = random.Random(8101)
    for _ in range(40):
        text = ascii_text(rng, 2000).encode()
        for kind in KINDS:
            assert hooks.step_pieces(text, kind) == reference(kind, text)


def test_reader_property(hooks, data, isa):
    rng = random.Random(8102)
    texts = [ascii_text(rng, 3000).encode() for _ in range(30)]
    texts += [data("corpus", "code.txt").read_bytes()[50_000:50_000 + 65_536],
              data("corpus", "mixed.ascii.jsonl").read_bytes()[:65_536],
              data("corpus", "en.txt").read_bytes()[:65_536], data("corpus", "de.txt").read_bytes()[:65_536],
              data("corpus", "mixed.jsonl").read_bytes()[:65_536]]
    texts += [bytes(rng.getrandbits(8) for _ in range(3000)) for _ in range(5)]
    for text in texts:
        for kind in KINDS:
            assert hooks.o200k_reader_property(text, kind, isa) is None, (kind, text[:80])


# ---------------------------------------------------------------------------
# Every path against the scalar one and `regex`

CORPUS = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
          "emoji.txt", "code.txt", "mixed.jsonl", "mixed.ascii.jsonl"]


def test_paths_at_every_grid_offset(hooks, data, vector_paths):
    rng = random.Random(8105)
    bodies = [ascii_text(rng, rng.randrange(200, 900)).encode() for _ in range(8)]
    bodies += [data("corpus", "code.txt").read_bytes()[:700], b" " * 200 + b"x", b"x" * 60 + b"'re" * 40,
               b"!" + b"\n" * 100 + b"/" * 30 + b"a"]
    for body in bodies:
        for prefix in range(64):
            text = ascii_text(rng, prefix).encode()[:prefix] + body
            for kind in KINDS:
                assert hooks.paths_agree(text, kind, fresh=True) is None, (kind, prefix, body[:60])
                if prefix % 16 == 0:
                    assert hooks.step_pieces(text, kind) == reference(kind, text)


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_slices_on_every_path(hooks, data, vector_paths, name):
    body = data("corpus", name).read_bytes()
    for kind in KINDS:
        assert hooks.paths_agree(body[:40_000], kind, fresh=True) is None, kind
        assert hooks.paths_agree(body[:400_000], kind) is None, kind
        for prefix in range(0, 64, 7):
            assert hooks.paths_agree(b"." * prefix + body[100_000:100_000 + 65_536], kind) is None, (kind, prefix)


def test_random_bytes_on_every_path(hooks, vector_paths, time_alarm):
    rng = random.Random(8106)
    alphabet = [b"a", b"B", b" ", b"'", b"s", b"1", b"\n", b"\r", b"/", b"\t", b"!", b"\x80", b"\xc3\xa9", b"\xe4",
                b"\xf0", b"\xff", b"\xc0"]
    with time_alarm(120):
        for _ in range(150):
            if rng.random() < 0.5:
                text = bytes(rng.getrandbits(8) for _ in range(rng.randrange(64, 600)))
            else:
                text = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(64, 600)))
            for kind in KINDS:
                assert hooks.paths_agree(text, kind, fresh=True) is None, (kind, text)
    for lead in range(56, 64):
        text = b"a" * lead + b" \xf0\x50\x40\x21!abc" + b" word" * 30
        for kind in KINDS:
            assert hooks.paths_agree(text, kind, fresh=True) is None, (kind, lead)


# ---------------------------------------------------------------------------
# Non-ASCII text: multilingual, around the block edges, and with ill-formed bytes spliced in

# Pieces that put the non-ASCII rules at work: a mark before CR or LF or an upper-case letter, an upper-case
# letter after a caseless one, non-ASCII digits beside ASCII digit runs, white space of two and three bytes,
# U+017F and other letters after an apostrophe, punctuation prefixes of two and three bytes, tails after them.
EDGE_PIECES = ["a\u0301\n", "a\u0301\r\n", "x\u0301 y", "\u00e9\u0301B", "\u0301", "\u4e2dB", "\u02b0B", "a\u02b0b",
               "\u4e2d\u00c9a", "\u00e9\u00c9", "\u01c5a", "a\u01c5", "\u0663", "12\u0663", "\u066312", "1\u06634567",
               "\u0663\u0664\u0665\u0666", "\u00a0", "\u3000", "  \u00a0x", "\u3000\n\u3000 ", "\u2003\u2003\n",
               "\u0085", "\u2028", "'\u017f", "x'\u017f", "x'\u017fx", "x'\u00e9", "x'S\u00e9", "\u20acabc",
               " \u20acabc", "!\u20ac\nx", "\u20ac/\n\u00e9", "/\u00e9", "\u00ab/dev/\u00bb", "\U0001F600",
               "\U0001F600\U0001F600a", "\U00020000x", "\u00b2\u00b3", "\u0915\u093f", "\u0645\u064e"]


def multilingual_text(rng, length, classes):
    """Random text over characters `unicodedata` and `regex` class alike, ASCII and the edge pieces."""
    out = []
    while len(out) < length:
        r = rng.random()
        if r < 0.3:
            out.append(rng.choice(EDGE_PIECES))
        elif r < 0.45:
            out.append(ascii_text(rng, rng.randrange(1, 12)))
        else:
            cls = rng.choice([0, 0, 0, 1, 2, 3])
            out.extend(rng.choice(classes[cls]) for _ in range(rng.randrange(1, 7)))
    return "".join(out)


def edge_bodies(rng, classes):
    """Texts whose edge pieces sit at each of the bytes 58 to 69 (around bits 63 and 0 of a block when the
    grid starts at the text; the prepended bytes move them across every other offset)."""
    bodies = []
    for piece in EDGE_PIECES:
        at = rng.randrange(58, 70)
        head = ascii_text(rng, at)[:at] if rng.random() < 0.5 else multilingual_text(rng, at, classes)
        head = head.encode()[:at].decode(errors="ignore")
        bodies.append((head + piece + multilingual_text(rng, 80, classes)).encode())
    return bodies


def test_reader_property_on_non_ascii_text(hooks, data, agreeing_chars, isa):
    rng = random.Random(8107)
    texts = [data("corpus", name).read_bytes()[100_000:100_000 + 65_536] for name in CORPUS]
    texts += [multilingual_text(rng, 3000, agreeing_chars).encode() for _ in range(20)]
    for text in texts:
        for kind in KINDS:
            assert hooks.o200k_reader_property(text, kind, isa) is None, (kind, text[:80])


@pytest.mark.parametrize("mark", ["\u0301", "\u0903", "\U0001D167", "\u0301\u0302"])
def test_reader_property_after_a_mark_and_a_long_tail(hooks, isa, mark):
    # A mark where a piece starts is a letter run of its own to the rules, but the kernels read it as punctuation
    # with the CR, LF and "/" after it as its tail: a "/" after four or more line breaks, which the rules make the
    # prefix of the next letter run, lay past the slow bytes around the mark.
    for before, tail, after in itertools.product(["", " ", ".", "x ", "\u4e2d"],
                                                 ["\n\n\n\n/", "\r\n\r\n//", "\n/\n/\n/", "\n" * 9 + "/", "////"],
                                                 ["\u00e9", "\u0436", "\u4e2d", "a", " ", "1", "'s", "\u0301"]):
        text = ("q" * 40 + before + mark + tail + after + " xyz" * 20).encode()
        for kind in KINDS:
            assert hooks.o200k_reader_property(text, kind, isa) is None, (kind, text[40:60])
            assert hooks.paths_agree(text, kind, fresh=True) is None, (kind, text[40:60])
            assert hooks.step_pieces(text, kind) == reference(kind, text), (kind, text[40:60])


def test_non_ascii_text_at_every_grid_offset(hooks, agreeing_chars, vector_paths):
    rng = random.Random(8108)
    bodies = edge_bodies(rng, agreeing_chars) + [multilingual_text(rng, 400, agreeing_chars).encode()
                                                 for _ in range(4)]
    for i, body in enumerate(bodies):
        for prefix in range(i % 4, 64, 4):
            text = multilingual_text(rng, prefix, agreeing_chars).encode()[:prefix]
            text = text.decode(errors="ignore").encode() + body
            for kind in KINDS:
                assert hooks.paths_agree(text, kind, fresh=prefix % 8 < 4) is None, (kind, prefix, body[:60])
                assert hooks.step_pieces(text, kind) == reference(kind, text), (kind, prefix, body[:60])


def test_ill_formed_bytes_spliced_into_text(hooks, agreeing_chars, vector_paths):
    # Stray continuation bytes, C0/C1, sequences cut short by what the rules read specially, F5-FF leads.
    rng = random.Random(8109)
    cut_by = [b"1", b" ", b"a", b"\r", b"\n", b"/", b"'", b"\xc3\xa9", b"\x80"]
    splices = [b"\x80", b"\xbf", b"\x80\x80", b"\xc0", b"\xc1\xbf", b"\xf5\x80\x80\x80", b"\xff", b"\xfe\x80",
               b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]
    splices += [lead + cut for lead in (b"\xc3", b"\xe4", b"\xe4\xb8", b"\xf0", b"\xf0\x9f", b"\xf0\x9f\x98")
                for cut in cut_by]
    for i, splice in enumerate(splices):
        body = multilingual_text(rng, 200, agreeing_chars).encode()
        at = rng.randrange(50, 75)
        text = body[:at] + splice + body[at:]
        for prefix in range(i % 3, 64, 3):
            padded = b"." * prefix + text
            for kind in KINDS:
                assert hooks.paths_agree(padded, kind, fresh=prefix % 2 == 0) is None, (kind, prefix, splice)
    # The cases the rules pin: a lead cut short by a space inside a word, and before a block's first byte.
    for kind in KINDS:
        assert hooks.step_pieces(b" ab\xc3 word", kind) == [b" ab\xc3 word"]
        for lead in range(0, 64):
            text = b"x" * lead + b" a\xe4\xb8 b " + b"z" * 80
            assert hooks.paths_agree(text, kind, fresh=True) is None, (kind, lead)
            assert b" a\xe4\xb8 b" in hooks.step_pieces(text, kind)


def test_two_and_three_byte_characters_of_every_kind(hooks, vector_paths, two_and_three_byte_characters):
    # Every two- and three-byte sequence, in order (each character beside its neighbours in the code space, so marks
    # follow letters and other marks), shuffled, and one by one among ASCII bytes of every class, at three grid
    # offsets: the non-ASCII block path classes most characters by groups of code points of one class, the scalar
    # rules one by one. Runs with no ASCII between are dense enough that some scripts go to the rules whole; with
    # ASCII between, every block goes to the non-ASCII path. The sequences that are not UTF-8 (overlong forms,
    # surrogates) come as a text of their own, and sprinkled among the rest.
    well_formed, not_utf8 = two_and_three_byte_characters
    rng = random.Random(45)
    mixed = well_formed[:]
    rng.shuffle(mixed)
    fillers = [b"", b"", b"a", b"B", b" ", b"  ", b".", b"1", b"'", b"\n", b"\t", b"/", b"ab ", b"x. ", b" 12 "]
    spread = [c + b"".join(rng.choice(fillers) for _ in range(rng.randrange(1, 8))) for c in well_formed]
    spread_mixed = [c + b"".join(rng.choice(fillers) for _ in range(rng.randrange(1, 5))) for c in mixed[:20_000]]
    sprinkled = rng.sample(well_formed, 3000) + rng.sample(not_utf8, 30)
    rng.shuffle(sprinkled)
    texts = [b"".join(well_formed), b"".join(mixed[:30_000]), b"".join(spread), b"".join(spread_mixed),
             b"".join(not_utf8), b"".join(sprinkled)]
    for text in texts:
        for prefix in (b"", b"a", b" x"):
            for kind in KINDS:
                assert hooks.paths_agree(prefix + text, kind) is None, (kind, prefix)


# Characters of the blocks dense in three-byte leads of 0xE2-0xE9 (Chinese and Japanese text), which the kernels
# cut by a path of their own when all such characters are caseless letters or punctuation: ideographs, kana and
# the prolonged sound mark, CJK and fullwidth punctuation, and the code points of U+3000-U+9FFF that are none of
# these (ideographic space, Lm, Nl and marks of U+3000-U+303F, hiragana marks, unassigned points, the hexagram
# symbols U+4DC0-U+4DFF, fullwidth digits and Latin letters, general punctuation and its spaces).
CJK_COMMON = ([chr(c) for c in range(0x4E00, 0xA000, 37)] + [chr(c) for c in range(0x3400, 0x4DC0, 41)] +
              [chr(c) for c in range(0x3041, 0x3097)] + [chr(c) for c in range(0x30A1, 0x30FB)] +
              list("\u30fc\u3005\u3001\u3002\u300c\u300d\uff0c\uff08\uff09\uff1a\uff1f\u201c\u201d\u2500\u2502\u2026"))
CJK_RARE = ([chr(c) for c in range(0x3000, 0x3041)] + [chr(c) for c in range(0x3097, 0x30A1)] +
            [chr(c) for c in range(0x30FB, 0x3100)] + [chr(c) for c in range(0x4DB0, 0x4E00)] +
            [chr(c) for c in range(0x9FE0, 0xA000)] + [chr(c) for c in range(0xFF00, 0xFFF0, 3)] +
            [chr(c) for c in range(0x2000, 0x2070)])
CJK_ASCII = [" ", "\n", "\r\n", "abc", "ABC", "Ab", "aB", "123", "1", ",", ". ", "'s", "'", "/", "!\n", "  ", "\t"]


def script_text(rng, length, rare, between, word, p_rare, p_between):
    """Random text of `length` pieces or more: a rare piece with probability p_rare, a piece from `between` with
    p_between, else word(rng)'s characters."""
    out = []
    while len(out) < length:
        r = rng.random()
        if r < p_rare:
            out.append(rng.choice(rare))
        elif r < p_rare + p_between:
            out.append(rng.choice(between))
        else:
            out.extend(word(rng))
    return "".join(out)


def cjk_text(rng, length):
    return script_text(rng, length, CJK_RARE, CJK_ASCII,
                       lambda rng: [rng.choice(CJK_COMMON) for _ in range(rng.randrange(1, 12))], 0.05, 0.07)


def assert_blocks_agree_at_every_grid_offset(hooks, isa, bodies, agree):
    # Each text at every offset of the grid (so that every character crosses a block edge at each of its bytes),
    # against the scalar path, and against `regex` on every eighth offset where both Unicode versions class every
    # character alike (`agree`, a set of code points); the reader property on the text itself.
    for i, body in enumerate(bodies):
        for prefix in range(64):
            text = ("x. " * 22)[:prefix].encode() + body.encode()
            for kind in KINDS:
                assert hooks.paths_agree(text, kind, fresh=prefix % 2 == 0) is None, (kind, prefix, body[:40])
                if prefix % 8 == i % 8 and all(ord(c) < 0x80 or ord(c) in agree for c in body):
                    assert hooks.step_pieces(text, kind) == reference(kind, text), (kind, prefix, body[:40])
        for kind in KINDS:
            assert hooks.o200k_reader_property(body.encode(), kind, isa) is None, (kind, body[:40])


def test_cjk_blocks_at_every_grid_offset(hooks, isa, vector_paths, unicode_versions_agree):
    # Dense runs of ideographs, kana and punctuation with ASCII and the rarer code points among them, each text at
    # every offset of the grid. Each text ends in ASCII words, whose kernel boundaries the block loop takes after whatever came before.
    rng = random.Random(8110)
    agree = set(unicode_versions_agree(sorted({ord(c) for c in CJK_COMMON + CJK_RARE})))
    tail = " words after it" * 12
    bodies = [cjk_text(rng, 400) + tail for _ in range(6)]
    bodies += ["".join(rng.choice(CJK_COMMON) for _ in range(300)) + tail,
               "\u6f22" * 100 + "\u3000" + "\u5b57" * 100 + tail,
               "\u6f22\u5b57\u3002" * 60 + "\u30fc" * 50 + "ABC\u4e2d" * 20 + "\u4dc0\u4e00" * 40 + tail]
    # Every code point of the rarer ones, of U+3000-U+30FF and of U+FF00-U+FFFF (whose groups hold letters and
    # punctuation by single code points) alone among ideographs, at three offsets of the grid.
    for c in sorted(set(CJK_RARE) | {chr(c) for c in [*range(0x3000, 0x3100), *range(0xFF00, 0x10000)]}):
        body = ("\u6f22\u5b57" * 6 + c + "\u6f22\u5b57" * 6 + "\u3002") * 3 + tail
        for prefix in (0, 1, 2):
            for kind in KINDS:
                assert hooks.paths_agree(b"x" * prefix + body.encode(), kind) is None, (kind, prefix, hex(ord(c)))
    assert_blocks_agree_at_every_grid_offset(hooks, isa, bodies, agree)


# Characters of the blocks dense in three-byte leads of 0xE0 and 0xE1 (Indic scripts and Thai), which the kernels
# cut by the three-byte block path when all such characters are letters, marks and punctuation: words of letters
# each followed by up to four marks, the punctuation between them (dandas, ASCII), and the characters that send a
# block to the rules (digits of the scripts, a mark right after punctuation, a space or a digit).
INDIC_SCRIPTS = [(0x0905, 0x0939, 0x093E, 0x094D), (0x0985, 0x09B9, 0x09BE, 0x09CD), (0x0B85, 0x0BB9, 0x0BBE, 0x0BCD),
                 (0x0E01, 0x0E2E, 0x0E31, 0x0E3A), (0x0D85, 0x0DC6, 0x0DCF, 0x0DDF)]
INDIC_BETWEEN = [" ", " ", " ", "\n", "\u0964 ", "\u0965", ". ", ", ", "'s ", "!\n", "  ", "\u0964\u0964", "/"]
INDIC_RARE = ["\u0966\u0967", "1", "12 ", "\u0964\u093f", ".\u0902", " \u0902", "\u0967\u0902", "\u0970", "A",
              "aB", "\u00a0", "\u200d", "\u0900", "\u0e50", "\U0001F600", "\u0e46"]


def indic_text(rng, length):
    first, last, mark_first, mark_last = rng.choice(INDIC_SCRIPTS)

    def letter_and_marks(rng):
        return [chr(rng.randrange(first, last + 1))] + [chr(rng.randrange(mark_first, mark_last + 1))
                                                        for _ in range(rng.choice([0, 0, 1, 1, 2, 3, 4]))]

    return script_text(rng, length, INDIC_RARE, INDIC_BETWEEN, letter_and_marks, 0.04, 0.21)


def test_indic_blocks_at_every_grid_offset(hooks, isa, vector_paths, unicode_versions_agree):
    # Dense words of Indic and Thai letters with runs of marks, punctuation and ASCII between, and the rarer
    # characters among them, each text at every offset of the grid, so that a block also starts after every length
    # of run of marks.
    rng = random.Random(8111)
    tail = " words after it" * 12
    bodies = [indic_text(rng, 300) + tail for _ in range(8)]
    # Every code point of U+0900-U+0E7F alone among Devanagari words, at three offsets of the grid.
    for cp in range(0x0900, 0x0E80):
        body = ("\u0915\u093f\u0902\u0917 \u0928\u0947" + chr(cp) + "\u092e\u0941 ") * 3 + tail
        for prefix in (0, 1, 2):
            for kind in KINDS:
                assert hooks.paths_agree(b"x" * prefix + body.encode(), kind) is None, (kind, prefix, hex(cp))
    agree = set(unicode_versions_agree(sorted({ord(c) for body in bodies for c in body})))
    assert_blocks_agree_at_every_grid_offset(hooks, isa, bodies, agree)


@pytest.mark.parametrize("run", [b"\n", b"/", b"\x80", b" ", b"'", b"7", b"\xe4" + b"\x80" * 999])
def test_long_runs_finish_on_every_path(hooks, driver_pieces, vector_paths, time_alarm, run):
    text = b"!" + run * (3_000_000 // len(run)) + b"ab"
    with time_alarm(60):
        for kind in KINDS:
            want = hooks.step_pieces(text, kind)
            for path in vector_paths:
                assert driver_pieces(text, kind, path, "mul") == want, (kind, path)


def test_long_pretokens_and_the_states_left(hooks, hashes, driver_records, reference_records, vector_paths):
    n = 70_000
    rows = [(b"ab " + b"c" * n + b"!", [b"ab", b" " + b"c" * n, b"!"]),
            (b"ab" + b" " * n + b"cd", [b"ab", b" " * (n - 1), b" cd"])]
    for text, pieces in rows:
        for kind in KINDS:
            assert hooks.step_pieces(text, kind) == pieces
            expected = reference_records(pieces)
            for path in vector_paths:
                for hash in hashes:
                    got, counts, states = driver_records(text, kind, path, hash)
                    assert got.tolist() == expected[hash].tolist() and counts == [3], (kind, path, hash)
                    pos = len(text)
                    block = pos // 64 * 64
                    assert states[0] == (pos, block, block, 0, 0, 0, pos, NONE, 0, 0), (kind, path, hash)


# ---------------------------------------------------------------------------
# The tokenizers that select the two kinds, on every forced path

@pytest.fixture(scope="module", params=["gpt4o", "mistral_nemo"])
def hf_documents(request, data):
    """(tokenizer.json path, [(document, ids of the tokenizer as loaded)]) over paragraphs of every corpus file."""
    from quorvex_rs import BPETokenizer

    path = data("hf", request.param, "tokenizer.json")
    ours = BPETokenizer.from_hf(path)
    docs = []
    for name in CORPUS:
        text = data("corpus", name).read_bytes()[:300_000].decode(errors="ignore")
        docs += [d[:5000] for d in text.split("\n\n") if d][:25]
    return path, [(d, ours.encode(d).tolist()) for d in docs]


def test_tokenizers_as_loaded_give_the_reference_ids(hf_documents, oracle):
    file, docs = hf_documents
    reference = oracle("tokenizers").Tokenizer.from_file(str(file))
    for doc, ids in docs:
        assert ids == reference.encode(doc, add_special_tokens=False).ids, (file.parent.name, doc[:100])


@pytest.mark.parametrize("path", ["scalar", "avx2", "avx512"])
@pytest.mark.parametrize("hash", ["crc", "mul"])
def test_tokenizers_on_forced_paths(hooks, hf_documents, path, hash):
    # Every path and hash variant gives the ids of the tokenizer as loaded
    # (the reference's, by the test above).
    file, docs = hf_documents
    tok = hooks.tok_from_hf(str(file), path, hash)
    if tok is None:
        pytest.skip(f"this processor cannot run {path} with {hash}")
    for doc, ids in docs:
        assert hooks.tok_encode(tok, doc).tolist() == ids, (file.parent.name, doc[:100])
