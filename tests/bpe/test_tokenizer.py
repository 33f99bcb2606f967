"""The byte-level Tokenizer core: construction from ranks, the byte remapping,
PairRanks limits, added tokens and their cache entries, ignore_merges, and
worker copies, through the test module (the merges through BPETokenizer too).

Merges are checked against tiktoken's merge loop, written here, and
encodings against tokenizers built here whose answer is known."""
import random

import pytest

from quorvex_rs import BPETokenizer

RANK_FILES = ["r50k_base", "cl100k_base", "o200k_base"]
EOT = b"<|endoftext|>"
SINGLE_BYTES = [bytes([b]) for b in range(256)]


@pytest.fixture(scope="module")
def vocab(hooks, data, read_ranks):
    """name -> (our tokenizer, token list of the file)."""
    cache = {}

    def get(name):
        if name not in cache:
            path = data("tokenizers", f"{name}.tiktoken")
            cache[name] = (hooks.tok_from_rank_file(str(path)), read_ranks(path))
        return cache[name]

    return get


def build(hooks, tokens, **kw):
    return hooks.tok_from_tokens(list(tokens), **kw)


def encode(hooks, tok, text):
    return hooks.tok_encode(tok, text).tolist()


# ---------------------------------------------------------------------------
# Construction from rank files


@pytest.mark.parametrize("name, vocab_size, merges_count, capacity",
                         [("r50k_base", 50257, 50000, 131072), ("cl100k_base", 100257, 100000, 262144),
                          ("o200k_base", 199999, 199742, 524288)])
def test_real_rank_files(hooks, vocab, name, vocab_size, merges_count, capacity):
    tok, tokens = vocab(name)
    info = hooks.tok_info(tok)
    assert info["vocab_size"] == vocab_size == len(tokens) + 1
    assert info["merges_count"] == merges_count
    assert info["pair_ranks"] and info["byte_remapping"]
    assert info["cache_capacity"] == capacity and info["cache_alignment_ok"]
    assert info["fast_kind"] == 0 and not info["normalize_nfc"] and not info["ignore_merges"]
    assert hooks.tok_vocab(tok) == tokens + [EOT]
    assert hooks.tok_encoder_get(tok, EOT) == len(tokens)
    assert info["added_tokens"] == [(EOT, len(tokens))]
    # One merge per multi-byte token, in rank order, each joining to its token.
    merges = hooks.tok_merges(tok)
    assert [m for _, _, m in merges] == [i for i, t in enumerate(tokens) if len(t) >= 2]
    assert all(tokens[left] + tokens[right] == tokens[merged] for left, right, merged in merges)


def lowest_rank_parts(ranks, token):
    """The two parts tiktoken's merge loop (lowest-rank concatenation first)
    holds just before it forms `token`."""
    parts = [bytes([b]) for b in token]
    while len(parts) > 2:
        best = min(range(len(parts) - 1), key=lambda i: (ranks.get(parts[i] + parts[i + 1], 1 << 62), i))
        assert parts[best] + parts[best + 1] in ranks
        parts[best:best + 2] = [parts[best] + parts[best + 1]]
    return tuple(parts)


def merges_of_the_class(hooks, path, tok, tokens):
    """BPETokenizer.merges as (left, right, merged) token bytes."""
    return [(left, right, left + right) for left, right in BPETokenizer.from_tiktoken(path).merges]


def merges_of_the_core(hooks, path, tok, tokens):
    """The core's merge table as (left, right, merged) token bytes."""
    return [(tokens[left], tokens[right], tokens[merged]) for left, right, merged in hooks.tok_merges(tok)]


@pytest.mark.parametrize("entry", [merges_of_the_class, merges_of_the_core], ids=["BPETokenizer", "hooks"])
@pytest.mark.parametrize("name", RANK_FILES)
def test_merges_are_the_parts_of_the_lowest_rank_loop(hooks, vocab, data, name, entry):
    tok, tokens = vocab(name)
    ranks = {t: i for i, t in enumerate(tokens)}
    merges = entry(hooks, data("tokenizers", f"{name}.tiktoken"), tok, tokens)
    # Every merge of r50k; a sample and the last ones of the larger files.
    assert [merged for _, _, merged in merges] == [t for t in tokens if len(t) >= 2]
    rng = random.Random(5)
    chosen = merges if name == "r50k_base" else rng.sample(merges, 3000) + merges[-50:]
    for left, right, merged in chosen:
        assert (left, right) == lowest_rank_parts(ranks, merged), merged


@pytest.mark.parametrize("name", RANK_FILES)
def test_prewarmed_tokens_hold_the_merge_of_their_bytes(hooks, vocab, name):
    # A rank file's tokens are cached at load under their own ids, without
    # merging them: each entry must still be what merging its bytes gives.
    tok, tokens = vocab(name)
    short = [t for t in tokens if 1 <= len(t) <= 15]
    merged = hooks.bpe_merge_pieces(tokens, short, "small_map")
    assert [hooks.tok_cache_entry(tok, t) for t in short] == [(ids, False) for ids in merged]


def test_prewarmed_tokens_after_a_gap(hooks):
    tok = hooks.tok_from_padded_tokens(SINGLE_BYTES + [b"ab"], 3, [b"abc", b"bc", b"abcbc", b"bcbc"])
    assert [hooks.tok_cache_entry(tok, t) for t in [b"ab", b"abc", b"bc", b"abcbc", b"bcbc", b"bcb"]] == [
        ([256], False), ([260], False), ([261], False), ([262], False), ([263], False), None]


def test_token_that_is_not_a_merge_of_two_fails(hooks, is_internal_panic):
    # "abc" listed before any two-byte token it could come from.
    with pytest.raises(BaseException) as info:
        build(hooks, SINGLE_BYTES + [b"abc", b"ab"])
    assert is_internal_panic(info.value)
    assert "left: 3" in str(info.value) and "right: 2" in str(info.value)


def test_byte_without_a_single_byte_token_fails(hooks, is_internal_panic):
    tokens = [t for t in SINGLE_BYTES if t != b"q"] + [b"aq"]
    with pytest.raises(BaseException) as info:
        build(hooks, tokens)
    assert is_internal_panic(info.value)


# ---------------------------------------------------------------------------
# Byte remapping


def test_byte_remapping_cases(hooks):
    assert hooks.tok_byte_remapping_of(SINGLE_BYTES) is None
    shuffled = SINGLE_BYTES[:]
    random.Random(1).shuffle(shuffled)
    table = hooks.tok_byte_remapping_of(shuffled)
    assert table == [shuffled.index(bytes([b])) for b in range(256)]
    # The bytes that never occur in UTF-8 may lack a token; they map to 0.
    never = {0xC0, 0xC1} | set(range(0xF5, 0x100))
    utf8_only = [bytes([b]) for b in range(256) if b not in never]
    table = hooks.tok_byte_remapping_of(utf8_only)
    for b in range(256):
        assert table[b] == (0 if b in never else utf8_only.index(bytes([b])))
    lacking = [t for t in SINGLE_BYTES if t not in (b"\n", b"\x80")]
    assert hooks.tok_byte_remapping_of(lacking) == \
        "Byte remapping failed: no single-byte vocab entry for byte 0x0a"
    assert hooks.tok_byte_remapping_of(SINGLE_BYTES[1:]) == \
        "Byte remapping failed: no single-byte vocab entry for byte 0x00"
    assert hooks.tok_byte_remapping_of(SINGLE_BYTES[:0x80]) == \
        "Byte remapping failed: no single-byte vocab entry for byte 0x80"
    with pytest.raises(RuntimeError, match="^Byte remapping failed: no single-byte vocab entry for byte 0x0a"):
        build(hooks, lacking)


@pytest.mark.parametrize("tokens, again, first", [
    ([b"a"] + SINGLE_BYTES + [b"ab", b"aab"], 98, 0),
    (SINGLE_BYTES + [b"a", b"ab", b"aab"], 256, 97),
    (SINGLE_BYTES + [b"ab", b"ab"], 257, 256),
    (SINGLE_BYTES + [b"ab", b"abc", b"ab", b"a"], 258, 256),
], ids=["byte listed first", "byte listed last", "longer token", "longer token before a byte"])
def test_a_token_listed_twice_is_refused(hooks, is_internal_panic, tokens, again, first):
    # A byte listed twice started encoding at its first id and its merges at
    # its later one; a longer token listed twice could never be reached.
    with pytest.raises(BaseException) as info:
        build(hooks, tokens)
    assert is_internal_panic(info.value)
    assert info.value.args[0] == f"rank {again} repeats the token of rank {first}"


# ---------------------------------------------------------------------------
# PairRanks limits


def test_empty_merge_map_still_has_pair_ranks(hooks):
    tok = build(hooks, SINGLE_BYTES)
    info = hooks.tok_info(tok)
    assert info["pair_ranks"] and info["merges_count"] == 0 and not info["byte_remapping"]
    assert encode(hooks, tok, b"hello") == list(b"hello")


@pytest.fixture(scope="module")
def r50k_text(data):
    text = data("corpus", "en.txt").read_bytes()[:300000]
    return text + data("corpus", "code.txt").read_bytes()[:100000]


def test_pair_ranks_token_limit(hooks, vocab, r50k_text):
    tok, tokens = vocab("r50k_base")
    expected = encode(hooks, tok, r50k_text)
    # 2097152 entries: still PairRanks; one more: none, same ids.
    at_limit = hooks.tok_from_padded_tokens(tokens, 0x200000 - len(tokens), [])
    assert hooks.tok_info(at_limit)["pair_ranks"]
    past_limit = hooks.tok_from_padded_tokens(tokens, 0x200001 - len(tokens), [])
    info = hooks.tok_info(past_limit)
    assert not info["pair_ranks"] and info["vocab_size"] == 0x200001
    assert encode(hooks, past_limit, r50k_text) == expected
    assert encode(hooks, at_limit, r50k_text) == expected


def test_pair_ranks_merged_id_limit(hooks, vocab, r50k_text):
    tok, tokens = vocab("r50k_base")
    expected = encode(hooks, tok, r50k_text)
    assert b"zzzz" not in r50k_text and b"zzzzzzzzzzzzzzzzzzzz" not in r50k_text
    # A merge whose merged id is 0x1FFFFF keeps PairRanks; 0x200000 does not.
    below = hooks.tok_from_padded_tokens(tokens, 0x1FFFFF - len(tokens), [b"zzzz"])
    above = hooks.tok_from_padded_tokens(tokens, 0x200000 - len(tokens), [b"zzzz"])
    assert hooks.tok_info(below)["pair_ranks"]
    assert not hooks.tok_info(above)["pair_ranks"]
    for t, zid in ((below, 0x1FFFFF), (above, 0x200000)):
        assert encode(hooks, t, r50k_text) == expected
        assert encode(hooks, t, b"zzzz") == [zid]
        # a long piece goes through merge_fast / merge_map
        assert encode(hooks, t, b"z" * 20) == [zid] * 5
        assert encode(hooks, t, b"z" * 40) == [zid] * 10


# ---------------------------------------------------------------------------
# Added tokens


def test_added_token_past_the_end_leaves_gaps(hooks):
    tok = build(hooks, SINGLE_BYTES + [b"ab"])
    n = hooks.tok_info(tok)["vocab_size"]
    hooks.tok_add_special_token(tok, b"<x>", n + 2)
    vocab = hooks.tok_vocab(tok)
    assert len(vocab) == n + 3 and vocab[n] == b"" and vocab[n + 1] == b"" and vocab[n + 2] == b"<x>"
    assert hooks.tok_encoder_get(tok, b"<x>") == n + 2
    assert encode(hooks, tok, b"ab<x>ab") == [256, n + 2, 256]


def test_added_token_at_an_occupied_slot(hooks):
    tok = build(hooks, SINGLE_BYTES + [b"ab", b"cd"])
    hooks.tok_add_special_token(tok, b"<sep>", 257)
    vocab = hooks.tok_vocab(tok)
    assert vocab[257] == b"cd" and len(vocab) == 258
    assert hooks.tok_encoder_get(tok, b"<sep>") is None
    assert hooks.tok_encoder_get(tok, b"cd") == 257
    assert encode(hooks, tok, b"<sep>") == [257]
    assert encode(hooks, tok, b"ab<sep>cd") == [256, 257, 257]


def test_added_token_replaces_the_encoder_value_of_known_bytes(hooks):
    tok = build(hooks, SINGLE_BYTES + [b"ab"])
    hooks.tok_add_special_token(tok, b"ab", 300)
    assert hooks.tok_encoder_get(tok, b"ab") == 300
    assert hooks.tok_vocab(tok)[256] == b"ab"
    assert encode(hooks, tok, b"xaby") == [ord("x"), 300, ord("y")]


def test_empty_added_tokens_leave_no_matcher(hooks):
    tok = build(hooks, SINGLE_BYTES + [b"ab"])
    hooks.tok_build_added_matcher(tok, [(b"", 5), (b"", 6)])
    info = hooks.tok_info(tok)
    assert not info["has_matcher"] and info["added_tokens"] == []
    assert encode(hooks, tok, b"abab") == [256, 256]
    hooks.tok_build_added_matcher(tok, [(b"", 5), (b"q", 7)])
    assert hooks.tok_info(tok)["added_tokens"] == [(b"q", 7)]


@pytest.mark.parametrize("tokens, text, expected", [
    ([(b"ab", 300), (b"abc", 301)], b"xabcd", [ord("x"), 301, ord("d")]),
    ([(b"ab", 300), (b"bc", 301)], b"abc", [300, ord("c")]),
    ([(b"ab", 300), (b"ab", 301)], b"ab", [300]),
    ([(b"xy", 302), (b"ab", 300)], b"abxy", [300, 302]),
    ([(b"ab", 300), (b"cd", 301)], b"abcd", [300, 301]),
])
def test_matching_semantics(hooks, tokens, text, expected):
    tok = build(hooks, SINGLE_BYTES)
    hooks.tok_build_added_matcher(tok, tokens)
    assert encode(hooks, tok, text) == expected


def test_added_tokens_sorted_longest_first_stably(hooks):
    tok = build(hooks, SINGLE_BYTES)
    hooks.tok_build_added_matcher(tok, [(b"bb", 1), (b"aaa", 2), (b"cc", 3), (b"dddd", 4), (b"bb", 5)])
    assert hooks.tok_info(tok)["added_tokens"] == [(b"dddd", 4), (b"aaa", 2), (b"bb", 1), (b"cc", 3), (b"bb", 5)]


def test_added_token_cache_entries(hooks, vocab):
    tok, tokens = vocab("cl100k_base")
    tok = hooks.tok_fork(tok, 0)
    thirteen = next(t for t in tokens if len(t) == 13)
    sixteen = next(t for t in tokens if len(t) == 16)
    merged = hooks.tok_cache_entry(tok, thirteen)
    hooks.tok_build_added_matcher(tok, [(thirteen, 999999), (sixteen, 999998), (b"\xff\xfe\xfd", 999997)])
    # Cached as the vocabulary's id of those bytes, not the added id.
    assert hooks.tok_cache_entry(tok, thirteen) == ([tokens.index(thirteen)], False)
    assert hooks.tok_cache_entry(tok, b"\xff\xfe\xfd") is None
    assert hooks.tok_long_piece_entry(tok, sixteen) is None
    assert encode(hooks, tok, thirteen) == [999999]
    # Replacing the list restores the ordinary entry of the old token.
    hooks.tok_build_added_matcher(tok, [(b"<q>", 5)])
    assert hooks.tok_cache_entry(tok, thirteen) == merged


def test_added_tokens_whose_vocabulary_id_differs_from_their_merge(hooks):
    # "abcd" merges to 258, while the vocabulary maps its bytes to 260.
    tokens = SINGLE_BYTES + [b"ab", b"cd", b"abcd", b"xx", b"abcd"]
    merges = [(97, 98, 256), (99, 100, 257), (256, 257, 258), (120, 120, 259)]
    tok = hooks.tok_from_merges(tokens, merges)
    assert hooks.tok_cache_entry(tok, b"abcd") == ([258], False)
    hooks.tok_build_added_matcher(tok, [(b"abcd", 5000), (b"xx", 5001)])
    assert hooks.tok_cache_entry(tok, b"abcd") == ([260], False)
    assert hooks.tok_cache_entry(tok, b"xx") == ([259], False)
    assert encode(hooks, tok, b"abcd xx") == [5000, 32, 5001]
    # A copy caches the added tokens as its template does.
    fork = hooks.tok_fork(tok, 100)
    assert hooks.tok_cache_entry(fork, b"abcd") == ([260], False)
    # Replacing the list restores the merged entry of the token left out.
    hooks.tok_build_added_matcher(tok, [(b"xx", 5001)])
    assert hooks.tok_cache_entry(tok, b"abcd") == ([258], False)
    assert hooks.tok_cache_entry(tok, b"xx") == ([259], False)
    assert encode(hooks, tok, b"abcd xx") == [258, 32, 5001]
    # With ignore_merges the restored entry is the vocabulary's id.
    hooks.tok_set(tok, ignore_merges=True)
    hooks.tok_build_added_matcher(tok, [(b"abcd", 5000)])
    hooks.tok_build_added_matcher(tok, [])
    assert hooks.tok_cache_entry(tok, b"abcd") == ([260], False)
    assert not hooks.tok_info(tok)["has_matcher"]


def test_added_token_ids_above_24_bits_spill(hooks, vocab):
    tok, tokens = vocab("r50k_base")
    tok = hooks.tok_fork(tok, 0)
    hooks.tok_add_special_token(tok, b"<big>", 0x1000000)
    assert hooks.tok_encoder_get(tok, b"<big>") == 0x1000000
    assert hooks.tok_cache_entry(tok, b"<big>") == ([0x1000000], True)
    assert encode(hooks, tok, b"a<big>b") == [64, 0x1000000, 65]


# ---------------------------------------------------------------------------
# ignore_merges


def test_ignore_merges_rewrites_the_prewarmed_entries(hooks):
    # "abcd" merges as (a b)(c d) -> 258 -> its own id is 260, reached by no merge.
    tokens = SINGLE_BYTES + [b"ab", b"cd", b"abcd", b"xx", b"abcd"]
    merges = [(97, 98, 256), (99, 100, 257), (256, 257, 258), (120, 120, 259)]
    tok = hooks.tok_from_merges(tokens, merges)
    assert hooks.tok_cache_entry(tok, b"abcd") == ([258], False)
    assert encode(hooks, tok, b"abcd") == [258]
    fork_plain = hooks.tok_fork(tok, 0)
    hooks.tok_set(tok, ignore_merges=True)
    assert hooks.tok_info(tok)["ignore_merges"]
    assert hooks.tok_cache_entry(tok, b"abcd") == ([260], False)
    assert encode(hooks, tok, b"abcd") == [260]
    fork = hooks.tok_fork(tok, 1000)
    assert hooks.tok_cache_entry(fork, b"abcd") == ([260], False)
    assert encode(hooks, fork, b"abcd") == [260]
    assert encode(hooks, fork_plain, b"abcd") == [258]


def test_ignore_merges_long_piece(hooks):
    # A 20-byte vocabulary entry that the merges split in five.
    long_token = b"qrst" * 5
    tokens = SINGLE_BYTES + [b"qr", b"st", b"qrst", long_token]
    merges = [(113, 114, 256), (115, 116, 257), (256, 257, 258)]
    tok = hooks.tok_from_merges(tokens, merges)
    assert encode(hooks, tok, long_token) == [258] * 5
    other = hooks.tok_from_merges(tokens, merges)
    hooks.tok_set(other, ignore_merges=True)
    assert encode(hooks, other, long_token) == [259]
    assert encode(hooks, other, long_token) == [259]
    assert encode(hooks, other, b"qrst" * 6) == [258] * 6


# ---------------------------------------------------------------------------
# Worker copies


@pytest.mark.parametrize("b, spill, cache, long", [
    (0, 0, 65536, 0),
    (255, 0, 65536, 0),
    (256, 1, 65536, 0),
    (8191, 31, 65536, 0),
    (8192, 32, 65536, 1),
    (10**6, 3906, 65536, 122),
    (2909859, 11366, 65536, 355),
    (2909860, 11366, 131072, 355),
    (10**7, 39062, 262144, 1220),
    (10**8, 390625, 1048576, 12207),
    (778974034, 3042867, 2097152, 95089),
    (778974035, 3042867, 4194304, 95089),
    (10**9, 3906250, 4194304, 122070),
    (2**32, 16777216, 4194304, 524288),
    (2**33, 16777216, 4194304, 1048576),
    (2**64 - 1, 16777216, 4194304, 1048576),
])
def test_fork_sizing(hooks, b, spill, cache, long):
    assert hooks.tok_fork_sizing(b) == (spill, cache, long)


def test_fork_reserves_what_it_computes(hooks, vocab):
    tok, _ = vocab("r50k_base")
    small = hooks.tok_info(hooks.tok_fork(tok, 0))
    assert small["long_piece_room"] == 0
    assert small["cache_capacity"] == 131072  # the vocabulary needs more than the minimum
    big = hooks.tok_info(hooks.tok_fork(tok, 10**9))
    assert big["cache_capacity"] == 4194304 and big["cache_alignment_ok"]
    assert big["spill_capacity"] >= 3906250 and big["long_piece_room"] >= 122070


def test_fork_shares_tables_and_not_caches(hooks, vocab, data):
    tok, tokens = vocab("o200k_base")
    template = hooks.tok_fork(tok, 0)
    before = hooks.tok_info(template)
    text = data("corpus", "de.txt").read_bytes()[:200000]
    expected = encode(hooks, template, text)
    grown = hooks.tok_info(template)
    assert grown["cache_len"] > before["cache_len"]
    fork = hooks.tok_fork(template, len(text))
    shared = hooks.tok_shared_with(template, fork)
    assert shared == {"vocabulary": True, "piece_cache": False}
    info = hooks.tok_info(fork)
    # What the template's encoding cached is not carried over.
    assert info["cache_len"] == before["cache_len"] and info["long_pieces"] == 0
    assert info["added_tokens"] == before["added_tokens"]
    assert encode(hooks, fork, text) == expected
    del fork
    assert encode(hooks, template, text) == expected
    assert hooks.tok_vocab(template)[-1] == EOT
