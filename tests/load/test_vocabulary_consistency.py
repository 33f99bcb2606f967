"""What both tokenizer.json loaders refuse in a vocabulary and its merges: ids
that leave more ids without a token than the vocabulary has entries (refused
before any table is sized by the largest id), and merges whose parts or
result the vocabulary lacks."""
import json
import subprocess
import sys

import pytest

from quorvex_rs import BPETokenizer, SentencePieceTokenizer, load_hf_json

# The byte-level alphabet: 188 printable bytes stand for themselves, the other
# 68 for U+0100 onwards, in byte order.
PRINTABLE = [b for b in range(256) if 0x21 <= b <= 0x7E or 0xA1 <= b <= 0xAC or b >= 0xAE]
OTHERS = [b for b in range(256) if b not in PRINTABLE]
BYTE_LEVEL_ALPHABET = {**{b: chr(b) for b in PRINTABLE}, **{b: chr(0x100 + i) for i, b in enumerate(OTHERS)}}

CLASSES = {"byte level": BPETokenizer, "SentencePiece": SentencePieceTokenizer}
BYTE_TOKENS = {"byte level": {BYTE_LEVEL_ALPHABET[b]: b for b in range(256)},
               "SentencePiece": {f"<0x{b:02X}>": b for b in range(256)}}


def document(kind, extra_vocab=None, merges=()):
    """A small tokenizer.json of the kind: the 256 byte tokens at ids 0-255
    (the byte-level alphabet, or the <0xHH> byte-fallback tokens), the extra
    vocabulary strings as written, the merges as written."""
    vocab = dict(BYTE_TOKENS[kind])
    vocab.update(extra_vocab or {})
    model = {"type": "BPE", "vocab": vocab, "merges": list(merges), "byte_fallback": kind == "SentencePiece"}
    return json.dumps({"model": model, "added_tokens": []})


def load_both_ways(kind, text, tmp_path):
    """The tokenizers that load_hf_json and the class's from_hf make of the text."""
    path = tmp_path / "tokenizer.json"
    path.write_text(text, encoding="utf-8")
    return load_hf_json(text), CLASSES[kind].from_hf(path)


def refusals_both_ways(kind, text, tmp_path, location_ok):
    """The messages (before their location) of load_hf_json and the class's
    from_hf, which must both raise RuntimeError."""
    path = tmp_path / "tokenizer.json"
    path.write_text(text, encoding="utf-8")
    messages = []
    for load in (lambda: load_hf_json(text), lambda: CLASSES[kind].from_hf(path)):
        with pytest.raises(RuntimeError) as info:
            load()
        messages.append(location_ok(info.value.args[0]))
    return messages


def gap_message(token, id_, without_token, entries):
    return (f'Unsupported token id: "{token}" has id {id_}, which leaves {without_token} ids below it without a '
            f"token in a vocabulary of {entries} entries (expected no more ids without a token than entries)")


# ---- ids with more gaps than entries ------------------------------------------------------------

# (extra vocabulary, refusal or None). With the 256 byte tokens, one more entry
# at id 513 leaves 257 ids without a token, as many as the entries; at 514, one
# more. Several entries on one id count once among the ids that have a token.
GAPS = [
    ({"xy": 300}, None),
    ({"xy": 513}, None),
    ({"xy": 514}, gap_message("xy", 514, 258, 257)),
    ({"ab": 515, "cd": 515, "ef": 515}, None),
    ({"ab": 516, "cd": 516, "ef": 516}, gap_message("ab", 516, 260, 259)),
    ({"ab": 4000, "cd": 10**8, "ef": 20}, gap_message("cd", 10**8, 10**8 + 1 - 258, 259)),
    ({"xy": 2**32 - 2}, gap_message("xy", 2**32 - 2, 2**32 - 1 - 257, 257)),
]


@pytest.mark.parametrize("kind", CLASSES)
@pytest.mark.parametrize("extra, refusal", GAPS)
def test_ids_may_leave_no_more_gaps_than_entries(tmp_path, location_ok, kind, extra, refusal):
    text = document(kind, extra)
    if refusal is None:
        top = max(extra.values())
        last_on_top = [token for token, id_ in extra.items() if id_ == top][-1]  # a later entry wins
        for tok in load_both_ways(kind, text, tmp_path):
            assert tok.vocab_size == top + 1
            assert tok.decode([top]) == last_on_top.encode()
    else:
        assert refusals_both_ways(kind, text, tmp_path, location_ok) == [refusal, refusal]


# A child under an address-space limit a little above its size loads an edited
# copy of a real file each way; the ids the copies give their extra token would
# have sized tables of gigabytes. It prints one line per attempt, then loads the
# real file with the limit lifted and encodes with it.
SPARSE_IDS_UNDER_LIMIT = """
import resource, sys, quorvex_rs
cls = getattr(quorvex_rs, sys.argv[1])
real, copies = sys.argv[2], sys.argv[3:]
texts = [open(path, "rb").read() for path in copies]
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
for path, text in zip(copies, texts):
    for load in (lambda: cls.from_hf(path), lambda: quorvex_rs.load_hf_json(text)):
        try:
            load()
            print("loaded")
        except BaseException as error:
            print(type(error).__name__ + ": " + str(error).split("\\n")[0])
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("alive", cls.from_hf(real).encode("hello").tolist())
"""

SPARSE_IDS = [10**8, 10**9, 2**32 - 2, 2**32 - 1]


@pytest.mark.parametrize("class_name, name, entries, hello", [
    ("BPETokenizer", "gpt2", 50257, [31373]),
    ("SentencePieceTokenizer", "llama2", 32000, [6312, 28709]),
])
def test_sparse_ids_under_an_address_space_limit(data, tmp_path, class_name, name, entries, hello):
    real = data("hf", name, "tokenizer.json")
    contents = json.loads(real.read_text(encoding="utf-8"))
    assert len(contents["model"]["vocab"]) == entries
    copies = []
    for id_ in SPARSE_IDS:
        contents["model"]["vocab"]["<sparse>"] = id_
        copies.append(tmp_path / f"{id_}.json")
        copies[-1].write_text(json.dumps(contents), encoding="utf-8")
    result = subprocess.run([sys.executable, "-c", SPARSE_IDS_UNDER_LIMIT, class_name, str(real), *map(str, copies)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    expected = []
    for id_ in SPARSE_IDS:
        if id_ == 2**32 - 1:
            message = "Unsupported token id: 4294967295 (ids must be below 4294967295)"
        else:
            message = gap_message("<sparse>", id_, id_ - entries, entries + 1)
        expected += ["RuntimeError: " + message] * 2
    assert result.stdout.splitlines() == expected + [f"alive {hello}"]


# ---- merges the vocabulary lacks ----------------------------------------------------------------

# (merges as written, refusal); the vocabulary holds the byte tokens, "ab" and "abc".
MERGES_OUT_OF_VOCABULARY = [
    (["a b", "ab c", "x q"], 'Merge token out of vocabulary: "xq", made by merges[2] ("x", "q")'),
    (["a zz", "a b"], 'Merge token out of vocabulary: "zz", the right part of merges[0] ("a", "zz")'),
    (["a b", "qq c", "ab c"], 'Merge token out of vocabulary: "qq", the left part of merges[1] ("qq", "c")'),
    (["a b", "qq zz", "ab c"], 'Merge token out of vocabulary: "qq", the left part of merges[1] ("qq", "zz")'),
    ([["a", "b"], ["ab", "z"]], 'Merge token out of vocabulary: "abz", made by merges[1] ("ab", "z")'),
    ([["a", "b"], ["", "ab"]], 'Merge token out of vocabulary: "", the left part of merges[1] ("", "ab")'),
]


@pytest.mark.parametrize("kind", CLASSES)
@pytest.mark.parametrize("merges, refusal", MERGES_OUT_OF_VOCABULARY)
def test_merge_out_of_vocabulary_is_refused(tmp_path, location_ok, kind, merges, refusal):
    text = document(kind, {"ab": 256, "abc": 257}, merges)
    assert refusals_both_ways(kind, text, tmp_path, location_ok) == [refusal, refusal]


@pytest.mark.parametrize("merges", [m for m, _ in MERGES_OUT_OF_VOCABULARY[:5]])
def test_tokenizers_refuses_the_same_merges(oracle, merges):
    tokenizers = oracle("tokenizers")
    with pytest.raises(Exception, match="out of vocabulary"):
        tokenizers.Tokenizer.from_str(document("byte level", {"ab": 256, "abc": 257}, merges))


# (file, the vocabulary string taken out, the refusal).
REAL_FILES_WITHOUT_A_TOKEN = [
    ("gpt2", "feet", 'Merge token out of vocabulary: "feet", made by merges[39434] ("fe", "et")'),
    ("llama2", "\u2581various",
     'Merge token out of vocabulary: "\u2581various", made by merges[8649] ("\u2581var", "ious")'),
    ("llama2", "ious", 'Merge token out of vocabulary: "ious", made by merges[1207] ("io", "us")'),
]


@pytest.mark.parametrize("name, token, refusal", REAL_FILES_WITHOUT_A_TOKEN)
def test_real_file_without_a_merge_token_is_refused(data, tmp_path, location_ok, name, token, refusal):
    contents = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
    del contents["model"]["vocab"][token]
    text = json.dumps(contents)
    kind = "SentencePiece" if contents["model"]["byte_fallback"] else "byte level"
    assert refusals_both_ways(kind, text, tmp_path, location_ok) == [refusal, refusal]


@pytest.mark.parametrize("name, token, refusal", REAL_FILES_WITHOUT_A_TOKEN)
def test_tokenizers_refuses_the_same_real_files(data, oracle, name, token, refusal):
    tokenizers = oracle("tokenizers")
    contents = json.loads(data("hf", name, "tokenizer.json").read_text(encoding="utf-8"))
    del contents["model"]["vocab"][token]
    first = refusal.split('"')[1]
    with pytest.raises(Exception, match=f"Token `{first}` out of vocabulary"):
        tokenizers.Tokenizer.from_str(json.dumps(contents))
