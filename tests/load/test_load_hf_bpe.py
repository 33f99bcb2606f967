"""Byte-level tokenizers from tokenizer.json: BPETokenizer.from_hf and load_hf_json."""
import inspect
import json
import os
import random
import sys
import unicodedata

import pytest

import quorvex_rs
from quorvex_rs import BPETokenizer, load_hf_json

CORPUS = ["en.txt", "de.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt", "emoji.txt", "code.txt",
          "es.txt", "fr.txt"]


@pytest.fixture(scope="module", params=["gpt2", "deepseek_v3"])
def loaded(request, data, oracle):
    path = data("hf", request.param, "tokenizer.json")
    reference = oracle("tokenizers").Tokenizer.from_file(str(path))
    specials = [t["content"] for t in json.loads(path.read_text(encoding="utf-8"))["added_tokens"]]
    return request.param, BPETokenizer.from_hf(path), reference, specials


def reference_ids(reference, text):
    return reference.encode(text, add_special_tokens=False).ids


def test_signatures_and_registration():
    assert str(inspect.signature(BPETokenizer.from_hf)) == "(path)"
    assert str(inspect.signature(load_hf_json)) == "(data)"
    assert load_hf_json.__doc__.startswith("Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n")
    assert "otherwise \u2014 the same split" in load_hf_json.__doc__
    assert quorvex_rs.__all__[-1] == "load_hf_json"


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_matches_tokenizers(loaded, data, name):
    _, ours, reference, _ = loaded
    text = data("corpus", name).read_text(encoding="utf-8")
    # Documents of the corpus: paragraphs, so that the reference stays quick.
    docs = [d for d in text.split("\n\n") if d][:300]
    for doc in docs:
        ids = ours.encode(doc)
        assert ids.tolist() == reference_ids(reference, doc), doc[:80]
        assert ours.decode(ids) == doc.encode()


def test_jsonl_documents_match_tokenizers(loaded, data):
    _, ours, reference, _ = loaded
    lines = data("corpus", "mixed.jsonl").read_text(encoding="utf-8").splitlines()
    for line in lines[:: max(1, len(lines) // 300)]:
        doc = json.loads(line)["text"]
        assert ours.encode(doc).tolist() == reference_ids(reference, doc)


def assigned_chars(rng, count):
    out = []
    while len(out) < count:
        cp = rng.choice([rng.randrange(0x20, 0x250), rng.randrange(0x370, 0x2000), rng.randrange(0x3000, 0xA000),
                         rng.randrange(0xAC00, 0xD7A4), rng.randrange(0x1F300, 0x1FA00)])
        if unicodedata.category(chr(cp)) not in ("Cn", "Cs", "Co"):
            out.append(chr(cp))
    return out


def test_random_text_with_added_tokens(loaded):
    _, ours, reference, specials = loaded
    rng = random.Random(17)
    specials = rng.sample(specials, min(40, len(specials)))
    pieces = ["hello", " world", "  ", "\n", "\t", "123", "'s", "don't", " ", "é", "\u00a0", "\u3000"]
    for _ in range(400):
        parts = []
        for _ in range(rng.randrange(0, 20)):
            r = rng.random()
            if r < 0.15:
                token = rng.choice(specials)
                parts.append(rng.choice(["", " "]) + token + rng.choice(["", " "]))
            elif r < 0.5:
                parts.append(rng.choice(pieces))
            else:
                parts.append("".join(assigned_chars(rng, rng.randrange(1, 6))))
        doc = "".join(parts)
        ids = ours.encode(doc)
        assert ids.tolist() == reference_ids(reference, doc), repr(doc)
        assert ours.decode(ids) == doc.encode()


def test_load_hf_json_matches_from_hf(data):
    path = data("hf", "gpt2", "tokenizer.json")
    text = path.read_text(encoding="utf-8")
    a = load_hf_json(text)
    b = load_hf_json(text.encode())
    c = load_hf_json(bytearray(text.encode()))
    d = BPETokenizer.from_hf(str(path))
    doc = "The quick brown fox <|endoftext|> jumps"
    assert isinstance(a, BPETokenizer)
    assert repr(a) == repr(b) == repr(c) == repr(d)
    assert a.encode(doc).tolist() == b.encode(doc).tolist() == c.encode(doc).tolist() == d.encode(doc).tolist()
    assert a.vocab == d.vocab and a.merges == d.merges


@pytest.mark.parametrize(
    "name, kind",
    [("gpt2", "R50k"), ("deepseek_v3", "CjkSplit"), ("gpt35turbo", "Cl100kNewlineRuns"),
     ("llama3", "Cl100kNewlineRuns"), ("qwen3", "Cl100kSingleDigits"), ("gpt4o", "O200k"),
     ("mistral_nemo", "O200kNoContractions"), ("claude", "R50k")],
)
def test_kind_of_each_real_file(hooks, data, name, kind):
    raw = data("hf", name, "tokenizer.json").read_bytes()
    assert hooks.hf_split_choice(raw)[1] == kind


LETTERS_MARKS = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*"
                 r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def test_the_letters_and_marks_pattern_loads(hooks, data, oracle):
    # No shared file uses the letters-and-marks pattern: gpt2's vocabulary with it as the Split regex loads as
    # LettersMarks and encodes as `tokenizers` does with the same file (marks join letter runs, digits stand alone).
    assert len(LETTERS_MARKS.encode()) == 122
    text = json.loads(data("hf", "gpt2", "tokenizer.json").read_text())
    text["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": LETTERS_MARKS}, "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    doc = json.dumps(text)
    assert hooks.hf_split_choice(doc.encode())[1] == "LettersMarks"
    ours = load_hf_json(doc)
    reference = oracle("tokenizers").Tokenizer.from_str(doc)
    sample = "Cafe\u0301 2024 na\u0308ive \u0915\u093f\u0924\u093e\u092c don't \u0301x!\u0301\n\n  y"
    assert isinstance(ours, BPETokenizer)
    assert ours.encode(sample).tolist() == reference.encode(sample, add_special_tokens=False).ids


def test_claude_is_refused_for_its_normalizer(data, location_ok):
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(data("hf", "claude", "tokenizer.json"))
    assert location_ok(info.value.args[0]) == "Unsupported normalizer type: NFKC"


@pytest.mark.parametrize("name", ["llama2", "yi", "gemma3"])
def test_byte_fallback_files_are_refused(data, name, location_ok):
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(data("hf", name, "tokenizer.json"))
    assert location_ok(info.value.args[0]) == "byte_fallback tokenizers should use load_hf_sentencepiece instead"


# ---- synthetic files ------------------------------------------------------------------

BYTE_LEVEL = {}
_next = 0x100
for _b in range(256):
    if 0x21 <= _b <= 0x7E or 0xA1 <= _b <= 0xAC or _b >= 0xAE:
        BYTE_LEVEL[_b] = chr(_b)
    else:
        BYTE_LEVEL[_b] = chr(_next)
        _next += 1


def bl(data: bytes) -> str:
    return "".join(BYTE_LEVEL[b] for b in data)


def base_vocab():
    return {bl(bytes([b])): b for b in range(256)}


def document(vocab=None, merges=(), pre_tokenizer=None, normalizer=None, added=(), model_extra=None):
    model = {"type": "BPE", "vocab": base_vocab() if vocab is None else vocab, "merges": list(merges)}
    model.update(model_extra or {})
    doc = {"model": model, "added_tokens": list(added)}
    if pre_tokenizer is not None:
        doc["pre_tokenizer"] = pre_tokenizer
    if normalizer is not None:
        doc["normalizer"] = normalizer
    return json.dumps(doc)


R50K_PATTERN = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"


def split(pattern):
    return {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False}


@pytest.mark.parametrize(
    "doc, message",
    [
        (document(model_extra={"type": "WordPiece"}), "Unsupported model type: WordPiece (expected BPE)"),
        (document(model_extra={"byte_fallback": True, "type": "Unigram"}),
         "Unsupported model type: Unigram (expected BPE)"),
        (document(vocab={bl(bytes([b])): b for b in range(256) if b != 0x0A}),
         "Byte remapping failed: no single-byte vocab entry for byte 0x0a"),
        (document(pre_tokenizer={"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"}]}),
         "Unsupported pre_tokenizer type: Sequence (no Split regex found)"),
        (document(pre_tokenizer={"type": "Whitespace"}), "Unsupported pre_tokenizer type: Whitespace (no Split regex found)"),
        (document(pre_tokenizer=split(R50K_PATTERN + " ")),
         "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: "
         + '["\'(?:[sdmt]|ll|ve|re)| ?\\\\p{L}+| ?\\\\p{N}+| ?[^\\\\s\\\\p{L}\\\\p{N}]+|\\\\s+(?!\\\\S)|\\\\s+ "]'),
        (document(pre_tokenizer={"type": "Sequence", "pretokenizers": [split(R50K_PATTERN), split(R50K_PATTERN)]}),
         "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ["
         + ", ".join(['"\'(?:[sdmt]|ll|ve|re)| ?\\\\p{L}+| ?\\\\p{N}+| ?[^\\\\s\\\\p{L}\\\\p{N}]+|\\\\s+(?!\\\\S)|\\\\s+"'] * 2)
         + "]"),
        (document(pre_tokenizer=split("\r\n")), 'Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ["\\r\\n"]'),
        (document(normalizer={"type": "NFKC"}), "Unsupported normalizer type: NFKC"),
        (document(normalizer={"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]}),
         "Unsupported normalizer type: Lowercase"),
        ('{"model": {"type": "BPE", "vocab": {"a": 4294967295}, "merges": []}}',
         "Unsupported token id: 4294967295 (ids must be below 4294967295)"),
    ],
)
def test_loader_messages(tmp_path, doc, message, location_ok):
    with pytest.raises(RuntimeError) as info:
        load_hf_json(doc)
    assert location_ok(info.value.args[0]) == message
    path = tmp_path / "tokenizer.json"
    path.write_text(doc, encoding="utf-8")
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(path)
    assert location_ok(info.value.args[0]) == message


@pytest.mark.parametrize(
    "pre_tokenizer",
    [None, {"type": "ByteLevel", "add_prefix_space": False},
     {"type": "Sequence", "pretokenizers": [split(R50K_PATTERN), {"type": "ByteLevel", "use_regex": False}]}],
)
def test_r50k_choices_load(pre_tokenizer):
    tok = load_hf_json(document(pre_tokenizer=pre_tokenizer))
    # None of them adds a prefix space (a ByteLevel that would is refused).
    assert tok.encode("hi there").tolist() == list(b"hi there")


# ---- pre-tokenizer settings ---------------------------------------------------------------

ABSENT = object()  # a key left out of the record


def record_of(**fields):
    return {k: v for k, v in fields.items() if v is not ABSENT}


def byte_level(add_prefix_space=False, use_regex=False, trim_offsets=True):
    return record_of(type="ByteLevel", add_prefix_space=add_prefix_space, trim_offsets=trim_offsets,
                     use_regex=use_regex)


def split_step(pattern=R50K_PATTERN, behavior="Isolated", invert=False):
    return record_of(type="Split", pattern={"Regex": pattern}, behavior=behavior, invert=invert)


def sequence(*steps):
    return {"type": "Sequence", "pretokenizers": list(steps)}


def set_step(index, **fields):
    """An edit setting fields of the index-th member of a Sequence (ABSENT removes the key)."""
    def edit(record, _):
        step = record["pretokenizers"][index]
        for key, value in fields.items():
            step.pop(key, None)
            if value is not ABSENT:
                step[key] = value
        return record
    return edit


def insert_step(index, step):
    def edit(record, _):
        record["pretokenizers"].insert(index, step)
        return record
    return edit


def with_r50k_regex(name):
    """An edit giving another real file's pre_tokenizer with its one Split regex replaced by the r50k pattern."""
    def edit(_, pre_tokenizer_of):
        record = pre_tokenizer_of(name)
        (split_record,) = [s for s in record["pretokenizers"] if s["type"] == "Split"]
        split_record["pattern"] = {"Regex": R50K_PATTERN}
        return record
    return edit


@pytest.fixture(scope="module")
def edited_file(data):
    """edited_file(name, edit) -> the text of a shared tokenizer.json whose pre_tokenizer record is
    replaced by edit(record, pre_tokenizer_of), pre_tokenizer_of(name) giving a copy of another file's."""
    files = {}

    def parts(name):
        # The text is cut around the pre_tokenizer value once, so that an edit
        # splices a new value in without rewriting the whole file.
        if name not in files:
            text = data("hf", name, "tokenizer.json").read_text(encoding="utf-8")
            key = '"pre_tokenizer":'
            assert text.count(key) == 1
            start = text.index(key) + len(key)
            record, end = json.JSONDecoder().raw_decode(text, start + len(text[start:]) - len(text[start:].lstrip()))
            assert record == json.loads(text)["pre_tokenizer"]
            files[name] = (text[:start], json.dumps(record), text[end:])
        return files[name]

    def pre_tokenizer_of(name):
        return json.loads(parts(name)[1])

    def get(name, edit):
        head, record, tail = parts(name)
        return head + " " + json.dumps(edit(json.loads(record), pre_tokenizer_of)) + tail

    return get


# (file, edit of its pre_tokenizer record, the loader's exact message)
REFUSED_SETTINGS = [
    ("gpt2", lambda r, _: dict(r, add_prefix_space=True),
     "Unsupported ByteLevel add_prefix_space: true (expected false)"),
    ("gpt2", lambda r, _: dict(r, use_regex=False),
     "Unsupported ByteLevel use_regex: false (expected true without a Split)"),
    ("gpt2", lambda r, _: sequence(split_step(), byte_level(use_regex=True)),
     "Unsupported ByteLevel use_regex: true (expected false after a Split)"),
    ("gpt2", lambda r, _: sequence(split_step(), byte_level(use_regex=ABSENT)),
     "Unsupported ByteLevel use_regex: absent (expected false after a Split; absent means true)"),
    ("gpt2", lambda r, _: sequence(split_step(), byte_level(add_prefix_space=True)),
     "Unsupported ByteLevel add_prefix_space: true (expected false)"),
    ("gpt2", lambda r, _: sequence(split_step(behavior="Removed"), byte_level()),
     "Unsupported Split invert: false (expected true with behavior Removed)"),
    ("gpt2", lambda r, _: sequence(split_step(behavior="Removed", invert=ABSENT), byte_level()),
     "Unsupported Split invert: false (expected true with behavior Removed)"),
    ("gpt2", lambda r, _: sequence(split_step(invert=True), byte_level()),
     "Unsupported Split invert: true (expected false with behavior Isolated)"),
    ("gpt2", lambda r, _: sequence(split_step(behavior="MergedWithPrevious"), byte_level()),
     "Unsupported Split behavior: MergedWithPrevious (expected Isolated or Removed)"),
    ("gpt2", lambda r, _: sequence(split_step(behavior="Contiguous", invert=True), byte_level()),
     "Unsupported Split behavior: Contiguous (expected Isolated or Removed)"),
    ("gpt2", lambda r, _: sequence(split_step(), {"type": "Digits", "individual_digits": True}, byte_level()),
     "Unsupported pre_tokenizer step: Digits (expected Split or ByteLevel)"),
    ("gpt2", lambda r, _: sequence({"type": "WhitespaceSplit"}, split_step(), byte_level()),
     "Unsupported pre_tokenizer step: WhitespaceSplit (expected Split or ByteLevel)"),
    ("gpt2", lambda r, _: sequence(split_step(), {"type": "Punctuation", "behavior": "Isolated"}, byte_level()),
     "Unsupported pre_tokenizer step: Punctuation (expected Split or ByteLevel)"),
    ("gpt2", lambda r, _: split_step(),
     "Unsupported pre_tokenizer steps: Split (expected the Split steps, then one ByteLevel)"),
    ("gpt2", lambda r, _: sequence(split_step()),
     "Unsupported pre_tokenizer steps: Split (expected the Split steps, then one ByteLevel)"),
    ("gpt2", lambda r, _: sequence(byte_level(), split_step()),
     "Unsupported pre_tokenizer steps: ByteLevel, Split (expected the Split steps, then one ByteLevel)"),
    ("gpt2", lambda r, _: sequence(split_step(), byte_level(), byte_level()),
     "Unsupported pre_tokenizer steps: Split, ByteLevel, ByteLevel (expected the Split steps, then one ByteLevel)"),
    ("gpt2", lambda r, _: sequence({"type": "Split", "pattern": {"String": " "}, "behavior": "Isolated",
                                    "invert": False}, split_step(), byte_level()),
     'Unsupported Split pattern: String " " (expected a Regex)'),
    ("gpt2", lambda r, _: sequence({"type": "Split", "behavior": "Isolated", "invert": False}, split_step(),
                                   byte_level()),
     "Unsupported Split pattern: none (expected a Regex)"),
    ("gpt2", lambda r, _: dict(r, pretokenizers=[split_step()]),
     "Unsupported ByteLevel pretokenizers: 1 record (expected none outside a Sequence)"),
    ("deepseek_v3", set_step(0, behavior="Removed"),
     "Unsupported Split behavior: Removed (expected Isolated for the CjkSplit patterns)"),
    ("deepseek_v3", set_step(0, behavior="Removed", invert=True),
     "Unsupported Split behavior: Removed (expected Isolated for the CjkSplit patterns)"),
    ("deepseek_v3", set_step(2, invert=True), "Unsupported Split invert: true (expected false)"),
    ("deepseek_v3", insert_step(3, {"type": "Digits", "individual_digits": False}),
     "Unsupported pre_tokenizer step: Digits (expected Split or ByteLevel)"),
    ("deepseek_v3", set_step(3, use_regex=True), "Unsupported ByteLevel use_regex: true (expected false after a Split)"),
    ("deepseek_v3", set_step(3, use_regex=ABSENT),
     "Unsupported ByteLevel use_regex: absent (expected false after a Split; absent means true)"),
    ("deepseek_v3", set_step(3, add_prefix_space=True),
     "Unsupported ByteLevel add_prefix_space: true (expected false)"),
    # Settings are checked before the kind's availability: these files are
    # refused for their setting, not for their pattern.
    ("gpt4o", set_step(0, invert=False), "Unsupported Split invert: false (expected true with behavior Removed)"),
    ("llama3", set_step(1, use_regex=True), "Unsupported ByteLevel use_regex: true (expected false after a Split)"),
]


@pytest.mark.parametrize("name, edit, message", REFUSED_SETTINGS)
def test_refused_pre_tokenizer_settings(edited_file, location_ok, name, edit, message):
    with pytest.raises(RuntimeError) as info:
        load_hf_json(edited_file(name, edit))
    assert location_ok(info.value.args[0]) == message


# (file, edit of its pre_tokenizer record): settings the kinds reproduce exactly.
ACCEPTED_SETTINGS = [
    ("gpt2", lambda r, _: {k: v for k, v in dict(r, trim_offsets=False).items() if k != "use_regex"}),
    ("gpt2", lambda r, _: sequence(split_step(), byte_level())),
    ("gpt2", lambda r, _: sequence(split_step(behavior="Removed", invert=True), byte_level(trim_offsets=False))),
    ("gpt2", lambda r, _: sequence(sequence(), sequence(split_step()), byte_level())),
    # The files refused for their pattern, with the r50k pattern in its place.
    ("gpt2", with_r50k_regex("gpt35turbo")),
    ("gpt2", with_r50k_regex("gpt4o")),
    ("gpt2", with_r50k_regex("llama3")),
    ("gpt2", with_r50k_regex("qwen3")),
    ("gpt2", with_r50k_regex("mistral_nemo")),
    ("deepseek_v3", lambda r, _: sequence(sequence(*r["pretokenizers"][:2]), *r["pretokenizers"][2:])),
]


def settings_probe_texts(data):
    text = data("corpus", "en.txt").read_text(encoding="utf-8")[:20000]
    docs = [d for d in text.split("\n\n") if d][:40]
    rng = random.Random(5)
    pieces = ["  ", "\n", " \n ", "\t", "123456", "'s", "don't", "\u4e2d\u6587\u5b57", "\u65e5\u672c\u8a9e", "!!",
              "x.y", "\u00a0", "  a"]
    for _ in range(80):
        docs.append("".join(rng.choice(pieces + assigned_chars(rng, 3)) for _ in range(rng.randrange(1, 12))))
    return docs


@pytest.mark.parametrize("case", range(len(ACCEPTED_SETTINGS)))
def test_accepted_pre_tokenizer_settings_match_tokenizers(edited_file, data, case, oracle):
    Tokenizer = oracle("tokenizers").Tokenizer

    name, edit = ACCEPTED_SETTINGS[case]
    text = edited_file(name, edit)
    ours = load_hf_json(text)
    reference = Tokenizer.from_str(text)
    for doc in settings_probe_texts(data):
        assert ours.encode(doc).tolist() == reference_ids(reference, doc), repr(doc)


# ---- model settings ---------------------------------------------------------------------

# (model settings, the loader's message or None when the values change no id)
MODEL_SETTINGS = [
    ({"end_of_word_suffix": "</w>"}, 'Unsupported model end_of_word_suffix: "</w>" (expected null or "")'),
    ({"continuing_subword_prefix": "##"}, 'Unsupported model continuing_subword_prefix: "##" (expected null or "")'),
    ({"dropout": 0.1}, "Unsupported model dropout: 0.1 (expected null or 0)"),
    ({"dropout": 1}, "Unsupported model dropout: 1 (expected null or 0)"),
    ({"end_of_word_suffix": None, "continuing_subword_prefix": None, "dropout": None}, None),
    ({"end_of_word_suffix": "", "continuing_subword_prefix": "", "dropout": 0}, None),
    ({"dropout": 0.0}, None),
]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_model_settings_that_change_ids_are_refused(data, location_ok, name):
    """A setting the encoder does not apply is refused at load, naming it and its
    value, on both classes; the values that change nothing load."""
    original = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
    plain = load_hf_json(json.dumps(original))
    for settings, message in MODEL_SETTINGS:
        doc = json.loads(json.dumps(original))
        doc["model"].update(settings)
        text = json.dumps(doc)
        if message is None:
            tok = load_hf_json(text)
            for t in SETTING_TEXTS:
                assert tok.encode(t).tolist() == plain.encode(t).tolist(), (settings, t)
            continue
        with pytest.raises(RuntimeError) as info:
            load_hf_json(text)
        assert location_ok(info.value.args[0]) == message
    # The settings are read in the object form only, with their JSON types.
    with pytest.raises(RuntimeError, match="invalid type: string \"x\", expected f32"):
        load_hf_json(document(model_extra={"dropout": "x"}))
    with pytest.raises(RuntimeError, match="invalid type: integer `5`, expected a string"):
        load_hf_json(document(model_extra={"end_of_word_suffix": 5}))


SETTING_TEXTS = ["Hello world", "don't stop\n  believing 12345", "caf\u00e9 \u4e2d\u6587"]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_model_settings_that_load_give_the_reference_ids(data, oracle, name):
    """The values of the settings that change nothing give the reference ids;
    and what the refusals spare: the reference's own ids with a suffix
    differ."""
    Tokenizer = oracle("tokenizers").Tokenizer
    original = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
    for settings, message in MODEL_SETTINGS:
        if message is None:
            doc = json.loads(json.dumps(original))
            doc["model"].update(settings)
            text = json.dumps(doc)
            tok, reference = load_hf_json(text), Tokenizer.from_str(text)
            for t in SETTING_TEXTS:
                assert tok.encode(t).tolist() == reference_ids(reference, t), (settings, t)
    doc = json.loads(json.dumps(original))
    doc["model"]["end_of_word_suffix"] = "</w>"
    plain, reference = load_hf_json(json.dumps(original)), Tokenizer.from_str(json.dumps(doc))
    assert any(plain.encode(t).tolist() != reference_ids(reference, t) for t in SETTING_TEXTS)


MERGE_ORDER_VOCAB = {**base_vocab(), bl(b"ab"): 256, bl(b"bc"): 257, bl(b"abc"): 258}
# Merges that make a lower id after a higher one, and merges in the order of
# their ids where a repeated pair takes no part and every split of one token
# may follow.
INVERTED_MERGES = document(vocab=MERGE_ORDER_VOCAB, merges=[f"{bl(b'b')} {bl(b'c')}", f"{bl(b'a')} {bl(b'b')}"])
ORDERED_MERGES = document(vocab=MERGE_ORDER_VOCAB, merges=[f"{bl(b'a')} {bl(b'b')}", f"{bl(b'b')} {bl(b'c')}",
                                                           f"{bl(b'a')} {bl(b'b')}", f"{bl(b'ab')} {bl(b'c')}",
                                                           f"{bl(b'a')} {bl(b'bc')}"])
MERGE_ORDER_TEXTS = ["abc", "xabcx", "ab", "bc", "abcabcbcab"]


def test_merges_out_of_the_order_of_their_ids_are_refused(location_ok):
    """The encoder ranks a merge by the id it makes; the file ranks it by its place in the list. A merge that makes a
    lower id than an earlier one would be applied out of the file's order (the reference encodes "abc" as a, bc here,
    the ids' order as ab, c), so such a file is refused, naming the merge. Several merges may make one token: equal
    ids keep their order, as in the real files whose merges list every split of a token."""
    with pytest.raises(RuntimeError) as info:
        load_hf_json(INVERTED_MERGES)
    assert location_ok(info.value.args[0]) == ("Unsupported merge order: merges[1] makes token id 256 after a merge "
                                               "that makes 257 (expected the merges in the order of the ids they make)")
    ours = load_hf_json(ORDERED_MERGES)
    assert [ours.encode(text).tolist() for text in MERGE_ORDER_TEXTS] == [
        [258], [120, 258, 120], [256], [257], [258, 258, 257, 256]]


def test_merge_order_as_the_reference_has_it(oracle):
    Tokenizer = oracle("tokenizers").Tokenizer
    assert reference_ids(Tokenizer.from_str(INVERTED_MERGES), "abc") == [97, 257]
    reference = Tokenizer.from_str(ORDERED_MERGES)
    assert [reference_ids(reference, text) for text in MERGE_ORDER_TEXTS] == [
        [258], [120, 258, 120], [256], [257], [258, 258, 257, 256]]


def test_repeated_merge_dropped_and_pair_form():
    # A merge the vocabulary lacks is refused: test_vocabulary_consistency.py.
    vocab = base_vocab()
    vocab[bl(b"ab")] = 256
    vocab[bl(b"abc")] = 257
    merges = ["a b", "a b", "ab c"]  # repeated, valid
    tok = load_hf_json(document(vocab=vocab, merges=merges))
    assert tok.merges == [(b"a", b"b"), (b"ab", b"c")]
    assert tok.encode("abc ab").tolist() == [257, 32, 256]
    # The pair form of merges reads the same.
    pairs = [["a", "b"], ["ab", "c"]]
    assert load_hf_json(document(vocab=vocab, merges=pairs)).merges == tok.merges


def test_byte_level_alphabet(hooks):
    assert hooks.byte_level_token_bytes("\u010a") == b"\n"
    assert hooks.byte_level_token_bytes("\u0120hello") == b" hello"
    assert hooks.byte_level_token_bytes("\u0120\u4e2d") == "\u0120\u4e2d".encode()
    assert hooks.byte_level_token_bytes("") == b""
    for b in range(256):
        assert hooks.byte_level_token_bytes(BYTE_LEVEL[b]) == bytes([b])


def test_nfc_normalizer():
    vocab = base_vocab()
    plain = load_hf_json(document(vocab=vocab))
    nfc = load_hf_json(document(vocab=vocab, normalizer={"type": "Sequence", "normalizers": [
        {"type": "Sequence", "normalizers": [{"type": "NFC"}]}]}))
    text = "e\u0301"
    assert nfc.encode(text).tolist() == list("\u00e9".encode())
    assert plain.encode(text).tolist() == list(text.encode())
    assert nfc.encode(b"e\xcc\x81\xff").tolist() == list(b"e\xcc\x81\xff")  # not UTF-8: unchanged


def test_ignore_merges():
    vocab = base_vocab()
    vocab[bl(b"bc")] = 256
    vocab[bl(b"abc")] = 257
    vocab[bl(b"ab")] = 258
    merges = ["b c", "a bc", "a b"]
    with_merges = load_hf_json(document(vocab=vocab, merges=merges))
    # "abcd..." of 20 bytes that is itself a vocabulary entry.
    long_token = "abc" * 6 + "ab"
    vocab[bl(long_token.encode())] = 259
    ignoring = load_hf_json(document(vocab=vocab, merges=merges, model_extra={"ignore_merges": True}))
    assert ignoring.encode(long_token).tolist() == [259]
    # Without ignore_merges the merges decide, as in the reference: "bc" first, then "abc", then the "ab" left over.
    assert load_hf_json(document(vocab=vocab, merges=merges)).encode(long_token).tolist() == [257] * 6 + [258]
    assert with_merges.encode("abc").tolist() == [257]


def test_read_errors(tmp_path, location_ok):
    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(missing)
    assert location_ok(info.value.args[0]) == (
        f"Failed to read {missing}\n\nCaused by:\n    No such file or directory (os error 2)")
    broken = tmp_path / "broken.json"
    broken.write_text("{", encoding="utf-8")
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(broken)
    head = location_ok(info.value.args[0])
    assert head.startswith(f"Failed to parse {broken}\n\nCaused by:\n    Failed to parse tokenizer JSON: ")
    with pytest.raises(RuntimeError) as info:
        load_hf_json("{")
    head = location_ok(info.value.args[0])
    assert head.startswith("Failed to parse tokenizer JSON: ") and "Caused by" not in head


@pytest.mark.parametrize("load, real_file", [
    (BPETokenizer.from_tiktoken, ("tokenizers", "r50k_base.tiktoken")),
    (BPETokenizer.from_hf, ("hf", "gpt2", "tokenizer.json")),
    (quorvex_rs.SentencePieceTokenizer.from_hf, ("hf", "llama2", "tokenizer.json")),
], ids=["from_tiktoken", "BPETokenizer.from_hf", "SentencePieceTokenizer.from_hf"])
def test_nul_in_a_path_is_refused(data, location_ok, load, real_file):
    # The name up to the NUL is a file that loads: it must not be read instead.
    real = data(*real_file)
    for path in (f"{real}\0junk", f"{real}\0", f"\0{real}"):
        with pytest.raises(RuntimeError) as info:
            load(path)
        assert location_ok(info.value.args[0]) == (
            f"Failed to read {path}\n\nCaused by:\n    file name contained an unexpected NUL byte")


def test_huge_file_is_refused_without_reading(tmp_path, location_ok):
    path = tmp_path / "huge.json"
    with open(path, "wb") as f:
        f.truncate(4 << 30)  # sparse: nothing is written
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_hf(path)
    head = location_ok(info.value.args[0])
    assert head.startswith(f"Failed to parse {path}\n\nCaused by:\n    Failed to parse tokenizer JSON: ")


@pytest.mark.parametrize("obj, shown", [(5, "<class 'int'>"), (None, "<class 'NoneType'>"),
                                        (memoryview(b"{}"), "<class 'memoryview'>")])
def test_load_hf_json_argument_types(obj, shown):
    with pytest.raises(TypeError) as info:
        load_hf_json(obj)
    assert str(info.value) == f"expected tokenizer.json contents as str or bytes, got {shown}"


def test_from_hf_path_arguments(data):
    import pathlib

    path = data("hf", "gpt2", "tokenizer.json")
    assert BPETokenizer.from_hf(pathlib.Path(path)).vocab_size == 50257
    with pytest.raises(TypeError) as info:
        BPETokenizer.from_hf(os.fsencode(path))
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == ["while processing 'path'"]


def test_largest_id_is_refused_before_its_table(location_ok):
    # A table of an entry per id up to 4294967294 would take 64 GB.
    with pytest.raises(RuntimeError) as info:
        load_hf_json('{"model": {"type": "BPE", "vocab": {"a": 4294967294}, "merges": []}}')
    assert location_ok(info.value.args[0]) == (
        'Unsupported token id: "a" has id 4294967294, which leaves 4294967294 ids below it without a token in a '
        "vocabulary of 1 entry (expected no more ids without a token than entries)")
