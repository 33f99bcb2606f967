"""The r50k rules on every CPU path against Python's `regex` with the r50k pattern: the step with the kernels
of each path, and the chunk drivers on each path and hash variant."""
import random

import pytest


@pytest.fixture(scope="module")
def reference(oracle):
    """reference(text) -> the r50k pieces `regex` finds in `text` (valid UTF-8)."""
    r50k = oracle("regex").compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")
    return lambda text: [m.group().encode() for m in r50k.finditer(text.decode())]


def random_text(rng, length, classes):
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 4,
        "0123456789",
        " " * 6 + "\t\n\r\x0b\x0c",
        "'.,!?-_()[]{}\"#$%&*+/:;<=>@\\^`|~",
        "".join(classes[0][:: max(1, len(classes[0]) // 400)]),
        "".join(classes[1]),
        "".join(classes[2]),
        "".join(classes[3][:: max(1, len(classes[3]) // 400)]),
        "\u0301\u0308\u20dd",
        "'s'll're've'd'm't",
    ]
    out = []
    while len(out) < length:
        pool = rng.choice(pools)
        if pool.startswith("'s"):
            out.append(pool[rng.randrange(0, len(pool) - 2):][:rng.randrange(1, 4)])
        else:
            out.extend(rng.choice(pool) for _ in range(rng.randrange(1, 12)))
    return "".join(out)


def check_all_paths(hooks, paths, data: bytes, expected):
    for path in paths:
        for fresh in (False, True):
            got = hooks.r50k_pieces(data, path, fresh)
            assert got == expected, (path, fresh)


def test_random_text_matches_regex(hooks, paths, reference, agreeing_chars):
    rng = random.Random(2024)
    for _ in range(400):
        text = random_text(rng, rng.randrange(0, 400), agreeing_chars)
        for prefix in (0, rng.randrange(1, 64)):
            data = ("x" * prefix + text).encode()
            check_all_paths(hooks, paths, data, reference(data))


def test_block_edges(hooks, paths, reference, agreeing_chars):
    # Runs that straddle 64-byte block edges at every grid offset.
    rng = random.Random(99)
    bodies = ["  " * 40 + "a", " \n" * 50, "é" * 70 + " 1", "'s" * 60, "1" * 130 + "a", "\u3000" * 30 + "x"]
    for body in bodies:
        for prefix in range(64):
            data = ("a" * prefix + body + random_text(rng, 20, agreeing_chars)).encode()
            check_all_paths(hooks, paths, data, reference(data))


@pytest.mark.parametrize("name", ["en.txt", "de.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
                                  "emoji.txt", "code.txt"])
def test_corpus_matches_regex(hooks, paths, data, name, reference):
    raw = data("corpus", name).read_bytes()[:400_000]
    text = raw.decode("utf-8", errors="ignore").encode()
    expected = reference(text)
    for path in paths:
        assert hooks.r50k_pieces(text, path, False) == expected, path
    # Fresh state per pretoken (as PretokenizerIter runs) on a slice.
    head = text[:40_000].decode("utf-8", errors="ignore").encode()
    for path in paths:
        assert hooks.r50k_pieces(head, path, True) == reference(head), path


def test_random_bytes_agree_with_scalar(hooks, paths):
    rng = random.Random(5)
    alphabet = [b"a", b" ", b"'", b"s", b"1", b"\n", b"\x80", b"\xa0", b"\xc2", b"\xe4", b"\xf0", b"\xff", b"!",
                "é".encode(), "中".encode()]
    for _ in range(300):
        if rng.random() < 0.5:
            data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 300)))
        else:
            data = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 300)))
        expected = hooks.r50k_pieces(data, "scalar", False)
        assert all(expected) and b"".join(expected) == data
        check_all_paths(hooks, paths, data, expected)


def test_words_with_rare_damage_agree_with_scalar(hooks, paths):
    # Words of two-, three- and four-byte characters between spaces, long enough that a block's look-back finds
    # the walk from a space well before it, with now and then a stray lead or continuation byte that shifts the
    # walk for a while: the look-back must follow the walk, not the reader's characters.
    rng = random.Random(36)
    letters = ["ж", "ы", "ع", "ب", "中", "語", "한", "ा", "😀", "1", "'"]
    damage = [b"\x80", b"\xbf", b"\xd0", b"\xe4", b"\xf0", b"\xe4\xb8", b"\xff"]
    for _ in range(60):
        parts = []
        for _ in range(rng.randrange(20, 200)):
            parts.append("".join(rng.choice(letters) for _ in range(rng.randrange(1, 30))).encode())
            parts.append(rng.choice([b" ", b" ", b"  ", b"\n", b", "]))
            if rng.random() < 0.05:
                parts.append(rng.choice(damage))
        data = b"".join(parts)
        expected = hooks.r50k_pieces(data, "scalar", False)
        assert b"".join(expected) == data
        check_all_paths(hooks, paths, data, expected)
        check_all_paths(hooks, paths, b"x" + data, hooks.r50k_pieces(b"x" + data, "scalar", False))


def test_every_two_and_three_byte_character_agrees_with_scalar(hooks, paths, two_and_three_byte_sequences):
    # Every two- and three-byte sequence (well-formed or not), in order and shuffled, with no ASCII between, at
    # three grid offsets: the vector kernels class most of these by groups of code points that are all letters,
    # the scalar rules one by one; a group taken for letters that holds anything else cuts other pieces.
    two, three = two_and_three_byte_sequences
    rng = random.Random(11)
    mixed = two * 8 + three
    rng.shuffle(mixed)
    for chars in (two, three, mixed[:40_000]):
        for prefix in (b"", b"a", b" x"):
            data = prefix + b"".join(chars)
            expected = hooks.r50k_pieces(data, "scalar", False)
            assert b"".join(expected) == data
            check_all_paths(hooks, paths, data, expected)


@pytest.mark.parametrize("letters", [59, 60, 61, 62, 63])
def test_lead_bytes_claiming_across_a_block_edge(hooks, paths, letters):
    data = b"a" * letters + b"\xf0\x43\x40\x40" + b"!abc" + b"x" * 80
    expected = hooks.r50k_pieces(data, "scalar", False)
    assert b"".join(expected) == data
    check_all_paths(hooks, paths, data, expected)


@pytest.mark.parametrize("data, pieces", [
    (b"\x20\x80\xa0\x61", [b" ", b"\x80\xa0", b"a"]),
    (b"\x09\xc2\x85\x80\xa0\x61", [b"\t\xc2\x85", b"\x80\xa0", b"a"]),
])
def test_stray_continuation_bytes(hooks, paths, data, pieces):
    check_all_paths(hooks, paths, data, pieces)


def test_long_runs_of_continuation_bytes_finish(hooks, paths):
    data = b"\x80" * 3_000_000
    for path in paths:
        pieces = hooks.r50k_pieces(data, path, False)
        assert b"".join(pieces) == data


@pytest.mark.parametrize("path", ["scalar", "avx2", "avx512"])
def test_path_is_exercised(hooks, path):
    # Every other test here runs on each path this processor has; a path it
    # lacks shows up as a skip.
    if path not in hooks.driver_paths():
        pytest.skip(f"the {path} path is not available on this processor")
    assert hooks.r50k_pieces(b"it's 42 apples", path, False) == [b"it", b"'s", b" 42", b" apples"]


def test_ascii_text_drivers_match_regex(paths, hashes, driver_pieces, oracle):
    # An independent oracle for the chunk drivers where the class tables cannot differ: ASCII only.
    r50k = oracle("regex").compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")
    rng = random.Random(11)
    pool = "abcXYZ019 \t\n\r\x0b\x0c'sdmtlvre.,!-_\"" + " " * 6
    for _ in range(100):
        text = "".join(rng.choice(pool) for _ in range(rng.randrange(0, 700))).encode()
        expected = [m.group().encode() for m in r50k.finditer(text.decode())]
        for path in paths:
            for hash in hashes:
                assert driver_pieces(text, "R50k", path, hash) == expected, (path, hash, text)
