"""A byte-level vocabulary may lack the one-byte tokens of the bytes that never
occur in UTF-8 (0xC0, 0xC1, 0xF5-0xFF). Such a file loads, and a document that
holds one of those bytes raises ValueError naming the byte and its offset (in a
batch also the document's index, in a file the file's path), on every road:
encode, the batch methods, encode_files serial and parallel, documents cut into
chunks and files read as streams. Nothing is encoded as id 0 for such a byte,
and the tokenizer encodes clean documents afterwards with the vocabulary's ids.
A complete vocabulary encodes every byte as before."""
import gzip
import json

import pytest

from quorvex_rs import BPETokenizer, PadTruncate, TextFileSource, _WrapTruncate

# The bytes the fixture's vocabulary lacks, by the character that stands for
# each in the byte-level alphabet (both stand for themselves).
REMOVED = {0xC0: "\u00c0", 0xFF: "\u00ff"}
# A document without them, and the ids gpt2 gives it (recorded).
CLEAN = b"Still clean: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87, bytes \x80\xfe? Hello world"
CLEAN_IDS = [9590, 3424, 25, 40304, 220, 40792, 23877, 229, 11, 9881, 220, 222, 186, 30, 18435, 995]
# Where the big document holds its bytes: past the first chunks of a parallel
# plan, which cuts a document of megabytes into fragments.
LATE = 4_000_000


def message(byte, offset, where="the document"):
    return f"byte 0x{byte:02x} at offset {offset} of {where} has no token in the vocabulary"


@pytest.fixture(scope="module")
def gpt2(data):
    return BPETokenizer.from_hf(data("hf", "gpt2", "tokenizer.json"))


@pytest.fixture(scope="module")
def lacking(data, tmp_path_factory):
    """gpt2's tokenizer.json without the one-byte tokens of 0xC0 and 0xFF (no
    merge names them)."""
    doc = json.loads(data("hf", "gpt2", "tokenizer.json").read_text(encoding="utf-8"))
    model = doc["model"]
    for char in REMOVED.values():
        del model["vocab"][char]
    joined = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
    assert not any(char in m for m in joined for char in REMOVED.values())
    path = tmp_path_factory.mktemp("lacking") / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return BPETokenizer.from_hf(path)


@pytest.fixture(scope="module")
def big(data):
    """Five megabytes of English text, one document: cut into fragments on the
    parallel road."""
    return data("corpus", "en.txt").read_bytes()


def at(text, offset, byte):
    """`text` with `byte` put in at `offset`."""
    return text[:offset] + bytes([byte]) + text[offset:]


def rows(result):
    """The rows of a batch or file result (an awkward Array, or a list of
    arrays) as lists of int."""
    return [[int(i) for i in row] for row in result]


def still_encodes(tok, gpt2):
    assert tok.encode(CLEAN).tolist() == CLEAN_IDS
    docs = [CLEAN, b"another one", b""]
    for parallel in (True, False):
        assert tok.encode_batch_list(docs, parallel=parallel) == [gpt2.encode(d).tolist() for d in docs]


# ---- encode ------------------------------------------------------------------------------------

@pytest.mark.parametrize("document, byte, offset", [
    (b"a\xc0b", 0xC0, 1),
    (b"\xff", 0xFF, 0),
    (b"caf\xc3\xa9 \xc0\xff", 0xC0, 6),
    (b"x" * 70_000 + b"\xff" + b"\xc0", 0xFF, 70_000),
])
def test_encode_refuses_a_byte_without_a_token(lacking, gpt2, document, byte, offset):
    with pytest.raises(ValueError) as info:
        lacking.encode(document)
    assert str(info.value) == message(byte, offset)
    still_encodes(lacking, gpt2)


def test_the_other_bytes_encode_as_in_the_whole_vocabulary(lacking, gpt2):
    others = bytes(b for b in range(256) if b not in REMOVED)
    assert lacking.encode(others).tolist() == gpt2.encode(others).tolist()
    for b in others:
        assert lacking.encode(bytes([b])).tolist() == gpt2.encode(bytes([b])).tolist()
    assert lacking.decode(lacking.encode(others)) == others


# ---- batches -----------------------------------------------------------------------------------

BATCH_METHODS = {
    "encode_batch": lambda tok, docs, parallel: tok.encode_batch(docs, parallel=parallel),
    "encode_batch_list": lambda tok, docs, parallel: tok.encode_batch_list(docs, parallel=parallel),
    "encode_batch_padded": lambda tok, docs, parallel: tok.encode_batch_padded(docs, PadTruncate(pad_id=0),
                                                                               parallel=parallel),
    "_encode_batch_list_compat": lambda tok, docs, parallel: tok._encode_batch_list_compat(docs, _WrapTruncate(),
                                                                                          parallel=parallel),
}

# (documents, the index, offset and byte named): the first such byte in
# document order, whichever chunk meets one first.
BATCH_CASES = {
    "last document": (lambda big: [b"ok", b"fine", b"x\xffy\xc0"], 2, 1, 0xFF),
    "first document first": (lambda big: [b"a\xc0b", b"\xff"], 0, 1, 0xC0),
    "after an empty one": (lambda big: [b"", b"plain text " * 1000 + b"\xc0"], 1, 11000, 0xC0),
    "late in a cut document": (lambda big: [b"short", at(big, LATE, 0xFF), b"\xc0 early in a later one"],
                               1, LATE, 0xFF),
    "the earlier of two in a cut document": (lambda big: [at(at(big, LATE, 0xC0), 3_000_000, 0xFF)],
                                             0, 3_000_000, 0xFF),
}


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("case", BATCH_CASES)
def test_batches_refuse_a_byte_without_a_token(lacking, gpt2, big, method, case):
    make, index, offset, byte = BATCH_CASES[case]
    docs = make(big)
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            BATCH_METHODS[method](lacking, docs, parallel)
        assert str(info.value) == message(byte, offset, f"document {index}"), parallel
    still_encodes(lacking, gpt2)


def test_awkward_batches_refuse_a_byte_without_a_token(lacking, gpt2, oracle):
    ak = oracle("awkward")
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            lacking.encode_batch(ak.Array([b"ok", b"fine", b"x\xffy\xc0"]), parallel=parallel)
        assert str(info.value) == message(0xFF, 1, "document 2")
    still_encodes(lacking, gpt2)


# ---- files -------------------------------------------------------------------------------------

def one_document_file(root, big):
    path = root / "big.txt"
    path.write_bytes(at(big, LATE, 0xC0))
    return [path], path, LATE, 0xC0


def compressed_document_file(root, big):
    path = root / "big.txt.gz"
    path.write_bytes(gzip.compress(at(at(big, LATE, 0xC0), LATE + 10, 0xFF), 1))
    return [path], path, LATE, 0xC0


def earlier_file(root, big):
    # The first file in path order is named, though the byte of the second
    # comes at a lower offset.
    one, two = root / "one.txt", root / "two.txt"
    one.write_bytes(b"clean " * 100 + b"then \xff")
    two.write_bytes(b"\xc0" + b"text " * 100)
    return [one, two], one, 605, 0xFF


def separated_file(root, big):
    path = root / "paragraphs.txt"
    path.write_bytes(b"good\n\nbad \xff here\n\nlater \xc0")
    return TextFileSource([root / "good.txt", path], separator=b"\n\n"), path, 10, 0xFF


def separated_big_file(root, big):
    # Paragraphs, cut into windows on the parallel road: the byte lies in a
    # later one, and another in a window after it.
    paragraphs = big.replace(b"\n", b"\n\n")
    late = paragraphs.index(b"\n\n", LATE) + 5
    path = root / "paragraphs.txt"
    path.write_bytes(at(at(paragraphs, late + 1_000_000, 0xC0), late, 0xFF))
    return TextFileSource([path], separator=b"\n\n"), path, late, 0xFF


def separated_stream(root, big):
    # One compressed file with a separator is read as a stream on the
    # parallel road, its windows encoded as it is inflated.
    paragraphs = big.replace(b"\n", b"\n\n")
    late = paragraphs.index(b"\n\n", LATE) + 5
    path = root / "paragraphs.txt.gz"
    path.write_bytes(gzip.compress(at(at(paragraphs, late + 500_000, 0xC0), late, 0xFF), 1))
    return TextFileSource([path], separator=b"\n\n"), path, late, 0xFF


# Each makes its files in a folder: (the source, the path and offset named,
# the byte).
FILE_CASES = {f.__name__: f for f in (one_document_file, compressed_document_file, earlier_file, separated_file,
                                      separated_big_file, separated_stream)}


@pytest.mark.parametrize("case", FILE_CASES)
def test_files_refuse_a_byte_without_a_token(lacking, gpt2, big, tmp_path, case):
    (tmp_path / "good.txt").write_bytes(b"fine text\n\nhere")
    source, path, offset, byte = FILE_CASES[case](tmp_path, big)
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            lacking.encode_files(source, parallel=parallel)
        assert str(info.value) == f"{path}: " + message(byte, offset, "the file"), parallel
    still_encodes(lacking, gpt2)
    # The same files without those bytes: the whole vocabulary's ids.
    clean = tmp_path / "clean.txt"
    clean.write_bytes(CLEAN)
    for parallel in (True, False):
        assert rows(lacking.encode_files([clean], parallel=parallel)) == [CLEAN_IDS]


def test_json_lines_documents_are_utf8_and_encode(lacking, gpt2, tmp_path):
    # "\u00c0" is the character, two bytes of UTF-8, not the byte 0xC0.
    docs = ["\u00c0 and \u00ff", "plain"]
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs), encoding="utf-8")
    for parallel in (True, False):
        assert rows(lacking.encode_files([path], parallel=parallel)) == [gpt2.encode(d).tolist() for d in docs]


# ---- complete vocabularies ---------------------------------------------------------------------

def every_road(tok, document, tmp_path):
    """The ids of `document` on every road, by road."""
    path = tmp_path / "every_byte.bin"
    path.write_bytes(document)
    ids = {"encode": tok.encode(document).tolist()}
    for parallel in (True, False):
        ids[f"batch {parallel}"] = tok.encode_batch_list([document], parallel=parallel)[0]
        ids[f"files {parallel}"] = rows(tok.encode_files([path], parallel=parallel))[0]
    return ids


def test_a_complete_vocabulary_encodes_every_byte(gpt2, data, tmp_path):
    vocab = json.loads(data("hf", "gpt2", "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]
    printable = [b for b in range(256) if 0x21 <= b <= 0x7E or 0xA1 <= b <= 0xAC or b >= 0xAE]
    others = [b for b in range(256) if b not in printable]
    alphabet = {**{b: chr(b) for b in printable}, **{b: chr(0x100 + i) for i, b in enumerate(others)}}
    for b in range(256):
        assert gpt2.encode(bytes([b])).tolist() == [vocab[alphabet[b]]], b
    every = bytes(range(256))
    roads = every_road(gpt2, every, tmp_path)
    assert len(set(map(tuple, roads.values()))) == 1, roads
    assert gpt2.decode(roads["encode"]) == every


@pytest.fixture(scope="module")
def r50k(data):
    return BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))


def test_a_complete_rank_file_encodes_every_byte(r50k, data, read_ranks, tmp_path):
    rank = {token: i for i, token in enumerate(read_ranks(data("tokenizers", "r50k_base.tiktoken")))}
    for b in range(256):
        assert r50k.encode(bytes([b])).tolist() == [rank[bytes([b])]], b
    every = bytes(range(256))
    roads = every_road(r50k, every, tmp_path)
    assert len(set(map(tuple, roads.values()))) == 1, roads
    assert r50k.decode(roads["encode"]) == every


def test_every_byte_as_tiktoken_encodes_it(r50k, r50k_split_encoding):
    reference = r50k_split_encoding("r50k_base")
    every = bytes(range(256))
    assert r50k.encode(every).tolist() == reference._encode_bytes(every)
    for b in range(256):
        assert r50k.encode(bytes([b])).tolist() == reference._encode_bytes(bytes([b])), b
