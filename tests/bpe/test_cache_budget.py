"""The caches of an encoder state stay within their memory budget: a flood of
distinct words empties them now and then, and the ids never change. The scratch
that one huge piece grew is not kept."""
import os
import random
import string
import subprocess
import sys
import textwrap

import pytest

MIB = 1 << 20


def distinct_words(seed, count, length):
    rng = random.Random(seed)
    letters = string.ascii_lowercase
    return ["".join(rng.choice(letters) for _ in range(length)) for _ in range(count)]


def documents(seed, words_per_doc=2000, docs=40, length=9):
    words = distinct_words(seed, words_per_doc * docs, length)
    return [" ".join(words[i:i + words_per_doc]).encode() for i in range(0, len(words), words_per_doc)]


@pytest.mark.parametrize("length", [9, 20])  # pieces of the pretoken cache, and long pieces
def test_a_flood_of_words_resets_the_byte_level_caches_without_changing_ids(hooks, data, length):
    rank_file = str(data("tokenizers", "r50k_base.tiktoken"))
    tok = hooks.tok_from_rank_file(rank_file)
    reference = hooks.tok_from_rank_file(rank_file)
    budget = 2 * MIB
    hooks.tok_set(tok, cache_budget=budget)
    fresh = hooks.tok_info(tok)["fresh_bytes"]
    for doc in documents(length, length=length):
        assert hooks.tok_encode(tok, doc).tolist() == hooks.tok_encode(reference, doc).tolist()
        info = hooks.tok_info(tok)
        assert info["cache_bytes"] <= 2 * fresh + budget
    assert hooks.tok_info(tok)["cache_resets"] > 0
    assert hooks.tok_info(reference)["cache_resets"] == 0
    # After a reset the prewarmed entries are back.
    assert hooks.tok_cache_entry(tok, b" the") is not None


def test_a_reset_state_does_not_reset_again_on_repeated_words(hooks, data):
    # After a reset the state counts its size from its fresh size again: a
    # word repeated a hundred times adds one entry, not one reset per piece.
    rank_file = str(data("tokenizers", "r50k_base.tiktoken"))
    tok = hooks.tok_from_rank_file(rank_file)
    reference = hooks.tok_from_rank_file(rank_file)
    hooks.tok_set(tok, cache_budget=2 * MIB)
    words = distinct_words(20, 40000, 20)
    for i in range(0, len(words), 50):  # small documents: stop right after the first reset
        hooks.tok_encode(tok, " ".join(words[i:i + 50]).encode())
        if hooks.tok_info(tok)["cache_resets"] > 0:
            break
    resets = hooks.tok_info(tok)["cache_resets"]
    assert resets > 0
    doc = (b" budgeting " + b"x" * 40) * 100  # a cached piece and a long piece
    assert hooks.tok_encode(tok, doc).tolist() == hooks.tok_encode(reference, doc).tolist()
    assert hooks.tok_info(tok)["cache_resets"] <= resets + 1


def test_a_piece_larger_than_an_eighth_of_the_budget_is_not_cached(hooks, data):
    tok = hooks.tok_from_rank_file(str(data("tokenizers", "r50k_base.tiktoken")))
    hooks.tok_set(tok, cache_budget=64 * 1024)
    piece = b"q" * 9000  # more than 8 KiB of key bytes
    first = hooks.tok_encode(tok, piece).tolist()
    assert hooks.tok_long_piece_entry(tok, piece) is None
    assert hooks.tok_encode(tok, piece).tolist() == first
    assert hooks.tok_long_piece_entry(tok, b"z" * 100) is None
    hooks.tok_encode(tok, b"z" * 100)
    assert hooks.tok_long_piece_entry(tok, b"z" * 100) is not None


# What a state keeps of the scratch that one huge piece or word grew (a run of one character, a blob with no
# pretoken boundary): each vector up to 4 MiB. Without the bound, a 50 MB piece left a state a gigabyte of scratch.
KEPT_SCRATCH = 4 * MIB


@pytest.mark.parametrize("piece", ["a" * 1_500_000, "\u4e2d" * 500_000, "ab" * 700_000])
def test_a_huge_piece_leaves_no_large_scratch_in_the_byte_level_state(hooks, data, piece):
    rank_file = str(data("tokenizers", "r50k_base.tiktoken"))
    tok = hooks.tok_from_rank_file(rank_file)
    # The second piece grows the scratch anew.
    for text in (piece.encode(), piece[1:].encode()):
        assert hooks.tok_encode(tok, text).tolist() == hooks.tok_encode(hooks.tok_from_rank_file(rank_file),
                                                                          text).tolist()
        assert hooks.tok_info(tok)["scratch_bytes"] <= 4 * KEPT_SCRATCH


@pytest.mark.parametrize("normalize", [True, False])
def test_a_huge_word_leaves_no_large_scratch_in_the_sentencepiece_workspace(hooks, data, normalize):
    handle = hooks.sp_load(data("hf", "llama2", "tokenizer.json").read_bytes())
    word = "a" * 3_000_000
    first = hooks.sp_encode(handle, word, normalize)
    assert hooks.sp_scratch_bytes(handle) <= KEPT_SCRATCH
    assert hooks.sp_encode(handle, word, normalize, True) == first  # a fresh workspace agrees


def test_a_flood_of_words_resets_the_sentencepiece_caches_without_changing_ids(hooks, data):
    text = data("hf", "llama2", "tokenizer.json").read_bytes()
    handle = hooks.sp_load(text)
    reference = hooks.sp_load(text)
    budget = MIB
    hooks.sp_set_cache_limit(handle, 0, budget)
    for doc in documents(5, words_per_doc=1000, docs=30, length=11):
        doc = doc.decode()
        assert hooks.sp_encode(handle, doc) == hooks.sp_encode(reference, doc)
        assert hooks.sp_cache_stats(handle)["bytes"] <= budget
    assert hooks.sp_cache_stats(handle)["resets"] > 0
    assert hooks.sp_cache_stats(reference)["resets"] == 0


CORPUS_FILES = ["ar.txt", "code.txt", "de.txt", "emoji.txt", "en.txt", "es.txt", "fr.txt", "hi.txt", "ja.txt", "ko.txt",
                "ru.txt", "zh.txt", "mixed.jsonl"]


@pytest.mark.parametrize("rank_file", ["r50k_base", "cl100k_base", "o200k_base"])
def test_the_shared_corpus_fits_the_default_budget(hooks, data, rank_file):
    # The budget must never cost real text anything: one state encodes the
    # whole corpus without starting its caches again.
    tok = hooks.tok_from_rank_file(str(data("tokenizers", f"{rank_file}.tiktoken")))
    for name in CORPUS_FILES:
        hooks.tok_encode(tok, data("corpus", name).read_bytes())
    assert hooks.tok_info(tok)["cache_resets"] == 0


def test_the_shared_corpus_fits_the_default_sentencepiece_budget(hooks, data):
    handle = hooks.sp_load(data("hf", "llama2", "tokenizer.json").read_bytes())
    for name in CORPUS_FILES:
        hooks.sp_encode(handle, data("corpus", name).read_text(encoding="utf-8"))
    assert hooks.sp_cache_stats(handle)["resets"] == 0


FLOOD = textwrap.dedent("""
    import random, string, sys
    import _quorvex_testhooks as hooks

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    kind, path, budget, needed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if kind == "bpe":
        tok = hooks.tok_from_rank_file(path)
        hooks.tok_set(tok, cache_budget=budget)
        encode = lambda doc: hooks.tok_encode(tok, doc.encode())
        held = lambda: hooks.tok_info(tok)["cache_bytes"]
    else:
        tok = hooks.sp_load(open(path, "rb").read())
        hooks.sp_set_cache_limit(tok, 0, budget)
        encode = lambda doc: hooks.sp_encode(tok, doc)
        held = lambda: hooks.sp_cache_stats(tok)["bytes"]
    rng = random.Random(1)
    encode("warm up " * 1000)
    start, peak, added = rss(), 0, 0
    while added < needed:
        doc = " ".join("".join(rng.choice(string.ascii_lowercase) for _ in range(9)) for _ in range(20000))
        encode(doc)
        added += 20000 * 64  # at least what each distinct word costs the caches
        peak = max(peak, rss() - start)
    print(peak, held())
""")


@pytest.mark.parametrize("kind, parts", [("bpe", ("tokenizers", "r50k_base.tiktoken")),
                                         ("sp", ("hf", "llama2", "tokenizer.json"))])
def test_memory_stays_bounded_under_a_flood(data, kind, parts):
    budget = 24 * MIB
    result = subprocess.run([sys.executable, "-c", FLOOD, kind, str(data(*parts)), str(budget), str(3 * budget)],
                            capture_output=True, text=True, timeout=600, env=os.environ)
    assert result.returncode == 0, result.stderr
    peak, held = map(int, result.stdout.split())
    margin = 48 * MIB  # the fresh caches twice over, and the allocator's slack
    assert held <= budget + margin
    # Under AddressSanitizer (preloaded by scripts/test_sanitized.sh) the
    # process's resident size holds the sanitizer's quarantine of freed memory
    # and its shadow memory: only the caches' own count means anything there.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert peak <= budget + margin
