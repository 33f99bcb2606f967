"""Makes the seed inputs of the fuzz targets from the shared data.

    python3 tests/fuzz/make_seeds.py DATA_DIR OUT_DIR

Writes OUT_DIR/<target>/<name> for every target of scripts/fuzz.sh: small
inputs cut from the real files, so that the fuzzer starts from the shapes it
has to handle without spending its time on megabytes of them. The real files
are read, never copied whole. A missing data file is skipped with a note; the
script fails only when DATA_DIR holds none of them.

- fuzz_rank_file: the first lines of each rank file (every single byte and the
  first merges), also with CR LF line ends and without the final LF.
- fuzz_tokenizer_json: each tokenizer.json with its vocabulary cut down (the
  first ids, the byte tokens and byte-level alphabet, and what the first
  merges name), those merges, and its first added tokens; every other field as
  the file has it. Also a SentencePiece model with a Precompiled normalizer
  holding the test fixture's charsmap.
- fuzz_charsmap: the test fixtures' charsmaps with a few step settings, before
  slices of the corpus.
- fuzz_pretokenizers, fuzz_byte_level_round_trip: slices of the corpus files.
- fuzz_train_bpe: short slices of the corpus files behind four bytes of
  settings (rule, merges, specials, separator).
- fuzz_decompress: corpus slices compressed as gzip (one member, two members
  with header fields and header CRCs), as raw deflate streams at three levels
  (with bytes after them), and zstd (a frame from the zstd tool when it is
  installed, else the start of the shared .zst file), behind the byte that
  chooses the reader.
- fuzz_input_documents: slices of the shared JSON Lines file and of the
  corpus with separators, behind their settings.
"""
import gzip
import shutil
import subprocess
import base64
import json
import pathlib
import random
import struct
import sys
import zlib

REPO = pathlib.Path(__file__).resolve().parents[2]
CHARSMAPS = [REPO / "tests/load/fixtures/charsmap.bin", REPO / "tests/load/fixtures/charsmap_no_ascii.bin"]


def note(text):
    print(f"make_seeds.py: {text}", file=sys.stderr)


def write(out, target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def rank_file_seeds(data, out):
    made = 0
    for path in sorted((data / "tokenizers").glob("*.tiktoken")):
        lines = path.read_bytes().split(b"\n")
        for count in (256, 300, 1200):
            head = b"\n".join(lines[:count]) + b"\n"
            write(out, "fuzz_rank_file", f"{path.stem}_{count}", head)
            made += 1
        head = lines[:400]
        write(out, "fuzz_rank_file", f"{path.stem}_crlf", b"\r\n".join(head) + b"\r\n")
        write(out, "fuzz_rank_file", f"{path.stem}_no_final_lf", b"\n".join(head))
    return made


def merge_parts(merge):
    if isinstance(merge, list):
        return merge[0], merge[1]
    left, _, right = merge.partition(" ")
    return left, right


def shrink_tokenizer_json(document, first_ids=600, first_merges=400, added=40):
    model = document["model"]
    vocab = model["vocab"]
    keep = {}
    for token, token_id in vocab.items():
        single_low = len(token) == 1 and ord(token) < 0x144
        if token_id < first_ids or token.startswith("<0x") or single_low:
            keep[token] = token_id
    merges = model.get("merges", [])[:first_merges]
    for merge in merges:
        left, right = merge_parts(merge)
        for token in (left, right, left + right):
            if token in vocab:
                keep[token] = vocab[token]
    small = dict(document)
    small["model"] = dict(model, vocab=dict(sorted(keep.items(), key=lambda item: item[1])), merges=merges)
    small["added_tokens"] = document.get("added_tokens", [])[:added]
    return small


def tokenizer_json_seeds(data, out):
    made = 0
    for path in sorted((data / "hf").glob("*/tokenizer.json")):
        document = json.loads(path.read_text(encoding="utf-8"))
        small = shrink_tokenizer_json(document)
        text = json.dumps(small, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        write(out, "fuzz_tokenizer_json", path.parent.name, text)
        made += 1
        if path.parent.name == "llama2":
            for charsmap in CHARSMAPS:
                precompiled = dict(small)
                precompiled["normalizer"] = {
                    "type": "Sequence",
                    "normalizers": [
                        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap.read_bytes()).decode()},
                        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
                        {"type": "Strip", "strip_left": False, "strip_right": True},
                    ],
                }
                precompiled["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581",
                                                "prepend_scheme": "first", "split": False}
                text = json.dumps(precompiled, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
                write(out, "fuzz_tokenizer_json", f"llama2_precompiled_{charsmap.stem}", text)
                made += 1
    return made


def corpus_slices(data, count, size, seed):
    """`count` slices of `size` bytes from each corpus text, at random byte offsets."""
    rng = random.Random(seed)
    paths = sorted((data / "corpus").glob("*.txt")) + [data / "corpus/mixed.jsonl"]
    for path in paths:
        if not path.is_file():
            continue
        text = path.read_bytes()
        for i in range(count):
            start = rng.randrange(max(1, len(text) - size))
            yield f"{path.stem}_{i}", text[start:start + size]


def charsmap_seeds(data, out):
    made = 0
    texts = [b"", b"Hello  world\r\n\x00end", "e\u0301 A\u0300 \uff01 \u200b \u3000 \ufb01 a\u0308\r\n~".encode()]
    texts += [text[:400] for _, text in corpus_slices(data, 1, 400, 3)]
    # (metaspace byte, step bytes)
    settings = [(2, []), (1 + 3 * 2, [4]), (3, [4, 1 + 5 * 1 + 35 * 2, 3 + 5 * 3]), (0, [0 + 5 * 2, 2 + 5 * 1, 4])]
    for charsmap in CHARSMAPS:
        blob = charsmap.read_bytes()
        for k, text in enumerate(texts):
            metaspace, steps = settings[k % len(settings)]
            seed = bytes([metaspace, len(steps)] + steps) + struct.pack("<H", len(blob)) + blob + text
            write(out, "fuzz_charsmap", f"{charsmap.stem}_{k}", seed)
            made += 1
    return made


def slice_seeds(data, out, target, count, size, seed):
    made = 0
    for name, text in corpus_slices(data, count, size, seed):
        if target == "fuzz_pretokenizers":
            text = bytes([made % 256, made % 2]) + text
        elif target == "fuzz_train_bpe":
            text = bytes([made % 3, 40 + made % 50, made % 4, 0x8A if made % 2 else 0]) + text
        write(out, target, name, text)
        made += 1
    return made


def gzip_member(data, name=None, header_crc=False):
    """One gzip member with an optional file name and header CRC."""
    import zlib
    flags = (0x08 if name else 0) | (0x02 if header_crc else 0)
    header = bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 255]) + (name + b"\0" if name else b"")
    if header_crc:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    body = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = body.compress(data) + body.flush()
    return header + raw + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def decompress_seeds(data, out):
    made = 0
    for name, text in corpus_slices(data, 2, 2000, 4):
        write(out, "fuzz_decompress", f"{name}_gzip", b"\0" + gzip.compress(text))
        write(out, "fuzz_decompress", f"{name}_gzip_members",
              b"\0" + gzip_member(text[:500], b"first", True) + gzip_member(text[500:], None, True) + b"\0\0")
        for level, prefix in ((1, 3), (6, 7), (9, 19)):
            deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
            write(out, "fuzz_decompress", f"{name}_deflate{level}",
                  bytes([prefix]) + deflate.compress(text) + deflate.flush() + b"after")
        made += 5
        tool = shutil.which("zstd")
        if tool:
            frame = subprocess.run([tool, "-q", "-c", "-3"], input=text, capture_output=True, check=True).stdout
            write(out, "fuzz_decompress", f"{name}_zstd", b"\1" + frame + frame)
            made += 1
    zst = data / "corpus" / "mixed.jsonl.zst"
    if zst.is_file():
        with zst.open("rb") as f:
            write(out, "fuzz_decompress", "mixed_zst_start", b"\1" + f.read(3000))
        made += 1
    return made


def input_document_seeds(data, out):
    made = 0
    jsonl = data / "corpus" / "mixed.jsonl"
    if jsonl.is_file():
        with jsonl.open("rb") as f:
            head = f.read(6000)
        write(out, "fuzz_input_documents", "jsonl", bytes([1, 4]) + b"text" + bytes([90]) + head)
        write(out, "fuzz_input_documents", "jsonl_crlf", bytes([1, 4]) + b"text" + bytes([7]) +
              head.replace(b"\n", b"\r\n"))
        made += 2
    for k, (name, text) in enumerate(corpus_slices(data, 2, 3000, 5)):
        for separator in (b"\n", b"\n\n", b". ", b"aa"):
            write(out, "fuzz_input_documents", f"{name}_{separator.hex()}",
                  bytes([2 * (k % 2), len(separator)]) + separator + bytes([40 + k]) + text)
            made += 1
    return made


def main():
    data, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    made = 0
    for make in (rank_file_seeds, tokenizer_json_seeds, charsmap_seeds):
        try:
            made += make(data, out)
        except OSError as error:
            note(f"skipped {make.__name__}: {error}")
    made += slice_seeds(data, out, "fuzz_pretokenizers", 3, 3000, 1)
    made += slice_seeds(data, out, "fuzz_byte_level_round_trip", 3, 1500, 2)
    made += slice_seeds(data, out, "fuzz_train_bpe", 2, 300, 3)
    made += decompress_seeds(data, out)
    made += input_document_seeds(data, out)
    note(f"{made} seeds from {data} in {out}")
    if made == 0:
        sys.exit(f"make_seeds.py: no seed could be made from {data}")


main()
