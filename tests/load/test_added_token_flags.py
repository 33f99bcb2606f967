"""Added tokens with lstrip, rstrip, single_word or normalized give the
reference library's ids, on both classes, through encode, the batch road (also
when a huge document is cut into parts) and the file road."""
import hashlib
import json
import random

import numpy as np
import pytest

from quorvex_rs import load_hf_json

FLAG_SETS = [
    {"lstrip": True},
    {"rstrip": True},
    {"single_word": True},
    {"lstrip": True, "rstrip": True},
    {"lstrip": True, "single_word": True},
    {"rstrip": True, "single_word": True},
]
# Contents of the added token: a plain one, and ones that start or end with a
# space or a word character (where the single_word and strip rules meet the
# pretokenizer's and the batch cutter's boundaries). None is a token of the
# vocabularies already (the reference gives such a token its vocabulary id).
CONTENTS = ["<|x|>", " <|y|>", "z! ", "zqj"]
PIECES = ["a", "b", " ", "  ", "\t", "\n", "\u3000", "\u00e9", "\u4e2d", ".", "!", "_", "7", "<|x|>", " <|y|>", "z!",
          "z! ", "zqj", "zqjz", "\u0301", "\U0001F600"]


def file_with_tokens(data, name, tokens):
    """(text, first new id): the file with the added tokens (content, settings) after its own, at new ids in order."""
    doc = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
    first_id = max(max(doc["model"]["vocab"].values()), max((t["id"] for t in doc["added_tokens"]), default=0)) + 1
    for i, (content, settings) in enumerate(tokens):
        token = {"id": first_id + i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True}
        token.update(settings)
        doc["added_tokens"].append(token)
    return json.dumps(doc), first_id


def flagged_file(data, name, content, flags):
    return file_with_tokens(data, name, [(content, flags)])


@pytest.fixture(scope="module")
def tokenizers_cls(oracle):
    return oracle("tokenizers").Tokenizer


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_strips_take_the_spaces_beside_and_single_word_skips_a_token_inside_a_word(data, tokenizers_cls, name):
    for flags in ({"lstrip": True}, {"rstrip": True}, {"single_word": True}):
        text, _ = flagged_file(data, name, "<|x|>", flags)
        ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
        for doc in ["a <|x|> b", "a<|x|>b", "a <|x|>b", "<|x|>", " <|x|> ", "x<|x|>", "<|x|>x"]:
            assert ours.encode(doc).tolist() == reference.encode(doc, add_special_tokens=False).ids, (flags, doc)


@pytest.mark.parametrize("flags, doc, want", [
    ({"lstrip": True}, "a <|x|> b", [64, 50257, 275]),
    ({"rstrip": True}, "a <|x|> b", [64, 220, 50257, 65]),
    ({"single_word": True}, "a<|x|>b", [64, 27, 91, 87, 91, 29, 65]),
    ({"single_word": True}, "a <|x|> b", [64, 220, 50257, 275]),
])
def test_strips_and_single_word_give_the_recorded_ids(data, flags, doc, want):
    text, _ = flagged_file(data, "gpt2", "<|x|>", flags)
    assert load_hf_json(text).encode(doc).tolist() == want


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
@pytest.mark.parametrize("flags", FLAG_SETS, ids=lambda f: "+".join(sorted(f)))
def test_random_texts_match_tokenizers(data, tokenizers_cls, name, flags):
    rng = random.Random(f"{name} {sorted(flags)}")
    for content in CONTENTS:
        text, _ = flagged_file(data, name, content, flags)
        ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
        docs = ["".join(rng.choice(PIECES) for _ in range(rng.randint(0, 14))) for _ in range(150)]
        want = [reference.encode(d, add_special_tokens=False).ids for d in docs]
        got = [ours.encode(d).tolist() for d in docs]
        for d, g, w in zip(docs, got, want):
            assert g == w, (content, flags, repr(d))
        rows = ours.encode_batch(docs)
        assert [np.asarray(r).tolist() for r in rows] == want


@pytest.mark.parametrize("content", [" the", "\n"])
def test_a_passed_over_single_word_token_the_model_has_keeps_the_model_id(data, tokenizers_cls, content):
    # Where a word character touches the token, its bytes stay in the text and
    # encode as the model encodes them: to the model's own id, not the token's.
    # (The model has these bytes under other strings, "\u0120the" and
    # "\u010a"; a content the model lists as it is takes the model's id in the
    # reference even where it matches.)
    text, new_id = flagged_file(data, "gpt2", content, {"single_word": True})
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    rng = random.Random(content)
    pieces = PIECES + [" the", "the", "\n", "a the", "x\ny"]
    docs = ["a the", "a the b", "! the", " the", "\na", "a\n", "!\n!", "the", "xthe", "thex"]
    docs += ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 14))) for _ in range(200)]
    want = [reference.encode(d, add_special_tokens=False).ids for d in docs]
    assert [ours.encode(d).tolist() for d in docs] == want
    assert any(new_id in w for w in want) and any(w and new_id not in w and content.strip() in d
                                                  for d, w in zip(docs, want))
    assert [np.asarray(r).tolist() for r in ours.encode_batch(docs)] == want


NORMALIZED = {"normalized": True, "special": False}
# (file, added tokens, texts): normalized tokens are matched after the others, in the text between their matches once
# it is normalized (qwen3 normalizes to NFC); a single_word match passed over leaves its bytes, and those of the tokens
# that overlap it, to the model.
NORMALIZED_CASES = [
    ("qwen3", [("xqt", NORMALIZED)], ["xqt\u0308", "xqt", "axqtb", "xqt\u0308xqt"]),
    ("qwen3", [("e\u0301", NORMALIZED)], ["e\u0301", "\u00e9", "caf\u00e9 e\u0301!", "e\u0301\u0301"]),
    ("gpt2", [("719z", {}), ("zqz", {**NORMALIZED, "single_word": True})],
     ["719zzqz", "a719zzqz", "zqz", "azqz", "zqz719z"]),
    ("gpt2", [(" the", {}), ("z! ", NORMALIZED)], ["z! the", "z! z! the", " the z! "]),
    ("gpt2", [("<x>", {"lstrip": True}), ("\n", NORMALIZED)], ["\n<x>", "a\n<x>\n", "\n\n<x>"]),
    ("gpt2", [("<y>", {"rstrip": True}), (" ", NORMALIZED)], ["<y> ", "a <y>  b", "<y>"]),
    ("gpt2", [("<<j>>", NORMALIZED), ("<j>", {})], ["<<j>>", "x<<j>>x", "<<<j>>"]),
    ("gpt2", [("<|", {}), ("<|im", {"single_word": True, "special": False})], ["<|im_start", "<|im", "<|x", "a<|im"]),
    ("gpt2", [("<|a|>b", {"single_word": True}), ("|>", {})], ["<|a|>b1", "<|a|>b", "x|>"]),
    ("gpt2", [("qjxy", {"single_word": True}), ("jxy", NORMALIZED)], ["qjxy1", "qjxy", "xjxy"]),
]


@pytest.mark.parametrize("case", range(len(NORMALIZED_CASES)))
def test_normalized_tokens_are_matched_after_the_others(data, tokenizers_cls, case):
    name, tokens, texts = NORMALIZED_CASES[case]
    text, _ = file_with_tokens(data, name, tokens)
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    rng = random.Random(case)
    pieces = PIECES + [content for content, _ in tokens] + ["\u0308", "e", "x", "t", "q", "j", "1", "<", "|", ">"]
    docs = texts + ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 12))) for _ in range(150)]
    want = [reference.encode(d, add_special_tokens=False).ids for d in docs]
    assert [ours.encode(d).tolist() for d in docs] == want
    assert [np.asarray(r).tolist() for r in ours.encode_batch(docs)] == want


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_a_cut_document_keeps_the_reference_ids(data, tokenizers_cls, tmp_path, name):
    # A document larger than a chunk is cut where a piece may end, never
    # where the token's flags would look across the cut.
    rng = random.Random(name)
    for content, flags in [("<|x|>", {"rstrip": True}), (" <|y|>", {"single_word": True}),
                           ("<|x|>", {"lstrip": True, "single_word": True}), ("zqj", {"single_word": True}),
                           (" <|y|>", {"single_word": True, "normalized": True})]:
        text, _ = flagged_file(data, name, content, flags)
        ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
        words = ["a", "b", "ab", "word", content, content, content.strip(), "7", "\u4e2d"]
        doc = "".join(rng.choice(words) + rng.choice([" ", "  ", "", "\n", " "]) for _ in range(400_000))
        want = reference.encode(doc, add_special_tokens=False).ids
        assert ours.encode(doc).tolist() == want, (content, flags)
        assert np.asarray(ours.encode_batch([doc])[0]).tolist() == want, (content, flags)
        path = tmp_path / "doc.txt"
        path.write_text(doc, encoding="utf-8")
        assert np.asarray(ours.encode_files([path])[0]).tolist() == want, (content, flags)


# Where a batch cuts a big document into parts: before an ASCII space that
# follows an ASCII letter or digit and precedes an ASCII letter. The flags
# reach across such a cut: rstrip takes the space after a token that ends in a
# letter or a digit, single_word looks at the character before a token that
# starts with that space. Each flag, alone and with the others that act there,
# meets tokens that end, and start, in each way, in each context a cut can
# have beside them; the document holds nothing else, so that its cuts fall
# beside the token. The reference is encode, which never cuts.
CUT_FLAG_SETS = [{"lstrip": True}, {"rstrip": True}, {"single_word": True}, {"normalized": True},
                 {"lstrip": True, "rstrip": True}, {"rstrip": True, "single_word": True},
                 {"rstrip": True, "normalized": True}, {"single_word": True, "normalized": True}]
CUT_CONTENTS = {"letter": "zqj", "digit": "zq7", "punctuation": "zq!", "space": "zq ", "multibyte letter": "zq\u00e9",
                "space then letter first": " zqj", "digit first": "7zq"}
BEFORE_TOKEN = ["", "a", "a ", "7", "7 ", ".", "\n", "\u4e2d"]
AFTER_TOKEN = ["", "b", " b", " 7", "  b", ".", "\n", "\u00e9"]


@pytest.mark.parametrize("flags", CUT_FLAG_SETS, ids=lambda f: "+".join(sorted(f)))
def test_a_document_cut_beside_a_flagged_token_keeps_the_ids_of_encode(byte_level_file, flags):
    differ = []
    for how, content in CUT_CONTENTS.items():
        token = {"id": 256, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True, **flags}
        tok = load_hf_json(byte_level_file([token]))
        rng = random.Random(f"{content} {sorted(flags)}")
        # About 300 KB, which a batch cuts into parts of 64 KB.
        doc = ",".join(rng.choice(BEFORE_TOKEN) + content + rng.choice(AFTER_TOKEN) for _ in range(45_000))
        if np.asarray(tok.encode_batch([doc])[0]).tolist() != tok.encode(doc).tolist():
            differ.append(how)
    assert differ == []


# The word characters of single_word, by the classes that make one (those of
# the regular expression \w: Alphabetic, a mark, a decimal digit, connector
# punctuation, a join control), in one to four bytes of UTF-8, and the
# characters beside those classes that are none.
WORD_CHARACTERS = {
    "letters": ["b", "\u00e9", "\u01c5", "\u02b0", "\u4e2d", "\U00010400"],
    "letter numbers": ["\u2160", "\u3007"],
    "other alphabetic": ["\u0345", "\u24b6", "\u093e"],
    "marks": ["\u0301", "\u0903", "\u20dd", "\U0001D167"],
    "decimal digits": ["7", "\u0663", "\U0001D7CE"],
    "connector punctuation": ["_", "\u203f", "\uff3f"],
    "join controls": ["\u200c", "\u200d"],
    # Letters, digits and marks of Unicode 15.1 and 16.0 (CJK Extension I,
    # U+A7CD, Garay, Kirat Rai, Ol Onal's digits), whatever Unicode the ICU
    # underneath knows.
    "later letters, digits and marks": ["\U0002EBF0", "\ua7cd", "\U00010D50", "\U000116D0", "\U0001E5F1",
                                        "\u0897", "\U00011F36"],
}
NOT_WORD_CHARACTERS = {
    "other numbers": ["\u00b2", "\u00bd"],
    "other format characters": ["\u200b", "\u2060", "\u00ad", "\u200e"],
    "punctuation and symbols": ["-", "!", "\u20ac", "\U0001F600"],
    "white space": [" ", "\u3000", "\n"],
    "later symbols": ["\U0001CC00", "\U0001FB94"],
}


def word_character_docs(c):
    """The texts with a single_word token "zork" and the character `c` beside it, before it or around it."""
    return [f"a {c}zork b", f"a zork{c} b", f"{c}zork", f"zork{c}", f"{c}zork{c}", f"{c} zork {c}"]


# The fingerprints (sha256 of the JSON of the lists of ids, first 16 hex
# digits) of the ids of word_character_docs of each row of the tables, the
# reference's, per file.
WORD_CHARACTER_IDS = {
    "llama3": {"letters": "7b3c72397d5023f0", "letter numbers": "7ea899e1e19eefd9", "other alphabetic": "5da5ef99c3d017ac",
               "marks": "63d4a2d58b794ebb", "decimal digits": "ed1eadef3eb19d58",
               "connector punctuation": "b87e05608d214b95", "join controls": "84674771107bdb10",
               "later letters, digits and marks": "0a6dbefc0a85c56d", "other numbers": "2bce47357f739d8d",
               "other format characters": "6225a8d4806479b2", "punctuation and symbols": "53213bc223bab4d6",
               "white space": "d0d8b94e9940f1b0", "later symbols": "d471d5888e5bea2d"},
    "llama2": {"letters": "a93fbe55a4f8ae3a", "letter numbers": "e3da1ec50877972c", "other alphabetic": "e6d5b8453d109707",
               "marks": "f2af1b6b27551428", "decimal digits": "37ebd7af85003293",
               "connector punctuation": "f2544df4f911a9a8", "join controls": "3af3ac0ee5d56d5a",
               "later letters, digits and marks": "013875ac87a700a4", "other numbers": "a0c5df62ba2ebf2e",
               "other format characters": "ab321ff410b7164b", "punctuation and symbols": "41e5ca6d8f45338e",
               "white space": "0fb4b85ad796cdd8", "later symbols": "3ed326264d1171a0"},
}


def ids_digest(rows):
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]


@pytest.mark.parametrize("name", ["llama3", "llama2"])
def test_single_word_knows_every_class_of_word_character(data, tokenizers_cls, name):
    """A single_word token is not matched next to a word character, of any
    class, as the reference has them."""
    text, new_id = flagged_file(data, name, "zork", {"single_word": True})
    ours, reference = load_hf_json(text), tokenizers_cls.from_str(text)
    differ = set()
    for kind, characters in {**WORD_CHARACTERS, **NOT_WORD_CHARACTERS}.items():
        for c in characters:
            # The table is the reference's: the token is matched beside what
            # is no word character only.
            assert (new_id in reference.encode(f"a {c}zork", add_special_tokens=False).ids) == \
                (kind in NOT_WORD_CHARACTERS), (kind, c)
            for doc in word_character_docs(c):
                if ours.encode(doc).tolist() != reference.encode(doc, add_special_tokens=False).ids:
                    differ.add(kind)
        rows = [reference.encode(doc, add_special_tokens=False).ids for c in characters
                for doc in word_character_docs(c)]
        assert ids_digest(rows) == WORD_CHARACTER_IDS[name][kind], kind
    assert sorted(differ) == []


@pytest.mark.parametrize("name", ["llama3", "llama2"])
def test_single_word_keeps_or_refuses_the_token_by_the_table(data, name):
    """Without the reference: beside each character of the tables the token
    is matched where it is no word character and refused where it is one,
    before it, after it and around it; the ids are the recorded ones."""
    text, new_id = flagged_file(data, name, "zork", {"single_word": True})
    ours = load_hf_json(text)
    wrong = []
    for kind, characters in {**WORD_CHARACTERS, **NOT_WORD_CHARACTERS}.items():
        rows = []
        for c in characters:
            for doc in word_character_docs(c):
                ids = ours.encode(doc).tolist()
                rows.append(ids)
                # Each text but the last holds the token touching c; the last has a space between.
                kept = kind in NOT_WORD_CHARACTERS or doc == f"{c} zork {c}"
                if (new_id in ids) != kept:
                    wrong.append((kind, f"U+{ord(c):04X}", doc))
        if ids_digest(rows) != WORD_CHARACTER_IDS[name][kind]:
            wrong.append((kind, "ids"))
    assert wrong == []
