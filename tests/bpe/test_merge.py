"""The merge routines against tiktoken on real rank files.

Each routine merges the pretokens of real text (cut with the encoding's own
split pattern by the `regex` module), pieces glued past the short path, and
random bytes, over the merges a rank-file tokenizer derives from its token
list; every result must equal tiktoken's encoding of the same single piece.
"""

import json
import random

import pytest

RANK_FILES = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]
CORPORA = ["en.txt", "de.txt", "ru.txt", "zh.txt", "code.txt", "emoji.txt", "ar.txt", "hi.txt"]
ROUTINES = ["small", "small_map", "fast", "map", "ranked"]


@pytest.fixture(scope="module")
def token_lists(data, read_ranks, oracle):
    """Rank-file name -> (token list, split pattern)."""
    regex = oracle("regex")
    patterns = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]
    cache = {}

    def get(name):
        if name not in cache:
            # Ids by line: p50k's ranks skip one, which the ids here must not.
            tokens = read_ranks(data("tokenizers", name + ".tiktoken"), check_ranks=False)
            cache[name] = (tokens, regex.compile(patterns[name]["pat_str"]))
        return cache[name]

    return get


@pytest.fixture(scope="module")
def vocabularies(token_lists, oracle):
    """Rank-file name -> (token list, tiktoken Encoding, split pattern)."""
    tiktoken = oracle("tiktoken")
    cache = {}

    def get(name):
        if name not in cache:
            tokens, pattern = token_lists(name)
            enc = tiktoken.Encoding(
                name + "_test",
                pat_str=pattern.pattern,
                mergeable_ranks={t: i for i, t in enumerate(tokens)},
                special_tokens={},
            )
            cache[name] = (tokens, enc, pattern)
        return cache[name]

    return get


def sample_pieces(data, pattern, seed):
    """Pretokens of real text, glued runs of 17 to 300 bytes, random bytes."""
    rng = random.Random(seed)
    pieces = []
    for corpus in CORPORA:
        text = data("corpus", corpus).read_text(encoding="utf-8")[:60000]
        found = [p.encode() for p in pattern.findall(text)]
        pieces += found
        for _ in range(150):
            i = rng.randrange(len(found))
            glued = b""
            target = rng.randint(17, 300)
            while len(glued) < target and i < len(found):
                glued += found[i]
                i += 1
            pieces.append(glued)
    for _ in range(500):
        pieces.append(bytes(rng.randrange(256) for _ in range(rng.randint(0, 40))))
    # Lengths right at the path boundaries.
    text = b" ".join(p for p in pieces[:2000])
    for n in (15, 16, 17, 31, 32, 33, 34, 64):
        for _ in range(20):
            i = rng.randrange(len(text) - n)
            pieces.append(text[i : i + n])
    return pieces


@pytest.mark.parametrize("name", RANK_FILES)
@pytest.mark.parametrize("routine", ROUTINES)
def test_routine_matches_tiktoken(hooks, data, vocabularies, name, routine):
    tokens, enc, pattern = vocabularies(name)
    pieces = sample_pieces(data, pattern, seed=hash(name) & 0xFFFF)
    if routine.startswith("small"):
        pieces = [p for p in pieces if len(p) <= 16]
    got = hooks.bpe_merge_pieces(tokens, pieces, routine)
    # tiktoken refuses the empty piece, which merges to no ids.
    mismatches = [
        (p, g, w)
        for p, g in zip(pieces, got)
        if g != (w := enc._encode_single_piece(p) if p else [])
    ]
    assert len(got) == len(pieces)
    assert not mismatches[:5], f"{len(mismatches)} of {len(pieces)} pieces differ"


@pytest.mark.parametrize("name", RANK_FILES)
def test_routines_agree(hooks, data, token_lists, name):
    """Without the reference: every routine merges the pieces of the test
    above as the ranked one does, each short routine the pieces it takes."""
    tokens, pattern = token_lists(name)
    pieces = sample_pieces(data, pattern, seed=hash(name) & 0xFFFF)
    want = hooks.bpe_merge_pieces(tokens, pieces, "ranked")
    for routine in ROUTINES:
        taken = [i for i, p in enumerate(pieces) if len(p) <= 16 or not routine.startswith("small")]
        got = hooks.bpe_merge_pieces(tokens, [pieces[i] for i in taken], routine)
        differ = [(pieces[i], g, want[i]) for i, g in zip(taken, got) if g != want[i]]
        assert not differ[:5], f"{routine}: {len(differ)} of {len(taken)} pieces differ"


@pytest.mark.parametrize("name", RANK_FILES)
def test_real_vocabularies_get_pair_ranks(hooks, token_lists, name):
    tokens, _ = token_lists(name)
    assert hooks.bpe_has_pair_ranks(tokens)


def test_every_r50k_token_merges_to_itself(hooks, token_lists):
    tokens, _ = token_lists("r50k_base")
    short = [t for t in tokens if 1 <= len(t) <= 16]
    got = hooks.bpe_merge_pieces(tokens, short, "small")
    ids = {t: i for i, t in enumerate(tokens)}
    assert [g for t, g in zip(short, got) if g != [ids[t]]] == []


@pytest.mark.parametrize(
    "pieces, routine",
    [
        ([b"\x00" * 17], "small"),
        ([b"a" * 100], "small_map"),
    ],
)
def test_merge_small_refuses_more_than_16_bytes(hooks, token_lists, pieces, routine):
    tokens, _ = token_lists("r50k_base")
    with pytest.raises(BaseException, match="out of range for slice of length 16"):
        hooks.bpe_merge_pieces(tokens, pieces, routine)
