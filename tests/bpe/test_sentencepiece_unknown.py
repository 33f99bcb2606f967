"""Byte-fallback tokenizer.json files that lack some "<0xHH>" tokens. A
character with neither a token of its own nor a token for each of its bytes is
unknown: the whole character gives the model's unk_token (nothing when it is
null), as HuggingFace `tokenizers` gives it. That id waits for the next
character with a token of its own or the end of the reference's word, so byte
tokens of characters between come first; under fuse_unk the unknown characters
waiting together give it once. Recorded ids (taken from `tokenizers`) stand
alone; the real files with byte tokens taken out, and small random models, are
compared with `tokenizers` itself."""
import json
import random

import pytest

from quorvex_rs import SentencePieceTokenizer, load_hf_json

MS = "\u2581"


def byte_token(b):
    return f"<0x{b:02X}>"


def without_byte_tokens(doc, removed, unk="<unk>", fuse=True, keep_ids=True):
    """A copy of a parsed tokenizer.json without the byte tokens of `removed`,
    with the unk_token and fuse_unk given. With keep_ids each is renamed to a
    text that is no byte token, never a character and made by no merge, so no
    id moves (an added token beyond the vocabulary keeps its id); otherwise it
    is deleted, leaving its id without a token. The real files' byte tokens
    are in no merge."""
    doc = json.loads(json.dumps(doc))
    vocab = doc["model"]["vocab"]
    for b in removed:
        id_ = vocab.pop(byte_token(b))
        if keep_ids:
            vocab[f"<no byte {b:02X}>"] = id_
    doc["model"]["unk_token"] = unk
    doc["model"]["fuse_unk"] = fuse
    return doc


@pytest.fixture(scope="module")
def real_doc(data):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
        return cache[name]

    return get


# ---- recorded ids ------------------------------------------------------------------------------------------------

# llama2 without "<0xA6>" (its id 169 left without a token): U+0966 (E0 A5 A6) is unknown, U+0967 (E0 A5 A7) and
# a tab (no token of their own) are byte tokens, the other characters have tokens of their own. llama2 merges each
# text whole (no pre-tokenizer).
REPORT_TEXTS = ["x \u0966 y", "x \u0966\u0966 y", "x \u0966\u0967\u0966 y", "\u0966\t\u0966x",
                "a\u0966b \u0966. \u4e2d\u0966"]
REPORT_IDS = {
    ("<unk>", True): [[1318, 28705, 0, 337], [1318, 28705, 0, 337], [1318, 28705, 227, 168, 170, 0, 337],
                      [28705, 12, 0, 28744], [264, 0, 28726, 28705, 0, 28723, 28705, 28991, 0]],
    ("<unk>", False): [[1318, 28705, 0, 337], [1318, 28705, 0, 0, 337], [1318, 28705, 227, 168, 170, 0, 0, 337],
                       [28705, 12, 0, 0, 28744], [264, 0, 28726, 28705, 0, 28723, 28705, 28991, 0]],
    # Without an unknown token the characters around an unknown one meet: "a" and "b" merge, so do U+2581 and ".".
    (None, True): [[1318, 28705, 337], [1318, 28705, 337], [1318, 28705, 227, 168, 170, 337], [28705, 12, 28744],
                   [534, 842, 28705, 28991]],
}


@pytest.mark.parametrize("unk,fuse", list(REPORT_IDS), ids=["unk-fuse", "unk", "no-unk"])
def test_llama2_without_one_byte_token_recorded(real_doc, tmp_path, unk, fuse):
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(without_byte_tokens(real_doc("llama2"), [0xA6], unk, fuse, keep_ids=False)),
                    encoding="utf-8")
    ours = SentencePieceTokenizer.from_hf(path)
    assert [ours.encode(text).tolist() for text in REPORT_TEXTS] == REPORT_IDS[unk, fuse]
    # The word caches give the same again.
    assert [ours.encode(text).tolist() for text in REPORT_TEXTS] == REPORT_IDS[unk, fuse]


PREPEND_REPLACE = {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": MS},
                                                       {"type": "Replace", "pattern": {"String": " "}, "content": MS}]}
METASPACE_SPLIT = {"type": "Metaspace", "replacement": MS, "prepend_scheme": "always", "split": True}


def tiny_doc(unk, fuse, metaspace):
    """A small model without "<0xE2>" and "<0xA6>", and without a token "\u2581": a space (U+2581) is unknown, and
    so is U+0966. Without `metaspace`, llama2's normalizer and each text merged whole; with it, a Metaspace
    pre-tokenizer that splits words at U+2581."""
    vocab = {"<unk>": 0}
    for b in range(256):
        if b not in (0xE2, 0xA6):
            vocab[byte_token(b)] = len(vocab)
    for token in ["a", "b", ".", "ab", "a."]:
        vocab[token] = len(vocab)
    return {"version": "1.0", "added_tokens": [], "normalizer": None if metaspace else PREPEND_REPLACE,
            "pre_tokenizer": METASPACE_SPLIT if metaspace else None, "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "unk_token": unk, "fuse_unk": fuse, "byte_fallback": True, "vocab": vocab,
                      "merges": [["a", "b"], ["a", "."]]}}


TINY_TEXTS = ["a b", "ab  a.", "a \u0966b", "\u0966 \u00e9.", "b."]
TINY_IDS = {
    (False, "<unk>", True): [[0, 255, 0, 256], [0, 258, 0, 259], [0, 255, 0, 256], [195, 169, 0, 257], [0, 256, 257]],
    (False, "<unk>", False): [[0, 255, 0, 256], [0, 258, 0, 0, 259], [0, 255, 0, 0, 256],
                              [0, 0, 195, 169, 0, 257], [0, 256, 257]],
    (False, None, True): [[258], [258, 259], [258], [195, 169, 257], [256, 257]],
    (True, "<unk>", True): [[0, 255, 0, 256], [0, 258, 0, 0, 259], [0, 255, 0, 256], [0, 195, 169, 0, 257],
                            [0, 256, 257]],
    (True, "<unk>", False): [[0, 255, 0, 256], [0, 258, 0, 0, 259], [0, 255, 0, 0, 256],
                             [0, 0, 195, 169, 0, 257], [0, 256, 257]],
    (True, None, True): [[255, 256], [258, 259], [255, 256], [195, 169, 257], [256, 257]],
}


@pytest.mark.parametrize("metaspace,unk,fuse", list(TINY_IDS), ids=[
    f"{'metaspace' if m else 'whole'}-{'unk' if u else 'no-unk'}{'-fuse' if f else ''}" for m, u, f in TINY_IDS])
def test_unknown_space_recorded(metaspace, unk, fuse):
    # An unknown U+2581 as a prefix, between words and in runs: it fuses with the unknown characters beside it, its
    # id waits past "é" (byte tokens), and a word is not cut where the reference's whole text would merge across.
    ours = load_hf_json(json.dumps(tiny_doc(unk, fuse, metaspace)))
    assert [ours.encode(text).tolist() for text in TINY_TEXTS] == TINY_IDS[metaspace, unk, fuse]


def test_fuse_unk_null_reads_false(real_doc):
    ours = load_hf_json(json.dumps(without_byte_tokens(real_doc("llama2"), [0xA6], "<unk>", None)))
    assert ours.encode("\u0966\u0966").tolist() == [28705, 0, 0]
    doc = without_byte_tokens(real_doc("llama2"), [0xA6])
    del doc["model"]["fuse_unk"], doc["model"]["unk_token"]
    assert load_hf_json(json.dumps(doc)).encode("\u0966\u0966").tolist() == [28705]


def test_unk_token_outside_the_vocab(real_doc, location_ok):
    # The reference fails the first text with an unknown character when unk_token names no vocabulary entry (an
    # added token is none); such a file is refused. With every byte token no character is unknown, and the same
    # unk_token changes nothing.
    for unk in ["<nope>", "<s>x"]:
        with pytest.raises(RuntimeError) as info:
            load_hf_json(json.dumps(without_byte_tokens(real_doc("llama2"), [0xA6], unk)))
        assert location_ok(info.value.args[0]) == (f'Unsupported model unk_token: "{unk}" (not in the vocab, '
                                                   "which lacks some <0xHH> byte tokens)")
    doc = without_byte_tokens(real_doc("llama2"), [0xA6], "<extra>")
    doc["added_tokens"].append({"id": 32000, "content": "<extra>", "single_word": False, "lstrip": False,
                                "rstrip": False, "normalized": False, "special": True})
    with pytest.raises(RuntimeError):
        load_hf_json(json.dumps(doc))
    complete = load_hf_json(json.dumps(without_byte_tokens(real_doc("llama2"), [], "<nope>")))
    assert complete.encode("x \u0966 y").tolist() == [1318, 28705, 227, 168, 169, 337]


def test_every_road_gives_the_same_ids(real_doc, corpus_documents, tmp_path):
    # encode, the batch and file methods and encode_no_normalize share one encoder; llama2 merges the text with a
    # U+2581 before it and every space turned into U+2581 whole, which encode_no_normalize does to that text.
    ours = load_hf_json(json.dumps(without_byte_tokens(real_doc("llama2"), [0xA6, 0xA4, 0x9F, 0x8C, 0xB0, 0x09])))
    docs = REPORT_TEXTS + corpus_documents("hi.txt")[:40] + corpus_documents("emoji.txt")[:40]
    want = [ours.encode(d).tolist() for d in docs]
    assert sum(ids.count(0) for ids in want) > 100
    assert ours.encode_batch_list(docs) == want
    assert ours.encode_batch_list(docs, parallel=False) == want
    assert [ours.encode_no_normalize(MS + d.replace(" ", MS)).tolist() for d in docs] == want
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs), encoding="utf-8")
    assert [row.tolist() for row in ours.encode_files(str(path))] == want


# ---- against tokenizers -------------------------------------------------------------------------------------------

REMOVED = {"one": [0xA6], "several": [0xA6, 0xA4, 0x9F, 0x8C, 0xB0, 0x09, 0x2E],
           "all-but-one": [b for b in range(256) if b != 0x41]}
UNK_SETTINGS = {"unk-fuse": ("<unk>", True), "unk": ("<unk>", False), "no-unk": (None, True)}
# gemma3 loads slowly on both sides: its own setting only.
REAL_CASES = ([("llama2", r, u) for r in REMOVED for u in UNK_SETTINGS] +
              [("yi", "several", u) for u in ("unk-fuse", "no-unk")] + [("gemma3", "several", "unk-fuse")])
PIECES = ["\u0966", "\u0967", "\u0926", "a", "b", " ", "  ", "\t", "\u4e2d", "x", ".", ",", "\U0001F600", "\u00e9",
          MS, "\n", "\u0915\u094d"]


def random_texts(rng, count, max_pieces=14):
    return ["".join(rng.choice(PIECES) for _ in range(rng.randint(0, max_pieces))) for _ in range(count)]


def assert_matches(ours, reference, texts, label):
    want = [e.ids for e in reference.encode_batch(texts, add_special_tokens=False)]
    got = [ours.encode(t).tolist() for t in texts]
    bad = [i for i in range(len(texts)) if got[i] != want[i]]
    assert not bad, f"{label}: {len(bad)} of {len(texts)} texts differ, first {texts[bad[0]][:200]!r}"
    assert ours.encode_batch_list(texts) == want, label


@pytest.mark.parametrize("name,removed,unk", REAL_CASES, ids=["-".join(c) for c in REAL_CASES])
def test_real_files_without_byte_tokens_match_tokenizers(real_doc, oracle, corpus_documents, name, removed, unk):
    Tokenizer = oracle("tokenizers").Tokenizer
    text = json.dumps(without_byte_tokens(real_doc(name), REMOVED[removed], *UNK_SETTINGS[unk]))
    ours, reference = load_hf_json(text), Tokenizer.from_str(text)
    rng = random.Random(f"{name}/{removed}/{unk}")
    assert_matches(ours, reference, REPORT_TEXTS + TINY_TEXTS + random_texts(rng, 400), "texts")
    for corpus in ["hi.txt", "zh.txt", "emoji.txt"]:
        assert_matches(ours, reference, corpus_documents(corpus)[:60], corpus)


def random_model(rng):
    """A small random model lacking a few byte tokens (those of the space, U+2581, "a", ".", U+0966, the emoji,
    "é", U+4E2D, the tab, '"'), some of the characters as tokens of their own (U+2581 among them or not), random
    merges (some holding a character before U+2581), an unk_token or none, fuse_unk or not, and random normalizer,
    pre-tokenizer and added tokens."""
    skip = set(rng.sample([0xE2, 0x96, 0x81, 0x61, 0x2E, 0x20, 0xE0, 0xA5, 0xA6, 0xF0, 0x9F, 0x09, 0x22, 0xC3, 0xE4],
                          rng.randint(1, 5)))
    unk = rng.random() < 0.7
    vocab = {"<unk>": 0} if unk else {}
    for b in range(256):
        if b not in skip:
            vocab[byte_token(b)] = len(vocab)
    units = [u for u in ["a", "b", "c", ".", ",", "!", '"', MS, "\u00e9", "\u4e2d", "\u0966", "\t"]
             if rng.random() < 0.7]
    for u in units:
        vocab.setdefault(u, len(vocab))
    merges, tokens = [], list(units)
    for _ in range(1000):
        if len(merges) == 40 or not tokens:
            break
        left, right = rng.choice(tokens), rng.choice(tokens)
        if len(left + right) > 6 or left + right in vocab:
            continue
        vocab[left + right] = len(vocab)
        tokens.append(left + right)
        merges.append([left, right])
    normalizer = rng.choice([None, {"type": "Replace", "pattern": {"String": " "}, "content": MS}, PREPEND_REPLACE])
    pre = rng.choice([None, METASPACE_SPLIT, {**METASPACE_SPLIT, "split": False},
                      {**METASPACE_SPLIT, "prepend_scheme": "first"}, {**METASPACE_SPLIT, "prepend_scheme": "never"}])
    added = []
    for content, normalized in rng.choice([[], [("<s>", False)], [("<s>", False), ("a b", True)]]):
        added.append({"id": len(vocab) + len(added), "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": normalized, "special": False})
    return {"version": "1.0", "added_tokens": added, "normalizer": normalizer, "pre_tokenizer": pre,
            "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "unk_token": "<unk>" if unk else None, "fuse_unk": rng.random() < 0.5,
                      "byte_fallback": True, "vocab": vocab, "merges": merges}}


@pytest.mark.parametrize("seed", range(4))
def test_random_models_match_tokenizers(oracle, seed):
    Tokenizer = oracle("tokenizers").Tokenizer
    rng = random.Random(f"unknown/{seed}")
    for model in range(40):
        text = json.dumps(random_model(rng))
        ours, reference = load_hf_json(text), Tokenizer.from_str(text)
        texts = random_texts(rng, 60, 16) + ["<s>" + t + "a b" for t in random_texts(rng, 10)]
        assert_matches(ours, reference, texts, f"model {model}: {text[-400:]}")
