"""The o200k-family chunk drivers on every CPU path and both hash variants.

Oracle: the pieces of the kind's step (checked against `regex` in
test_o200k.py) turned into records in Python by the record rule
(`reference_records` of the folder's conftest, both hash formulas computed
independently). The drivers must give exactly those records, call after call,
from a state started at any offset, and leave the state where the next call
continues. This build has no o200k block kernels: every path takes the scalar
side, on which a call moves the state's `pos` and nothing else.
"""
import random

import numpy as np
import pytest

CHUNK = 256
KINDS = ["o200k", "o200k_no_contractions"]
NONE = (1 << 64) - 1


@pytest.fixture(scope="module")
def paths(hooks):
    return hooks.r50k_paths()


@pytest.fixture(scope="module")
def hashes(hooks):
    return hooks.r50k_driver_hashes()


def initial_state(start, vector):
    return (start, start, start, 0, 0, 0, start if vector else NONE, NONE, 0, 0)


def driver_records(hooks, text, kind, path, hash, start=0, prefetch=False):
    """(records as an n x 4 uint64 array, counts, states) of repeated driver calls."""
    packed, counts, states = hooks.o200k_records(text, kind, path, hash, start, prefetch=prefetch)
    return np.frombuffer(packed, dtype="<u8").reshape(-1, 4), counts, states


@pytest.fixture(scope="module")
def combos(paths, hashes):
    return [(path, hash) for path in paths for hash in hashes]


@pytest.fixture(scope="module")
def check_records(hooks, combos, reference_records):
    """check_records(kind, text, start=0, only=None): every path and hash (or the pair `only`)
    against the reference, from `start`."""

    def check(kind, text, start=0, only=None):
        pieces = hooks.o200k_pieces(text, kind, "scalar", False, start)
        expected = reference_records(pieces, start)
        ends = np.cumsum([len(p) for p in pieces]).tolist()
        for path, hash in [only] if only else combos:
            got, counts, states = driver_records(hooks, text, kind, path, hash, start)
            assert all(c == CHUNK for c in counts[:-1]) and counts[-1] < CHUNK, counts
            if not np.array_equal(got, expected[hash]):
                bad = next(i for i in range(min(len(got), len(expected[hash])) + 1)
                           if i >= len(got) or i >= len(expected[hash])
                           or not np.array_equal(got[i], expected[hash][i]))
                pytest.fail(f"{kind} {path}/{hash}, start {start}: record {bad} differs (got "
                            f"{got[bad:bad + 2].tolist()}, expected {expected[hash][bad:bad + 2].tolist()}); "
                            f"text {text[:200]!r}")
            # After each call the state stands at the end of its last record;
            # nothing but `pos` has moved.
            done = 0
            for count, state in zip(counts, states):
                done += count
                pos = start + (ends[done - 1] if done else 0)
                assert state == (pos,) + initial_state(start, path != "scalar")[1:], (kind, path, hash)
            assert states[-1][0] == len(text)

    return check


# ---------------------------------------------------------------------------
# Records


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text, record", [
    (b"abc", {"crc": (0x636261, 3 << 56, 0, 0x11784B0A), "mul": (0x636261, 3 << 56, 0, 0x814A15F1BB921804)}),
    (b"a", {"crc": (0x61, 1 << 56, 0, 0x74B37D7F), "mul": (0x61, 1 << 56, 0, 0xB2AA5D5309935EA6)}),
])
def test_worked_records(hooks, paths, hashes, kind, text, record):
    for path in paths:
        for hash in hashes:
            recs, counts, _ = driver_records(hooks, text, kind, path, hash)
            assert (recs.tolist(), counts) == ([list(record[hash])], [1]), (path, hash)


def random_text(rng, length):
    pieces = ["a", "Zq", "fooBar", "HELLO", "World", " ", "  ", "\n", "\r\n", "\t", "1", "2024", "123456", "'",
              "'s", "'LL", "'re", "'ve", "'\u017f", ".", "!?", "\"", "/", "//\n", "é", "É", "\u01c5", "中", "😀",
              "\u00a0", "\u3000", "\u0301", "\u0663", "\u00b2", "\u200b", "\u0085"]
    return "".join(rng.choice(pieces) for _ in range(length))[:length]


def random_bytes(rng, length):
    if rng.random() < 0.5:
        return bytes(rng.getrandbits(8) for _ in range(length))
    alphabet = [b"a", b"B", b" ", b"'", b"s", b"1", b"\n", b"/", b"\x80", b"\xbf", b"\xc0", b"\xc5", b"\xe3",
                b"\xf0", b"\xff", b"!", "é".encode(), "中".encode()]
    return b"".join(rng.choice(alphabet) for _ in range(length))[:length]


@pytest.mark.parametrize("kind", KINDS)
def test_random_text_at_every_offset(kind, check_records):
    rng = random.Random(f"o200k drivers text {kind}")
    for _ in range(8):
        body = random_text(rng, rng.randrange(100, 1500)).encode()
        for prefix in range(64):
            check_records(kind, random_text(rng, prefix).encode()[:prefix] + body)


@pytest.mark.parametrize("kind", KINDS)
def test_random_bytes_at_every_offset(kind, check_records):
    rng = random.Random(f"o200k drivers bytes {kind}")
    for _ in range(6):
        body = random_bytes(rng, rng.randrange(100, 1200))
        for prefix in range(64):
            check_records(kind, random_bytes(rng, prefix) + body)


@pytest.mark.parametrize("kind", KINDS)
def test_states_started_at_any_offset(kind, check_records, data):
    rng = random.Random(f"o200k drivers starts {kind}")
    texts = [random_text(rng, 3000).encode(), random_bytes(rng, 3000), data("corpus", "en.txt").read_bytes()[:20_000],
             data("corpus", "ja.txt").read_bytes()[:20_000]]
    for text in texts:
        for start in [0, 1, 63, 64, len(text) - 1, len(text)] + rng.sample(range(len(text)), 8):
            check_records(kind, text, start)


CORPUS = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
          "emoji.txt", "code.txt"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", CORPUS)
def test_corpus(kind, name, data, check_records, combos):
    raw = data("corpus", name).read_bytes()
    check_records(kind, raw[:400_000])
    # A 64 KB slice cut at an arbitrary byte (a character may be cut), from a
    # state started at each offset 0 to 63, the paths and hashes taking turns.
    at = random.Random(name).randrange(0, len(raw) - 70_000)
    piece = raw[at:at + 65_536]
    for start in range(64):
        check_records(kind, piece, start, only=combos[start % len(combos)])


# ---------------------------------------------------------------------------
# Calls and lengths


@pytest.mark.parametrize("kind, text, counts", [
    ("o200k_no_contractions", b"7" * 300, [256, 44]),
    ("o200k", b"7" * 300, [100]),
    ("o200k_no_contractions", b"12345", [5]),
    ("o200k", b"ab" + b" ab" * 255 + b" c", [256, 1]),
    ("o200k", b"ab" + b" ab" * 255, [256, 0]),          # exactly 256
    ("o200k_no_contractions", b"9" * 256, [256, 0]),
    ("o200k_no_contractions", b"9" * 512, [256, 256, 0]),
    ("o200k", b"", [0]),
])
def test_counts_of_calls(hooks, paths, hashes, kind, text, counts, check_records):
    for path in paths:
        for hash in hashes:
            assert hooks.o200k_records(text, kind, path, hash)[1] == counts, (path, hash)
    check_records(kind, text)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("pieces", [
    [b"x" * 15],
    [b"x" * 16],
    [b"a" * 15, b" " + b"b" * 15, b"!"],
    [b"ab", b" " + b"c" * 70_000, b"!"],
    [b"ab", b" " * 69_999, b" cd"],
    [b"\x80" * 66_000],
])
def test_pretoken_lengths(hooks, kind, pieces, check_records, reference_records):
    text = b"".join(pieces)
    assert hooks.o200k_pieces(text, kind, "scalar", False) == pieces
    check_records(kind, text)
    recs = reference_records(pieces)["mul"]
    # Keyed up to 15 bytes (the length in the top byte), then no key and the length as hash.
    for rec, piece in zip(recs.tolist(), pieces):
        if len(piece) < 16:
            assert rec[1] >> 56 == len(piece)
        else:
            assert rec[0] == rec[1] == 0 and rec[3] == len(piece)


@pytest.mark.parametrize("kind", KINDS)
def test_pretokens_near_the_end_of_the_text(kind, check_records):
    # A short pretoken within the last 15 bytes keys like the same bytes elsewhere.
    for n in range(1, 40):
        check_records(kind, b"Hello, World! " * 3 + b"x" * n)
        check_records(kind, "é".encode() * n + b" \xe3")


@pytest.mark.parametrize("kind", KINDS)
def test_entry_takes_the_process_hash(hooks, hashes, data, kind, reference_records):
    # The entry the encoder calls: CRC-32C exactly when the processor has SSE4.2.
    variant = "crc" if "crc" in hashes else "mul"
    rng = random.Random(8)
    for text in [data("corpus", "en.txt").read_bytes()[:50_000], random_bytes(rng, 5000), b"", b"a" * 70_000]:
        expected = reference_records(hooks.o200k_pieces(text, kind, "scalar", False))[variant]
        recs, counts, states = driver_records(hooks, text, kind, "auto", "auto")
        assert np.array_equal(recs, expected)
        assert states[-1][0] == len(text)


@pytest.mark.parametrize("kind", KINDS)
def test_prefetch_changes_nothing(hooks, paths, hashes, data, kind):
    text = data("corpus", "code.txt").read_bytes()[:30_000]
    for path in paths:
        for hash in hashes:
            plain = driver_records(hooks, text, kind, path, hash)
            fetched = driver_records(hooks, text, kind, path, hash, prefetch=True)
            assert np.array_equal(plain[0], fetched[0]) and plain[1:] == fetched[1:]


@pytest.mark.parametrize("args, message", [
    ((b"abc", "o200k", "sse", "crc"), "unknown path"),
    ((b"abc", "o200k", "scalar", "xor"), "unknown hash"),
    ((b"abc", "o200k", "auto", "mul"), "both auto"),
    ((b"abc", "cl100k", "scalar", "mul"), "unknown kind"),
    ((b"abc", "o200k", "scalar", "mul", 4), "start past the end"),
])
def test_hook_rejects_unknown_choices(hooks, args, message):
    with pytest.raises(ValueError, match=message):
        hooks.o200k_records(*args)
