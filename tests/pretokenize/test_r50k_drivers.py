"""The r50k chunk drivers on every CPU path and both hash variants.

Oracle: the pretokens of the scalar step (`r50k_pieces(..., "scalar", False)`,
itself checked against `regex` elsewhere) turned into records in Python by the
record rule (`reference_records` of the folder's conftest, both hash formulas
computed independently). The drivers must give exactly those records, call
after call, on valid UTF-8 and on arbitrary bytes, with the 64-byte grid at
every phase.
"""
import random

import numpy as np
import pytest

CHUNK = 256


def driver_records(hooks, text, path, hash, start=0, prefetch=False):
    recs, counts = hooks.r50k_records(text, path, hash, start, prefetch=prefetch)
    return np.array(recs, dtype=np.uint64).reshape(-1, 4), counts


def check_counts(counts, n_records):
    assert all(c == CHUNK for c in counts[:-1]) and counts[-1] < CHUNK, counts
    assert sum(counts) == n_records


@pytest.fixture(scope="module")
def paths(hooks):
    return hooks.r50k_paths()


@pytest.fixture(scope="module")
def hashes(hooks):
    return hooks.r50k_driver_hashes()


@pytest.fixture(scope="module")
def check_text(hooks, paths, hashes, reference_records):
    """check_text(text, start=0, pieces=None): every path and hash against the reference, from `start`."""

    def check(text, start=0, pieces=None):
        if pieces is None:
            pieces = hooks.r50k_pieces(text[start:], "scalar", False) if start == 0 else \
                hooks.r50k_pieces(text, "scalar", False)
        if start:
            # The pretokens after a pretoken end `start` of the whole text.
            offset, i = 0, 0
            while offset < start:
                offset += len(pieces[i])
                i += 1
            assert offset == start
            pieces = pieces[i:]
        expected = reference_records(pieces, start)
        for path in paths:
            for hash in hashes:
                got, counts = driver_records(hooks, text, path, hash, start)
                check_counts(counts, len(got))
                if not np.array_equal(got, expected[hash]):
                    bad = next(i for i in range(min(len(got), len(expected[hash])) + 1)
                               if i >= len(got) or i >= len(expected[hash])
                               or not np.array_equal(got[i], expected[hash][i]))
                    pytest.fail(f"{path}/{hash}, start {start}: record {bad} differs "
                                f"(got {got[bad:bad + 2].tolist()}, expected {expected[hash][bad:bad + 2].tolist()}); "
                                f"text {text[:200]!r}")

    return check


# ---------------------------------------------------------------------------
# The reference itself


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
def test_worked_records(hooks, paths, hashes, text, record):
    for path in paths:
        for hash in hashes:
            assert hooks.r50k_records(text, path, hash) == ([record[hash]], [1]), (path, hash)


# ---------------------------------------------------------------------------
# Agreement with the scalar step


def random_text(rng, length):
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 3,
        "0123456789",
        " " * 8 + "\t\n\r\x0b\x0c",
        "'.,!?-_()[]{}\"#$%&*+/:;<=>@\\^`|~",
        "éüßñøçàΩπжЯ中文字日本語한국어ไทยअ",
        "٣٤²½Ⅻ",
        "\u00a0\u3000\u2003\u0085\u2028",
        "\u0301\u0308\u200b\u00ad€™😀🚀",
        "'s'll're've'd'm't",
    ]
    out = []
    while len(out) < length:
        pool = rng.choice(pools)
        out.extend(rng.choice(pool) for _ in range(rng.randrange(1, 12)))
    return "".join(out)


def test_random_text_every_grid_phase(check_text):
    rng = random.Random(104)
    for trial in range(24):
        body = random_text(rng, rng.randrange(100, 1500)).encode()
        for prefix in range(64):
            head = random_text(rng, prefix).encode()[:prefix]
            check_text(head + body)


def random_bytes(rng, length):
    mode = rng.randrange(3)
    if mode == 0:
        return bytes(rng.getrandbits(8) for _ in range(length))
    if mode == 1:
        alphabet = [b"a", b"b", b" ", b"  ", b"'", b"s", b"ll", b"1", b"\n", b"\r\n", b"\t", b"\x80", b"\xa0",
                    b"\xbf", b"\xc0", b"\xc2", b"\xe4", b"\xed", b"\xf0", b"\xf8", b"\xff", b"!", b".",
                    "é".encode(), "中".encode(), "\u3000".encode(), "\u00a0".encode(), "😀".encode()]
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


def test_random_bytes_every_grid_phase(check_text):
    rng = random.Random(7)
    for trial in range(30):
        body = random_bytes(rng, rng.randrange(100, 1200))
        for prefix in range(64):
            check_text(random_bytes(rng, prefix)[:prefix] + body)


@pytest.mark.parametrize("name", ["en.txt", "zh.txt", "code.txt", "ru.txt", "ja.txt", "ar.txt", "hi.txt",
                                  "emoji.txt"])
def test_corpus_every_grid_phase(data, name, check_text):
    raw = data("corpus", name).read_bytes()
    rng = random.Random(name)
    # Whole prefix of the file once (several thousand records, many calls).
    check_text(raw[:300_000])
    # Slices at arbitrary byte offsets (so cut characters occur too) under
    # every grid phase.
    for prefix in range(64):
        at = rng.randrange(0, len(raw) - 5000)
        check_text(raw[at - prefix:at + 4000] if at >= prefix else raw[:at + 4000])


def test_ascii_text_matches_regex(hooks, paths, hashes, oracle):
    # An independent oracle where the class tables cannot differ: ASCII only.
    r50k = oracle("regex").compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")
    rng = random.Random(11)
    pool = "abcXYZ019 \t\n\r\x0b\x0c'sdmtlvre.,!-_\"" + " " * 6
    for _ in range(100):
        text = "".join(rng.choice(pool) for _ in range(rng.randrange(0, 700))).encode()
        expected = [m.group().encode() for m in r50k.finditer(text.decode())]
        for path in paths:
            for hash in hashes:
                recs, _ = hooks.r50k_records(text, path, hash)
                got = [text[s:s + ((hi >> 56) if hi else h)] for _lo, hi, s, h in recs]
                assert got == expected, (path, hash, text)


# ---------------------------------------------------------------------------
# Blocks, batches and calls


@pytest.mark.parametrize("length", [*range(0, 20), *range(60, 76), *range(124, 140), 255, 256, 257])
def test_text_lengths_around_block_edges(length, check_text):
    rng = random.Random(length)
    for _ in range(6):
        check_text(random_text(rng, length).encode()[:length])
        check_text(random_bytes(rng, length))


@pytest.mark.parametrize("pretokens, counts", [
    (0, [0]), (1, [1]), (255, [255]), (256, [256, 0]), (257, [256, 1]), (600, [256, 256, 88]),
    (512, [256, 256, 0]), (1000, [256, 256, 256, 232]),
])
def test_calls_resume_exactly(hooks, paths, hashes, pretokens, counts, reference_records):
    words = [b"w", b" xy", b" 12", b" \xc3\xa9t\xc3\xa9", b"!", b" z", b"'s", b"\n"]
    for shift in (0, 1, 37):
        pieces = [words[(i + shift) % len(words)] for i in range(pretokens)]
        text = b"".join(pieces)
        assert hooks.r50k_pieces(text, "scalar", False) == pieces
        expected = reference_records(pieces)
        for path in paths:
            for hash in hashes:
                got, got_counts = driver_records(hooks, text, path, hash)
                assert got_counts == counts, (path, hash)
                assert np.array_equal(got, expected[hash]), (path, hash)


@pytest.mark.parametrize("text", [
    b"a" * 70_000,                                    # no end within a batch's reach
    b"a" * 70_000 + b" bc",
    b"ab cd" + b"e" * 70_000 + b" fg",               # short pretokens, then the run alone
    b"ab" + b" " * 70_000 + b"cd",                   # a slow stretch whose end lies beyond reach
    b"ab " + b"\n" * 66_000 + b"x",
    "é".encode() * 40_000 + b" x",                   # non-ASCII letters, decided by the kernels
    "中".encode() * 30_000,
    b"1" * 65_530 + b"a" * 20,                        # ends just inside and just past the reach
    b"x" * 65_400 + b" " + b"y" * 200,
    b"x" * 65_535 + b" y",
    b"x" * 65_536 + b" y",
    b"\x80" * 100_000,                                # invalid UTF-8: one long other run
    b"'" * 70_000 + b"s",
])
def test_long_pretokens(text, check_text):
    check_text(text)


@pytest.mark.parametrize("phase", [0, 1, 17, 40, 63])
def test_pretokens_at_the_edge_of_a_batch_reach(phase, check_text):
    # The second call starts at the end of the 256th pretoken, at a given phase
    # of the grid; a pretoken of about 65536 bytes follows, whose end lies in
    # the last blocks a batch may take, or just past them.
    for run in (65_400, 65_470, 65_534, 65_535, 65_540, 65_600):
        text = b"ab" + b" c" * 255 + b"d" * phase + b" " + b"x" * run + b" y z!"
        check_text(text)


@pytest.mark.parametrize("at", [61, 62, 63])
def test_slow_stretch_ending_at_the_edge_of_a_batch_reach(at, check_text):
    # An apostrophe in the last three bytes of a block leaves the rest of the
    # block undecided; the rules' end of the other-run it starts lies just
    # inside or just past 16-bit reach of the batch's base.
    for run in (65_472, 65_473, 65_533, 65_540, 65_600):
        check_text(b"ab " + b"c" * (at - 3) + b"'" + b"!" * run + b" x")


def test_seventy_thousand_letters(hooks, paths, hashes):
    for path in paths:
        for hash in hashes:
            assert hooks.r50k_records(b"a" * 70_000, path, hash) == ([(0, 0, 0, 70_000)], [1])


def test_started_at_a_pretoken_end(hooks, data, check_text):
    rng = random.Random(3)
    texts = [random_text(rng, 3000).encode(), random_bytes(rng, 3000),
             data("corpus", "en.txt").read_bytes()[:20_000], data("corpus", "zh.txt").read_bytes()[:20_000]]
    for text in texts:
        pieces = hooks.r50k_pieces(text, "scalar", False)
        ends = np.cumsum([len(p) for p in pieces]).tolist()
        for start in [0, ends[0], ends[1], ends[len(ends) // 2], ends[-2], ends[-1]] + rng.sample(ends, 8):
            check_text(text, start, pieces)


def test_entry_takes_the_process_path(hooks, hashes, data, reference_records):
    # The entry the encoder calls: the best path, with CRC-32C when SSE4.2 is there.
    variant = "crc" if "crc" in hashes else "mul"
    rng = random.Random(8)
    for text in [data("corpus", "en.txt").read_bytes()[:50_000], random_bytes(rng, 5000), b"", b"a" * 70_000]:
        expected = reference_records(hooks.r50k_pieces(text, "scalar", False))[variant]
        got, counts = driver_records(hooks, text, "auto", "auto")
        check_counts(counts, len(got))
        assert np.array_equal(got, expected)


def test_prefetch_changes_nothing(hooks, paths, hashes, data):
    text = data("corpus", "code.txt").read_bytes()[:30_000]
    for path in paths:
        for hash in hashes:
            plain = hooks.r50k_records(text, path, hash)
            assert hooks.r50k_records(text, path, hash, prefetch=True) == plain


@pytest.mark.parametrize("args, message", [
    ((b"abc", "sse", "crc"), "unknown path"),
    ((b"abc", "scalar", "xor"), "unknown hash"),
    ((b"abc", "auto", "mul"), "both auto"),
])
def test_hook_rejects_unknown_choices(hooks, args, message):
    with pytest.raises(ValueError, match=message):
        hooks.r50k_records(*args)
