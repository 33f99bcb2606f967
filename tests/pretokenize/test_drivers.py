"""Every pretokenizer kind of the table on every driver path and hash variant this processor has.

Oracle: the pieces of the kind's scalar step (each kind's own suite checks them against `regex` or the
reference tokenizers) turned into records in Python by the record rule (`reference_records` of the folder's
conftest, both hash formulas computed independently). Every path must give exactly those records, call after
call, on valid UTF-8 and on arbitrary bytes, with the 64-byte block grid at every phase, from a state started at
any pretoken end; the entry the encoder calls must give those of this processor's hash variant. A kind added to
the table is tested here without an edit.
"""
import random

import numpy as np
import pytest

CHUNK = 256
NONE = (1 << 64) - 1


def pytest_generate_tests(metafunc):
    if "kind" in metafunc.fixturenames:
        import _quorvex_testhooks

        metafunc.parametrize("kind", [name for name, _value, built in _quorvex_testhooks.fast_kinds() if built])


@pytest.fixture(scope="module")
def combos(paths, hashes):
    return [(path, hash) for path in paths for hash in hashes]


@pytest.fixture(scope="module")
def check_text(hooks, combos, driver_records, reference_records):
    """check_text(kind, text, start=0, pieces=None, only=None): every path and hash (or the pair `only`) against
    the reference from `start`, a pretoken end; `pieces` are the step's pieces of the whole text when known."""

    def check(kind, text, start=0, pieces=None, only=None):
        if pieces is None:
            pieces = hooks.step_pieces(text, kind)
        if start:
            # The pretokens after a pretoken end `start` of the whole text.
            ends = np.cumsum([len(p) for p in pieces]).tolist()
            assert start in ends
            pieces = pieces[ends.index(start) + 1:]
        expected = reference_records(pieces, start)
        ends = np.cumsum([start] + [len(p) for p in pieces]).tolist()
        for path, hash in [only] if only else combos:
            got, counts, states = driver_records(text, kind, path, hash, start)
            assert all(c == CHUNK for c in counts[:-1]) and counts[-1] < CHUNK, counts
            if not np.array_equal(got, expected[hash]):
                bad = next(i for i in range(min(len(got), len(expected[hash])) + 1)
                           if i >= len(got) or i >= len(expected[hash])
                           or not np.array_equal(got[i], expected[hash][i]))
                pytest.fail(f"{kind} {path}/{hash}, start {start}: record {bad} differs "
                            f"(got {got[bad:bad + 2].tolist()}, expected {expected[hash][bad:bad + 2].tolist()}); "
                            f"text {text[:200]!r}")
            # After each call the state stands at the end of its last record.
            done = 0
            for count, state in zip(counts, states):
                done += count
                assert state[0] == ends[done], (kind, path, hash)

    return check


# ---------------------------------------------------------------------------
# The table


def test_table_of_kinds(hooks, built_kinds):
    # Entry i is the FastKind of value i, by its enumerator's name; a kind the build lacks is refused by name.
    kinds = hooks.fast_kinds()
    assert [(name, value) for name, value, _built in kinds] == [
        ("R50k", 0), ("Cl100k", 1), ("Cl100kSingleDigits", 2), ("LettersMarks", 3), ("Cl100kNewlineRuns", 4),
        ("CjkSplit", 5), ("O200k", 6), ("O200kNoContractions", 7)]
    assert {"R50k", "Cl100k", "CjkSplit", "O200k"} <= set(built_kinds)
    for name, _value, built in kinds:
        if not built:
            with pytest.raises(ValueError, match="not built"):
                hooks.step_pieces(b"abc", name)
            with pytest.raises(ValueError, match="not built"):
                hooks.kind_records(b"abc", name, "scalar", "mul")
    with pytest.raises(ValueError, match="unknown kind"):
        hooks.step_pieces(b"abc", "r50k")


# ---------------------------------------------------------------------------
# Records


def test_reference_records_match_worked_examples(reference_records):
    records = reference_records([b"abc", b"a", b"x" * 16], start=5)
    assert records["crc"].tolist() == [[0x636261, 3 << 56, 5, 0x11784B0A], [0x61, 1 << 56, 8, 0x74B37D7F],
                                       [0, 0, 9, 16]]
    assert records["mul"].tolist() == [[0x636261, 3 << 56, 5, 0x814A15F1BB921804],
                                       [0x61, 1 << 56, 8, 0xB2AA5D5309935EA6], [0, 0, 9, 16]]


@pytest.mark.parametrize("text, record", [
    (b"abc", {"crc": (0x636261, 3 << 56, 0, 0x11784B0A), "mul": (0x636261, 3 << 56, 0, 0x814A15F1BB921804)}),
    (b"a", {"crc": (0x61, 1 << 56, 0, 0x74B37D7F), "mul": (0x61, 1 << 56, 0, 0xB2AA5D5309935EA6)}),
])
def test_worked_records(driver_records, combos, kind, text, record):
    for path, hash in combos:
        recs, counts, _ = driver_records(text, kind, path, hash)
        assert (recs.tolist(), counts) == ([list(record[hash])], [1]), (path, hash)


def test_hash_variants_differ(driver_records, hashes, kind):
    if "crc" not in hashes:
        pytest.skip("this processor has no SSE4.2")
    crc, _, _ = driver_records(b"abc def", kind, "scalar", "crc")
    mul, _, _ = driver_records(b"abc def", kind, "scalar", "mul")
    assert np.array_equal(crc[:, :3], mul[:, :3]) and not np.array_equal(crc[:, 3], mul[:, 3])


@pytest.mark.parametrize("text", [
    b"abcdefghijklmno",                          # 15 bytes: the short form, keys by copy
    b"abcdefghijklmnop",                         # 16 bytes: the long form
    b"abcdefghijklmno abcdefghijklmnop",         # both, mid-text and at the end
    b"x" * 15 + b" " + b"x" * 15 + b" " + b"x" * 40,
    "é".encode() * 7 + b"x" + b"!" * 20,         # 15 bytes of letters, then 20 of punctuation
    b"12 " + b"\n" * 17 + b"  " + b"z" * 14,
])
def test_fifteen_and_sixteen_byte_pretokens(check_text, kind, text):
    check_text(kind, text)


def test_same_pretoken_in_the_last_15_bytes_and_mid_text(hooks, driver_records, combos, kind):
    # The key of a pretoken near the end comes from a zeroed buffer, elsewhere from masked loads: same words.
    for piece in [b" the", b"abcdefghijklmn", b"'s", "\u4e2d\u6587".encode(), b"7", b"x"]:
        text = piece + b"\n" + b"q" * 40 + b"\n" + piece
        pieces = hooks.step_pieces(text, kind)
        if pieces[0] != piece or pieces[-1] != piece:
            continue
        for path, hash in combos:
            recs, _, _ = driver_records(text, kind, path, hash)
            first, last = recs[0].tolist(), recs[-1].tolist()
            assert (first[0], first[1], first[3]) == (last[0], last[1], last[3]), (piece, path, hash)
            assert last[2] == len(text) - len(piece)


def test_pretokens_near_the_end_of_the_text(check_text, kind):
    # A short pretoken within the last 15 bytes keys like the same bytes elsewhere.
    for n in range(1, 40):
        check_text(kind, b"Hello, World! " * 3 + b"x" * n)
        check_text(kind, "é".encode() * n + b" \xe3")


# ---------------------------------------------------------------------------
# Agreement with the scalar step, the grid at every phase


def random_text(rng, length):
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 3,
        "0123456789",
        " " * 8 + "\t\n\r\x0b\x0c",
        "'.,!?-_()[]{}\"#$%&*+/:;<=>@\\^`|~",
        "éüßñøçàΩπжЯ中文字日本語한국어ไทยअ",
        "\u01c5ÉÀ\u3041\u30a2\u4e00\u9fa5",
        "٣٤²½Ⅻ",
        "\u00a0\u3000\u2003\u0085\u2028",
        "\u0301\u0308\u200b\u00ad€™😀🚀",
        "'s'll're've'd'm't'S'LL'\u017f",
    ]
    out = []
    while len(out) < length:
        pool = rng.choice(pools)
        out.extend(rng.choice(pool) for _ in range(rng.randrange(1, 12)))
    return "".join(out)


def random_bytes(rng, length):
    mode = rng.randrange(3)
    if mode == 0:
        return bytes(rng.getrandbits(8) for _ in range(length))
    if mode == 1:
        alphabet = [b"a", b"B", b" ", b"  ", b"'", b"s", b"ll", b"1", b"\n", b"\r\n", b"\t", b"/", b"\x80", b"\xa0",
                    b"\xbf", b"\xc0", b"\xc2", b"\xc5", b"\xe3", b"\xe4", b"\xed", b"\xf0", b"\xf8", b"\xff", b"!",
                    b".", "é".encode(), "中".encode(), "\u3000".encode(), "\u00a0".encode(), "😀".encode()]
        out = b""
        while len(out) < length:
            out += rng.choice(alphabet)
        return out[:length]
    # Mostly valid UTF-8 with a few bytes damaged.
    data = bytearray(random_text(rng, length).encode()[:length])
    for _ in range(rng.randrange(1, 6)):
        if data:
            data[rng.randrange(len(data))] = rng.getrandbits(8)
    return bytes(data)


def test_random_text_every_grid_phase(check_text, kind):
    rng = random.Random(f"random text {kind}")
    for _ in range(24):
        body = random_text(rng, rng.randrange(100, 1500)).encode()
        for prefix in range(64):
            check_text(kind, random_text(rng, prefix).encode()[:prefix] + body)


def test_random_bytes_every_grid_phase(check_text, kind):
    rng = random.Random(f"random bytes {kind}")
    for _ in range(30):
        body = random_bytes(rng, rng.randrange(100, 1200))
        for prefix in range(64):
            check_text(kind, random_bytes(rng, prefix)[:prefix] + body)


CORPUS = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
          "emoji.txt", "code.txt"]


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_every_grid_phase(data, check_text, combos, kind, name):
    raw = data("corpus", name).read_bytes()
    # The first 400 KB with one carried state (thousands of records, many calls).
    check_text(kind, raw[:400_000])
    # A 64 KB slice cut at an arbitrary byte (a character may be cut) under every grid phase, the paths and
    # hashes taking turns.
    at = random.Random(name).randrange(64, len(raw) - 70_000)
    for prefix in range(64):
        check_text(kind, raw[at - prefix:at + 65_536], only=combos[prefix % len(combos)])


def test_edge_texts_every_grid_phase(hooks, kind):
    # Runs that straddle blocks, under every grid phase; the bulk comparison of every path with the scalar one.
    rng = random.Random(64)
    bodies = [b"  " * 40 + b"a", b" \n" * 50, "é".encode() * 70 + b" 1", b"'s" * 60, b"1" * 130 + b"a",
              "\u3000".encode() * 30 + b"x", b"x\r\n \t" * 30, b"!" * 200 + b"\r\n" * 20, b"ab'" * 70,
              "中文".encode() * 40 + b"12345", b"aB" * 80, b"\xe3\x81" * 50]
    for body in bodies:
        for prefix in range(64):
            text = random_bytes(rng, prefix)[:prefix] + body
            assert hooks.paths_agree(text, kind) is None, (prefix, body[:80])


@pytest.mark.parametrize("length", [*range(0, 20), *range(60, 76), *range(124, 140), 255, 256, 257])
def test_text_lengths_around_block_edges(check_text, kind, length):
    rng = random.Random(length)
    for _ in range(6):
        check_text(kind, random_text(rng, length).encode()[:length])
        check_text(kind, random_bytes(rng, length))


# ---------------------------------------------------------------------------
# Calls and long pretokens


@pytest.mark.parametrize("pretokens, counts", [
    (0, [0]), (1, [1]), (255, [255]), (256, [256, 0]), (257, [256, 1]), (600, [256, 256, 88]),
    (512, [256, 256, 0]), (1000, [256, 256, 256, 232]),
])
def test_calls_resume_exactly(hooks, driver_records, combos, kind, pretokens, counts, reference_records):
    # Pretokens that every kind cuts alike.
    words = [b" w", b" xy", b"!", b" z", b"\n", b" ab", b"?", " \u00e9t\u00e9".encode()]
    for shift in (0, 1, 5):
        pieces = [words[(i + shift) % len(words)] for i in range(pretokens)]
        text = b"".join(pieces)
        assert hooks.step_pieces(text, kind) == pieces
        expected = reference_records(pieces)
        for path, hash in combos:
            got, got_counts, _ = driver_records(text, kind, path, hash)
            assert got_counts == counts, (path, hash)
            assert np.array_equal(got, expected[hash]), (path, hash)


@pytest.mark.parametrize("text", [
    b"a" * 70_000,                                    # no end within a batch's reach
    b"a" * 70_000 + b" bc",
    b"ab cd" + b"e" * 70_000 + b" fg",               # short pretokens, then the run alone
    b"ab" + b" " * 70_000 + b"cd",                   # a slow stretch whose end lies beyond reach
    b"ab " + b"\n" * 66_000 + b"x",
    "é".encode() * 40_000 + b" x",                   # non-ASCII letters
    "中".encode() * 30_000,
    b"1" * 65_530 + b"a" * 20,                        # ends just inside and just past the reach
    b"x" * 65_400 + b" " + b"y" * 200,
    b"x" * 65_535 + b" y",
    b"x" * 65_536 + b" y",
    b"\x80" * 100_000,                                # invalid UTF-8: one long run
    b"'" * 70_000 + b"s",
])
def test_long_pretokens(check_text, kind, text):
    check_text(kind, text)


@pytest.mark.parametrize("phase", [0, 1, 17, 40, 63])
def test_pretokens_at_the_edge_of_a_batch_reach(check_text, kind, phase):
    # The second call starts at the end of the 256th pretoken, at a given phase of the grid; a pretoken of about
    # 65536 bytes follows, whose end lies in the last blocks a batch may take, or just past them.
    for run in (65_400, 65_470, 65_534, 65_535, 65_540, 65_600):
        check_text(kind, b"ab" + b" c" * 255 + b"d" * phase + b" " + b"x" * run + b" y z!")


@pytest.mark.parametrize("at", [61, 62, 63])
def test_slow_stretch_ending_at_the_edge_of_a_batch_reach(check_text, kind, at):
    # An apostrophe in the last three bytes of a block leaves the rest of the block undecided for the r50k
    # kernels; the rules' end of the run it starts lies just inside or just past 16-bit reach of the batch's base.
    for run in (65_472, 65_473, 65_533, 65_540, 65_600):
        check_text(kind, b"ab " + b"c" * (at - 3) + b"'" + b"!" * run + b" x")


def test_started_at_a_pretoken_end(hooks, data, check_text, kind):
    rng = random.Random(f"starts {kind}")
    texts = [random_text(rng, 3000).encode(), random_bytes(rng, 3000),
             data("corpus", "en.txt").read_bytes()[:20_000], data("corpus", "zh.txt").read_bytes()[:20_000]]
    for text in texts:
        pieces = hooks.step_pieces(text, kind)
        ends = np.cumsum([len(p) for p in pieces]).tolist()
        for start in [0, ends[0], ends[1], ends[len(ends) // 2], ends[-2], ends[-1]] + rng.sample(ends, 8):
            after = pieces[ends.index(start) + 1:] if start else pieces
            assert hooks.step_pieces(text, kind, start) == after
            check_text(kind, text, start, pieces)


def test_entry_takes_the_process_hash(hooks, hashes, data, driver_records, reference_records, kind):
    # The entry the encoder calls: the best path, with CRC-32C exactly when the processor has SSE4.2.
    variant = "crc" if "crc" in hashes else "mul"
    rng = random.Random(8)
    for text in [data("corpus", "en.txt").read_bytes()[:50_000], data("corpus", "ja.txt").read_bytes()[:30_000],
                 random_bytes(rng, 5000), b"", b"a" * 70_000]:
        expected = reference_records(hooks.step_pieces(text, kind))[variant]
        got, counts, states = driver_records(text, kind, "auto", "auto")
        assert all(c == CHUNK for c in counts[:-1]) and counts[-1] < CHUNK, counts
        assert np.array_equal(got, expected)
        assert states[-1][0] == len(text)


def test_prefetch_changes_nothing(data, driver_records, combos, kind):
    text = data("corpus", "code.txt").read_bytes()[:30_000]
    for path, hash in combos + [("auto", "auto")]:
        plain = driver_records(text, kind, path, hash)
        fetched = driver_records(text, kind, path, hash, prefetch=True)
        assert np.array_equal(plain[0], fetched[0]) and plain[1:] == fetched[1:]


def test_vector_state_step_gives_the_same_pieces(hooks, paths, data, kind):
    # The step over a state made for a vector path, as the encoder makes it on such a processor.
    if paths == ["scalar"]:
        pytest.skip("no vector path on this processor")
    text = data("corpus", "ru.txt").read_bytes()[:20_000]
    pieces = hooks.step_pieces(text, kind)
    assert hooks.step_pieces(text, kind, vector_state=True) == pieces
    assert hooks.step_pieces(text, kind, fresh=True, vector_state=True) == pieces


@pytest.mark.parametrize("args, message", [
    ((b"abc", "R50k", "sse", "crc"), "unknown path"),
    ((b"abc", "R50k", "scalar", "xor"), "unknown hash"),
    ((b"abc", "R50k", "auto", "mul"), "both auto"),
    ((b"abc", "Cl100kx", "scalar", "mul"), "unknown kind"),
    ((b"abc", "O200k", "scalar", "mul", 4), "start past the end"),
])
def test_hook_rejects_unknown_choices(hooks, args, message):
    with pytest.raises(ValueError, match=message):
        hooks.kind_records(*args)
