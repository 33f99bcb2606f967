"""Added tokens take the ids the reference library gives them, whatever ids the
file writes: a content that is a vocabulary string as written takes that
string's id, every other content the next id after the vocabulary's entries,
in list order. encode, decode, vocab and vocab_size agree with those ids, on
both classes. A file whose ids cannot be given that way is refused at load,
naming the token."""
import hashlib
import json

import pytest

from quorvex_rs import load_hf_json

def added(content, file_id, **settings):
    token = {"id": file_id, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
    token.update(settings)
    return token


# Strings the real vocabularies hold as they are written (the byte-level ones
# write a space as U+0120, the SentencePiece ones as U+2581 and bytes as
# <0xHH>), and contents that no vocabulary holds.
IN_VOCAB = {"byte-level": ["the", "\u0120the"], "sentencepiece": ["the", "\u2581the", "<0x41>"]}
FAMILY = {"gpt2": "byte-level", "llama2": "sentencepiece"}


def cases(family):
    word, written = IN_VOCAB[family][:2]
    return {
        "new content at a vocabulary token's id": [added("ZZZ", 5)],
        "vocabulary string at a far id": [added(word, 1_000_000)],
        "new content past a gap": [added("ZZZ", 300_000)],
        "list order, special or not": [added("<q1>", 60_000, special=False), added("<q2>", 50_300),
                                       added("<q3>", 7, special=False)],
        "one id written for two contents": [added("<q1>", 50_257), added("<q2>", 50_257)],
        "content listed again": [added("<q1>", 9), added("<q2>", 10), added("<q1>", 11)],
        "empty content takes no id": [added("", 50_257), added("<q1>", 50_258)],
        "vocabulary strings between new ones": [added("<q1>", 1), added(written, 2), added("<q2>", 3),
                                                added(" the", 4)] + [added(s, 5) for s in IN_VOCAB[family][2:]],
        "the none id written": [added("<q1>", 4294967295)],
        "vocabulary ids kept by the file": [added("<q1>", 60_000), added(word, 5)],
    }


CASE_NAMES = list(cases("byte-level"))


@pytest.fixture(scope="module")
def tokenizers_cls(oracle):
    return oracle("tokenizers").Tokenizer


@pytest.fixture(scope="module")
def file_texts(data):
    texts = {}

    def text(name):
        if name not in texts:
            texts[name] = data("hf", name, "tokenizer.json").read_text(encoding="utf-8")
        return texts[name]

    return text


def docs_of(tokens):
    contents = [t["content"] for t in tokens if t["content"]]
    return [" ".join(contents), "".join(contents), "x " + " y ".join(contents) + " z"]


def check_against_reference(ours, reference, tokens):
    contents = [t["content"] for t in tokens if t["content"]]
    for doc in docs_of(tokens):
        assert ours.encode(doc).tolist() == reference.encode(doc, add_special_tokens=False).ids, repr(doc)
    vocab, model_vocab = ours.vocab, reference.get_vocab(False)
    for content in contents:
        token_id = reference.token_to_id(content)
        assert ours.encode(content).tolist() == [token_id], content
        assert ours.decode([token_id]) == reference.decode([token_id], skip_special_tokens=False).encode(), content
        if content not in model_vocab:
            assert vocab[token_id] == content.encode(), content
    # The file's own ids give nothing that is not the reference's.
    reference_ids = set(model_vocab.values()) | {reference.token_to_id(content) for content in contents}
    for token in tokens:
        if token["id"] not in reference_ids:
            assert token["id"] not in vocab, token


def ids_digest(rows):
    """The first 16 hex digits of the SHA-256 of the JSON of lists of ids."""
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]


def reference_record(reference, tokens):
    """What RECORDED holds of a case, by the reference: (the id of each
    non-empty content, the vocabulary's size, whether each id the file writes
    is one, the fingerprint of the ids of docs_of(tokens))."""
    contents = [t["content"] for t in tokens if t["content"]]
    reference_ids = set(reference.get_vocab(False).values()) | {reference.token_to_id(c) for c in contents}
    return ([reference.token_to_id(c) for c in contents], reference.get_vocab_size(True),
            [t["id"] in reference_ids for t in tokens],
            ids_digest([reference.encode(doc, add_special_tokens=False).ids for doc in docs_of(tokens)]))


def check_as_recorded(ours, tokens, recorded):
    """Our ids of the case are the recorded ones (reference_record): each
    content alone is its one id."""
    content_ids, size, kept, docs_digest = recorded
    contents = [t["content"] for t in tokens if t["content"]]
    assert [ours.encode(c).tolist() for c in contents] == [[i] for i in content_ids]
    assert ours.vocab_size == size
    vocab = ours.vocab
    assert [t["id"] in vocab for t in tokens] == kept
    assert ids_digest([ours.encode(doc).tolist() for doc in docs_of(tokens)]) == docs_digest


# reference_record of each case, by file.
RECORDED = {
    "gpt2": {
        "new content at a vocabulary token's id": ([50257], 50258, [True], "252dd6f6acb7ea57"),
        "vocabulary string at a far id": ([1169], 50257, [False], "a70f618750dd6c01"),
        "new content past a gap": ([50257], 50258, [False], "252dd6f6acb7ea57"),
        "list order, special or not": ([50257, 50258, 50259], 50260, [False, False, True], "a348a924176f46b3"),
        "one id written for two contents": ([50257, 50258], 50259, [True, True], "6f10757254a5e3b4"),
        "content listed again": ([50257, 50258, 50257], 50259, [True, True, True], "7633cf2442211fb8"),
        "empty content takes no id": ([50257], 50258, [True, False], "252dd6f6acb7ea57"),
        "vocabulary strings between new ones":
            ([50257, 262, 50258, 50259], 50260, [True, True, True, True], "2604f8cfebeb979b"),
        "the none id written": ([50257], 50258, [False], "252dd6f6acb7ea57"),
        "vocabulary ids kept by the file": ([50257, 1169], 50258, [False, True], "cf1b9fbcec0a50ac"),
    },
    "llama2": {
        "new content at a vocabulary token's id": ([32000], 32001, [True], "18b9488d92617941"),
        "vocabulary string at a far id": ([1237], 32000, [False], "2d1c9984ff8ed104"),
        "new content past a gap": ([32000], 32001, [False], "18b9488d92617941"),
        "list order, special or not": ([32000, 32001, 32002], 32003, [False, False, True], "00e7725a7ef6bd5b"),
        "one id written for two contents": ([32000, 32001], 32002, [False, False], "ba75ccad52bfdf15"),
        "content listed again": ([32000, 32001, 32000], 32002, [True, True, True], "e01f9068bb593cf2"),
        "empty content takes no id": ([32000], 32001, [False, False], "18b9488d92617941"),
        "vocabulary strings between new ones":
            ([32000, 272, 32001, 32002, 68], 32003, [True, True, True, True, True], "0a09ca7f233ee93e"),
        "the none id written": ([32000], 32001, [False], "18b9488d92617941"),
        "vocabulary ids kept by the file": ([32000, 1237], 32001, [False, True], "bd56788e11fd6742"),
    },
    "llama3": {
        "own new tokens":
            ([128256, 128257, 128258, 128256, 279, 128257, 128259, 128256, 128257, 128256], 128260, [True] * 10,
             "1b285f023a6b906a"),
    },
}


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
@pytest.mark.parametrize("case", CASE_NAMES)
def test_ids_follow_the_reference(file_texts, tokenizers_cls, name, case):
    tokens = cases(FAMILY[name])[case]
    doc = json.loads(file_texts(name))
    doc["added_tokens"] += tokens
    text = json.dumps(doc)
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    check_against_reference(ours, reference, tokens)
    assert ours.vocab_size == reference.get_vocab_size(True)
    assert reference_record(reference, tokens) == RECORDED[name][case]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
@pytest.mark.parametrize("case", CASE_NAMES)
def test_ids_as_recorded(file_texts, name, case):
    """Without the reference: the ids it gives, recorded."""
    tokens = cases(FAMILY[name])[case]
    doc = json.loads(file_texts(name))
    doc["added_tokens"] += tokens
    check_as_recorded(load_hf_json(json.dumps(doc)), tokens, RECORDED[name][case])


# llama3 lists 256 tokens of its own after the vocabulary: the new ones come
# after them.
OWN_NEW_TOKENS = [t for case in ["list order, special or not", "vocabulary strings between new ones",
                                 "content listed again"] for t in cases("byte-level")[case]]


def llama3_with_own_new_tokens(file_texts):
    doc = json.loads(file_texts("llama3"))
    doc["added_tokens"] += OWN_NEW_TOKENS
    return json.dumps(doc)


def test_new_ids_follow_the_file_own_new_tokens(file_texts, tokenizers_cls):
    text = llama3_with_own_new_tokens(file_texts)
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    check_against_reference(ours, reference, OWN_NEW_TOKENS)
    assert ours.vocab_size == reference.get_vocab_size(True) == 128_256 + 4
    assert reference_record(reference, OWN_NEW_TOKENS) == RECORDED["llama3"]["own new tokens"]


def test_new_ids_follow_the_file_own_new_tokens_as_recorded(file_texts):
    ours = load_hf_json(llama3_with_own_new_tokens(file_texts))
    check_as_recorded(ours, OWN_NEW_TOKENS, RECORDED["llama3"]["own new tokens"])
    assert ours.vocab_size == 128_256 + 4


# ---- small files: vocabularies with gaps in their ids, refused lists ----------------------------

def sentencepiece_document(extra_vocab, tokens):
    vocab = {f"<0x{b:02X}>": b for b in range(256)}
    vocab.update({"z": 256, "y": 257})
    vocab.update(extra_vocab)
    return json.dumps({"model": {"type": "BPE", "byte_fallback": True, "vocab": vocab,
                                 "merges": [["z", "z"]] if "zz" in vocab else []}, "added_tokens": tokens})


@pytest.fixture(params=["byte-level", "sentencepiece"])
def family_file(request, byte_level_file):
    """(make(extra_vocab, added_tokens) -> a small tokenizer.json text, the
    entries of its vocabulary without the extra ones)."""
    if request.param == "sentencepiece":
        return sentencepiece_document, 258
    return (lambda extra, tokens: byte_level_file(tokens, extra, ["z z"] if "zz" in extra else [])), 256


# One entry more than the ids below 300 hold: the new ids run from the entry
# count on, through the gap, and a vocabulary string keeps its id past the
# count without moving the new ones.
GAP_TOKENS = [added("zz", 5), added("<mid>", 280), added("<end>", 310, special=False), added("<taken>", 300)]


def test_ids_after_a_vocabulary_with_gaps(family_file):
    make, count = family_file
    ours = load_hf_json(make({"zz": 300}, GAP_TOKENS))
    assert [ours.encode(t["content"]).tolist() for t in GAP_TOKENS] == [[300], [count + 1], [count + 2], [count + 3]]
    # The size is one past the largest id, as for any vocabulary with gaps.
    assert ours.vocab_size == 301
    assert count + 4 not in ours.vocab


def test_ids_after_a_vocabulary_with_gaps_are_the_reference_ones(tokenizers_cls, family_file):
    make, count = family_file
    text = make({"zz": 300}, GAP_TOKENS)
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    check_against_reference(ours, reference, GAP_TOKENS)
    assert [reference.token_to_id(t["content"]) for t in GAP_TOKENS] == [300, count + 1, count + 2, count + 3]


def taken_id_file(family_file, tokens):
    """A file whose second new token would take the id of the vocabulary's "zz"."""
    make, count = family_file
    # Two entries past the gap at count: the first new token takes count + 2,
    # the second would take count + 3, the id of "zz".
    return make({"zz": count + 3, "yy": count + 5}, tokens)


TAKEN_ID_TOKENS = [added("<x>", 500), added("<y>", 501)]


def test_a_new_id_that_a_vocabulary_token_has_is_refused(family_file, location_ok):
    _, count = family_file
    with pytest.raises(RuntimeError) as info:
        load_hf_json(taken_id_file(family_file, TAKEN_ID_TOKENS))
    assert location_ok(info.value.args[0]) == (
        f'Unsupported added token "<y>": the id it takes after the vocabulary\'s {count + 2} entries, '
        f"{count + 3}, is a vocabulary token's")
    # Without the second token the first one loads.
    ours = load_hf_json(taken_id_file(family_file, TAKEN_ID_TOKENS[:1]))
    assert ours.encode("<x>").tolist() == [count + 2]


def test_the_reference_gives_a_new_token_a_vocabulary_token_id(tokenizers_cls, family_file):
    _, count = family_file
    reference = tokenizers_cls.from_str(taken_id_file(family_file, TAKEN_ID_TOKENS))
    assert reference.token_to_id("<y>") == reference.token_to_id("zz")
    text = taken_id_file(family_file, TAKEN_ID_TOKENS[:1])
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    check_against_reference(ours, reference, TAKEN_ID_TOKENS[:1])
    assert reference.token_to_id("<x>") == count + 2


@pytest.mark.parametrize("flag", ["lstrip", "rstrip", "single_word", "normalized"])
def test_a_content_listed_again_with_other_flags_is_refused(family_file, flag, location_ok):
    make, _ = family_file
    # The reference matches such a content with the strips of its last listing.
    for tokens in ([added("<x>", 500), added("<x>", 501, **{flag: True})],
                   [added("<x>", 500, **{flag: True}), added("<q>", 501), added("<x>", 502)]):
        with pytest.raises(RuntimeError) as info:
            load_hf_json(make({}, tokens))
        assert location_ok(info.value.args[0]) == (
            'Unsupported added token "<x>": listed again with other lstrip, rstrip, single_word or normalized flags')
    # The special flag plays no part in matching.
    load_hf_json(make({}, [added("<x>", 500), added("<x>", 501, special=False)]))
