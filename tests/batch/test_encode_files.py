"""encode_files of both tokenizer classes: the reference ids for every source
form over real files (plain, separated, JSON Lines; gzip and zstd, several
members or frames), parallel and serial under several CPU sets, the edge cases
of empty inputs, the errors of paths, bad lines and invalid UTF-8, and the
object's borrow while files are encoded."""
import gzip
import json
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvex_rs
from quorvex_rs import JsonlFileSource, TextFileSource

ak = None  # set by the awkward_package fixture
pytestmark = pytest.mark.usefixtures("awkward_package")

LANGS = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]
TOKENIZERS = {
    "r50k": ("rank", ("tokenizers", "r50k_base.tiktoken")),
    "gpt2": ("hf", ("hf", "gpt2", "tokenizer.json")),
    "deepseek_v3": ("hf", ("hf", "deepseek_v3", "tokenizer.json")),
    "llama2": ("hf", ("hf", "llama2", "tokenizer.json")),
    "yi": ("hf", ("hf", "yi", "tokenizer.json")),
}


def load(data, name):
    kind, path = TOKENIZERS[name]
    if kind == "rank":
        return quorvex_rs.BPETokenizer.from_tiktoken(data(*path))
    return quorvex_rs.load_hf_json(data(*path).read_bytes())


@pytest.fixture(scope="module")
def tokenizer(data):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = load(data, name)
        return cache[name]

    return get


@pytest.fixture(scope="module")
def reference(data, oracle, r50k_split_encoding, corpus_reference_ids, corpus_documents):
    """reference(name, docs) -> (flat ids, lengths) of the peer tokenizer;
    reference(name, corpus=file) -> those of the documents of that corpus file,
    computed once per run (test_whole_corpus.py compares the same)."""
    tokenizers = oracle("tokenizers")
    peers = {}
    corpus_ids = {}

    def get(name, docs=None, corpus=None):
        if corpus is not None:
            if TOKENIZERS[name][0] == "hf":
                return corpus_reference_ids(TOKENIZERS[name][1][1], corpus)
            if (name, corpus) not in corpus_ids:
                corpus_ids[name, corpus] = get(name, corpus_documents(corpus))
            return corpus_ids[name, corpus]
        if name not in peers:
            kind, path = TOKENIZERS[name]
            peers[name] = (r50k_split_encoding("r50k_base") if kind == "rank"
                           else tokenizers.Tokenizer.from_file(str(data(*path))))
        peer = peers[name]
        texts = [d.decode() if isinstance(d, bytes) else d for d in docs]
        if name == "r50k":
            rows = peer.encode_ordinary_batch(texts)
        else:
            rows = [e.ids for e in peer.encode_batch(texts, add_special_tokens=False)]
        return flat_and_lengths(rows)

    return get


def flat_and_lengths(rows):
    lengths = np.array([len(r) for r in rows], dtype=np.int64)
    flat = np.fromiter((i for r in rows for i in r), dtype=np.uint32, count=int(lengths.sum()))
    return flat, lengths


def assert_rows(result, expected, what=""):
    flat, lengths = expected
    assert isinstance(result, ak.Array), what
    assert np.array_equal(np.asarray(ak.num(result)), lengths), what
    got = np.asarray(ak.flatten(result))
    assert got.dtype == np.uint32 and np.array_equal(got, flat), what


def batch_rows(tok, docs):
    rows = tok.encode_batch(docs)
    return np.asarray(ak.flatten(rows)), np.asarray(ak.num(rows))


# ---- the files -------------------------------------------------------------------


def paragraph_file(data, size):
    """Paragraphs of the corpus lines, split by runs of two and three line feeds."""
    rng = random.Random(7)
    lines = [line for lang in LANGS for line in data("corpus", f"{lang}.txt").read_bytes().split(b"\n") if line]
    out, total = [], 0
    while total < size:
        paragraph = b"\n".join(rng.choice(lines) for _ in range(rng.randint(1, 4)))
        out.append(paragraph)
        out.append(rng.choice([b"\n\n", b"\n\n\n"]))
        total += len(paragraph) + 3
    return b"".join(out)


def json_lines(docs):
    return "".join(json.dumps({"id": i, "text": d}, ensure_ascii=i % 2 == 0) + "\n" for i, d in enumerate(docs)).encode()


@pytest.fixture(scope="module")
def files(data, tmp_path_factory):
    root = tmp_path_factory.mktemp("files")
    original = data("corpus", "mixed.jsonl").read_bytes()
    cut = [0] + [original.rfind(b"\n", 0, p) + 1 for p in (3_000_000, 7_000_000)] + [len(original)]
    thirds = [original[a:b] for a, b in zip(cut, cut[1:])]
    (root / "members.jsonl.gz").write_bytes(b"".join(gzip.compress(t) for t in thirds))
    frames = []
    for i, t in enumerate(thirds):
        (root / f"part{i}").write_bytes(t)
        subprocess.run(["zstd", "-q", "-f", str(root / f"part{i}"), "-o", str(root / f"part{i}.zst")], check=True)
        frames.append((root / f"part{i}.zst").read_bytes())
    (root / "frames.jsonl.zst").write_bytes(b"".join(frames))
    paragraphs = paragraph_file(data, 5_000_000)
    (root / "paragraphs.txt").write_bytes(paragraphs)
    (root / "paragraphs.txt.gz").write_bytes(gzip.compress(paragraphs, 1))
    return {"root": root, "jsonl": original, "paragraphs": paragraphs}


def jsonl_docs(contents):
    return [json.loads(line)["text"] for line in contents.splitlines() if line.strip()]


def pieces(contents, sep):
    return [p for p in contents.split(sep) if p]


# ---- agreement with the references -------------------------------------------------


@pytest.mark.large
@pytest.mark.parametrize("name", list(TOKENIZERS))
def test_json_lines_sources_give_the_reference_ids(data, files, tokenizer, reference, name):
    tok = tokenizer(name)
    expected = reference(name, corpus="mixed.jsonl")
    corpus = data("corpus", "mixed.jsonl")
    root = files["root"]
    sources = {
        "str": str(corpus),
        "gz": data("corpus", "mixed.jsonl.gz"),
        "zst": [str(data("corpus", "mixed.jsonl.zst"))],
        "members": JsonlFileSource([root / "members.jsonl.gz"]),
        "frames": JsonlFileSource([str(root / "frames.jsonl.zst")], field="text"),
    }
    for what, source in sources.items():
        for parallel in (True, False):
            assert_rows(tokenizer(name).encode_files(source, parallel=parallel), expected, (what, parallel))
    # A list of paths: the documents of every file, in path order.
    both = (np.concatenate([expected[0], expected[0]]), np.concatenate([expected[1], expected[1]]))
    for parallel in (True, False):
        assert_rows(tok.encode_files([root / "members.jsonl.gz", corpus], parallel=parallel), both, parallel)


@pytest.mark.large
@pytest.mark.parametrize("name", list(TOKENIZERS))
def test_separated_text_gives_the_reference_ids(data, files, tokenizer, reference, name):
    tok = tokenizer(name)
    root = files["root"]
    paths = [data("corpus", f"{lang}.txt") for lang in LANGS] + [root / "paragraphs.txt.gz"]
    # The corpus files' paragraphs are the documents test_whole_corpus.py compares too.
    parts = [reference(name, corpus=f"{lang}.txt") for lang in LANGS]
    parts.append(reference(name, pieces(files["paragraphs"], b"\n\n")))
    expected = tuple(np.concatenate(column) for column in zip(*parts))
    for parallel in (True, False):
        assert_rows(tok.encode_files(TextFileSource(paths, separator=b"\n\n"), parallel=parallel), expected, parallel)
    # The paragraph file alone, through a one-path source and its bytes as a list.
    expected = parts[-1]
    for parallel in (True, False):
        assert_rows(tok.encode_files(TextFileSource([root / "paragraphs.txt"], separator=list(b"\n\n")),
                                     parallel=parallel), expected, parallel)


@pytest.mark.large
@pytest.mark.parametrize("name", list(TOKENIZERS))
def test_whole_files_are_one_document_each(data, files, tokenizer, name):
    """Without a separator, or with an empty one, every file is one document:
    the rows of encode_batch of the file contents (whose reference agreement
    the batch tests show)."""
    tok = tokenizer(name)
    paths = [data("corpus", f"{lang}.txt") for lang in LANGS] + [files["root"] / "paragraphs.txt.gz"]
    docs = [p.read_bytes() for p in paths[:-1]] + [files["paragraphs"]]
    expected = batch_rows(tok, docs)
    assert len(expected[1]) == len(paths)
    for source in (paths, TextFileSource(paths), TextFileSource(paths, separator=b"")):
        for parallel in (True, False):
            assert_rows(tok.encode_files(source, parallel=parallel), expected, (source, parallel))
    one = batch_rows(tok, [docs[4]])
    for parallel in (True, False):
        assert_rows(tok.encode_files(str(paths[4]), parallel=parallel), one, parallel)


# Runs encode_files in a child (its CPU set and environment given) and writes
# the rows, or the error text, to a file.
CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np, awkward as ak, quorvex_rs
    from quorvex_rs import JsonlFileSource, TextFileSource
    kind, path, spec, out = sys.argv[1:5]
    tok = (quorvex_rs.BPETokenizer.from_tiktoken(path) if kind == "rank"
           else quorvex_rs.load_hf_json(open(path, "rb").read()))
    spec = json.loads(spec)
    if spec["format"] == "jsonl":
        source = JsonlFileSource(spec["paths"])
    else:
        sep = spec["separator"]
        source = TextFileSource(spec["paths"], separator=None if sep is None else bytes.fromhex(sep))
    results = {}
    for parallel in (True, False):
        try:
            rows = tok.encode_files(source, parallel=parallel)
            results[f"flat_{parallel}"] = np.asarray(ak.flatten(rows))
            results[f"num_{parallel}"] = np.asarray(ak.num(rows))
        except ValueError as error:
            results[f"error_{parallel}"] = np.array(str(error))
    np.savez(out, **results)
""")


def cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    sets = [cpus[:1], cpus[:2], cpus[:3], cpus]
    return [s for i, s in enumerate(sets) if s and s not in sets[:i]]


def run_child(data, tmp_path, name, spec, cpus, uniform=False):
    kind, path = TOKENIZERS[name]
    env = dict(os.environ)
    env.pop("QUORVEX_NO_LPT", None)
    if uniform:
        env["QUORVEX_NO_LPT"] = "1"
    out = tmp_path / "rows.npz"
    command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", CHILD, kind, str(data(*path)),
               json.dumps(spec), str(out)]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    with np.load(out) as rows:
        return dict(rows)


@pytest.mark.large
@pytest.mark.parametrize("name", ["r50k", "llama2"])
def test_every_cpu_set_and_sizing_gives_the_same_rows(data, files, tokenizer, reference, tmp_path, name):
    root = files["root"]
    cases = [
        ({"format": "jsonl", "paths": [str(data("corpus", "mixed.jsonl.gz"))]},
         reference(name, corpus="mixed.jsonl")),
        ({"format": "text", "paths": [str(root / "paragraphs.txt")], "separator": b"\n\n".hex()},
         reference(name, pieces(files["paragraphs"], b"\n\n"))),
        ({"format": "text", "paths": [str(root / "paragraphs.txt")], "separator": None},
         batch_rows(tokenizer(name), [files["paragraphs"]])),
        # One compressed file is encoded while it is inflated, on one thread too.
        ({"format": "text", "paths": [str(root / "paragraphs.txt.gz")], "separator": b"\n\n".hex()},
         reference(name, pieces(files["paragraphs"], b"\n\n"))),
        ({"format": "text", "paths": [str(root / "paragraphs.txt.gz")], "separator": None},
         batch_rows(tokenizer(name), [files["paragraphs"]])),
    ]
    for cpus in cpu_sets():
        for spec, expected in cases:
            # QUORVEX_NO_LPT is read by the byte-level plain road without a separator only.
            sizings = [False, True] if name == "r50k" and spec.get("separator", "") is None else [False]
            for uniform in sizings:
                rows = run_child(data, tmp_path, name, spec, cpus, uniform)
                for parallel in (True, False):
                    what = (cpus, spec, uniform, parallel)
                    assert np.array_equal(rows[f"num_{parallel}"], expected[1]), what
                    assert np.array_equal(rows[f"flat_{parallel}"], expected[0]), what


# ---- edge cases ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("small")
    contents = {
        "empty.txt": b"",
        "empty.jsonl": b"",
        "blank.jsonl": b"\n  \n\r\n",
        "seps.txt": b"\n\n\n\n",
        "a.txt": "the first file\n\nhas two paragraphs".encode(),
        "b.txt": "and the second: caf\u00e9".encode(),
        "docs.jsonl": json_lines(["one", "", "three \u00e9"]),
    }
    # Compressed bytes under names that do not say so.
    contents["a.txt.GZ"] = gzip.compress(contents["a.txt"])
    contents["packed.jsonl"] = gzip.compress(contents["docs.jsonl"])
    # One compressed file alone is read as a stream on the parallel road.
    contents["empty.txt.gz"] = gzip.compress(b"")
    contents["empty.jsonl.gz"] = gzip.compress(b"")
    contents["seps.txt.gz"] = gzip.compress(contents["seps.txt"])
    for name, data in contents.items():
        (root / name).write_bytes(data)
    for name in ("a.txt", "docs.jsonl", "empty.txt"):
        subprocess.run(["zstd", "-q", "-f", str(root / name), "-o", str(root / name) + ".zst"], check=True)
    # zstd led by a skippable frame (as parallel zstd tools write it) under
    # names that do not say zstd.
    skippable = b"\x5e\x2a\x4d\x18" + (4).to_bytes(4, "little") + b"\0\0\0\0"
    for name, source in (("indexed.jsonl", "docs.jsonl.zst"), ("indexed.txt", "a.txt.zst")):
        (root / name).write_bytes(skippable + (root / source).read_bytes())
    return root


EDGE_CASES = [
    # (source builder, expected rows as lists of document texts)
    ("no paths", lambda r: [], []),
    ("no paths in a source", lambda r: TextFileSource([], separator=b"\n\n"), []),
    ("empty and blank JSON Lines", lambda r: [r / "empty.jsonl", r / "blank.jsonl"], []),
    ("files of separators only", lambda r: TextFileSource([r / "seps.txt", r / "empty.txt"], separator=b"\n\n"), []),
    ("an empty plain file", lambda r: [r / "empty.txt"], [""]),
    ("two plain files", lambda r: [r / "a.txt", r / "b.txt"],
     ["the first file\n\nhas two paragraphs", "and the second: caf\u00e9"]),
    ("two plain files, empty separator", lambda r: TextFileSource([r / "a.txt", r / "b.txt"], separator=b""),
     ["the first file\n\nhas two paragraphs", "and the second: caf\u00e9"]),
    ("three empty files, empty separator", lambda r: TextFileSource([r / "empty.txt"] * 3, separator=b""),
     ["", "", ""]),
    ("a separated file", lambda r: TextFileSource([r / "a.txt"], separator=b"\n\n"),
     ["the first file", "has two paragraphs"]),
    ("a .jsonl str path", lambda r: str(r / "docs.jsonl"), ["one", "", "three \u00e9"]),
    ("the same file as text", lambda r: TextFileSource([r / "docs.jsonl"]),
     [json_lines(["one", "", "three \u00e9"]).decode()]),
    ("a list led by a .jsonl path", lambda r: [r / "docs.jsonl", r / "docs.jsonl"],
     ["one", "", "three \u00e9"] * 2),
    ("gzip bytes named .GZ", lambda r: [r / "a.txt.GZ", r / "b.txt"],
     ["the first file\n\nhas two paragraphs", "and the second: caf\u00e9"]),
    ("gzip bytes named .jsonl", lambda r: [r / "packed.jsonl"], ["one", "", "three \u00e9"]),
    ("zstd bytes led by a skippable frame named .jsonl", lambda r: [r / "indexed.jsonl"], ["one", "", "three \u00e9"]),
    ("zstd bytes led by a skippable frame named .txt", lambda r: TextFileSource([r / "indexed.txt"], separator=b"\n\n"),
     ["the first file", "has two paragraphs"]),
    ("one empty gzip member", lambda r: [r / "empty.txt.gz"], [""]),
    ("one empty zstd frame", lambda r: [r / "empty.txt.zst"], [""]),
    ("one empty .jsonl.gz", lambda r: [r / "empty.jsonl.gz"], []),
    ("one .txt.gz of separators only", lambda r: TextFileSource([r / "seps.txt.gz"], separator=b"\n\n"), []),
    ("one .jsonl.zst", lambda r: [r / "docs.jsonl.zst"], ["one", "", "three \u00e9"]),
    ("one separated .txt.zst", lambda r: TextFileSource([r / "a.txt.zst"], separator=b"\n\n"),
     ["the first file", "has two paragraphs"]),
    ("one .txt.zst", lambda r: [r / "a.txt.zst"], ["the first file\n\nhas two paragraphs"]),
]


@pytest.mark.parametrize("name", ["r50k", "llama2"])
@pytest.mark.parametrize("case, build, docs", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_edge_cases(small_files, tokenizer, name, case, build, docs):
    tok = tokenizer(name)
    expected = flat_and_lengths([tok.encode(d).tolist() for d in docs])
    for parallel in (True, False):
        result = tok.encode_files(build(small_files), parallel=parallel)
        assert_rows(result, expected, parallel)
        assert len(result) == len(docs)


@pytest.mark.parametrize("name", ["r50k", "llama2"])
def test_a_list_of_paths_of_different_formats(small_files, tokenizer, name):
    # A plain list takes one format from its names; names that disagree are
    # refused (the first path's format would read the others wrongly), and a
    # file source reads every path in its own format.
    tok = tokenizer(name)
    a, b, docs = small_files / "a.txt", small_files / "b.txt", small_files / "docs.jsonl"
    (small_files / "c.txt.gz").write_bytes(gzip.compress(b"compressed text"))
    for paths, first, other in [([a, docs], a, docs), ([docs, b, docs], docs, b), ([str(docs), str(a)], docs, a)]:
        for parallel in (True, False):
            with pytest.raises(ValueError) as info:
                tok.encode_files(paths, parallel=parallel)
            first_kind, other_kind = ("JSON Lines", "plain text") if first == docs else ("plain text", "JSON Lines")
            assert str(info.value) == (f"paths of different formats: {first} ({first_kind}) and {other} "
                                       f"({other_kind}); use a TextFileSource or JsonlFileSource to read them as "
                                       "one format")
    # Compression is no format.
    assert len(tok.encode_files([a, small_files / "c.txt.gz"])) == 2
    assert len(tok.encode_files(TextFileSource([a, docs]))) == 2


@pytest.mark.parametrize("name", ["r50k", "llama2"])
def test_a_source_of_another_form(tokenizer, name):
    tok = tokenizer(name)
    for bad, shown in [(42, "<class 'int'>"), (b"x", "<class 'bytes'>"), ([1, 2], "<class 'list'>")]:
        with pytest.raises(TypeError) as info:
            tok.encode_files(bad)
        if shown != "<class 'list'>":
            assert str(info.value) == f"expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got {shown}"
    with pytest.raises(TypeError):
        tok.encode_files()
    with pytest.raises(TypeError):
        tok.encode_files([], parallel=1)
    with pytest.raises(TypeError):
        tok.encode_files([], True)


def test_without_awkward_the_rows_are_views_of_one_array(data, small_files):
    script = textwrap.dedent("""
        import sys
        sys.modules["awkward"] = None
        import numpy as np, quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        rows = tok.encode_files([sys.argv[2], sys.argv[3]])
        assert isinstance(rows, list) and len(rows) == 2
        assert all(r.dtype == np.uint32 for r in rows)
        assert [r.tolist() for r in rows] == [tok.encode(open(p, "rb").read()).tolist() for p in sys.argv[2:4]]
        assert tok.encode_files([]) == []
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(small_files / "a.txt"), str(small_files / "b.txt")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


# ---- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["r50k", "llama2"])
def test_a_missing_path(small_files, tokenizer, name):
    tok = tokenizer(name)
    missing = small_files / "missing.txt"
    also = small_files / "also-missing.jsonl.gz"
    for parallel in (True, False):
        for source in ([missing], [small_files / "a.txt", missing, small_files / "also-missing.txt.gz"],
                       TextFileSource([missing, also])):
            with pytest.raises(FileNotFoundError) as info:
                tok.encode_files(source, parallel=parallel)
            assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
            assert info.value.errno == 2
        # One compressed path alone (read as a stream on the parallel road).
        for source in ([also], JsonlFileSource([also])):
            with pytest.raises(FileNotFoundError) as info:
                tok.encode_files(source, parallel=parallel)
            assert str(info.value) == f"{also}: No such file or directory (os error 2)"
            assert info.value.errno == 2


@pytest.fixture(scope="module")
def bad_line_file(data, tmp_path_factory):
    """A JSON Lines file of about 5 MB whose line 1234 lacks the field."""
    docs = jsonl_docs(data("corpus", "mixed.jsonl").read_bytes())
    lines = []
    while sum(map(len, lines)) < 5_000_000:
        for d in docs:
            lines.append(json.dumps({"text": d[:4000]}) + "\n")
    lines[1233] = json.dumps({"title": "no text here"}) + "\n"
    path = tmp_path_factory.mktemp("bad") / "bad.jsonl"
    path.write_text("".join(lines))
    return path


def test_windows_shared_out_give_the_serial_rows(data, tokenizer, hooks, tmp_path):
    """Files of a few hundred KiB to a few MiB on eight threads: their windows
    are cut again into small ones that the workers share out; separators in
    runs (empty documents, and a run of three, whose occurrences the scan
    takes from the left), a trailing separator, blank lines and empty texts."""
    mixed = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    seps = ["\n\n", "\n\n\n", "\n\n\n\n", "\n\n\n\n\n"]
    separated = "".join(d + seps[i % 4] for i, d in enumerate(mixed[:1500])).encode()
    lines = json_lines([d if i % 9 else "" for i, d in enumerate(mixed[:1500])]).replace(b"\n", b"\n\n \n", 50)
    paths = {"separated.txt": separated[:300_000] + b"\n\n", "big.txt": separated,
             "lines.jsonl": lines[: lines.index(b"\n", 400_000) + 1], "big.jsonl": lines}
    for name, contents in paths.items():
        (tmp_path / name).write_bytes(contents)
    sources = [lambda: TextFileSource([tmp_path / "separated.txt"], separator=b"\n\n"),
               lambda: TextFileSource([tmp_path / "big.txt", tmp_path / "separated.txt"], separator=b"\n\n"),
               lambda: [tmp_path / "lines.jsonl"], lambda: [tmp_path / "big.jsonl", tmp_path / "lines.jsonl"]]
    for name in ("r50k", "llama2"):
        tok = tokenizer(name)
        for source in sources:
            expected = tok.encode_files(source(), parallel=False)
            flat = np.asarray(ak.flatten(expected)), np.asarray(ak.num(expected))
            for _ in range(2):
                assert_rows(hooks.in_arena(8, lambda: tok.encode_files(source())), flat, (name, source().__repr__()))


def test_a_bad_line_raises_on_every_road(data, tokenizer, bad_line_file, tmp_path):
    message = f"{bad_line_file}: line 1234: missing field \"text\""
    for name in ("r50k", "llama2"):
        for parallel in (True, False):
            with pytest.raises(ValueError) as info:
                tokenizer(name).encode_files([bad_line_file], parallel=parallel)
            assert str(info.value) == message
        for cpus in cpu_sets():
            rows = run_child(data, tmp_path, name, {"format": "jsonl", "paths": [str(bad_line_file)]}, cpus)
            assert rows["error_True"] == message and rows["error_False"] == message, cpus
    # A later file's bad line after a good file: still raised, nothing returned.
    with pytest.raises(ValueError, match="line 1234"):
        tokenizer("r50k").encode_files([data("corpus", "mixed.jsonl.gz"), bad_line_file])


# A line of spaces, blank to the JSON Lines reader: sixteen of them and one
# more byte make a file just over the size from which files are mapped.
BLANK_LINES = b" " * 65535 + b"\n"


def test_files_past_what_a_call_holds_loaded_at_once(tokenizer, hooks, tmp_path):
    """More files, most of them mapped, than a call on two threads holds
    loaded at once (it loads, encodes and drops them a group at a time): the
    rows of every document in path order, and the fault raised the first in
    path order, a path that cannot be loaded before any other, whichever
    group each falls in."""
    texts = ["hello world", "", "naïve café 東京", " two  spaces ", "emoji 🎉 and tabs\t", "x" * 300]
    paths, docs = [], []
    for i in range(48):
        mine = [f"{texts[(i + k) % len(texts)]} {i}.{k}" for k in range(3)]
        lines = [json.dumps({"text": d}).encode() + b"\n" for d in mine]
        if i % 7 == 3:
            contents, mine = b"", []
        elif i % 5 == 4:  # small: read, not mapped
            contents = b"\n".join(lines)
        else:
            contents = lines[0] + BLANK_LINES * 12 + lines[1] + BLANK_LINES * 12 + b"\n \n" + lines[2]
        path = tmp_path / f"{i}.jsonl"
        path.write_bytes(contents)
        paths.append(path)
        docs += mine
    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(BLANK_LINES * 17 + b'{"title": "no text"}\n')
    later_bad = tmp_path / "later-bad.jsonl"
    later_bad.write_bytes(b'{"text": "fine"}\n' + BLANK_LINES * 16 + b"{\n")
    missing = tmp_path / "missing.jsonl"
    bad_message = f"{bad}: line 18: missing field \"text\""
    errors = [(paths + [bad], ValueError, bad_message),
              ([bad] + paths + [later_bad], ValueError, bad_message),
              (paths + [later_bad, bad], ValueError, f"{later_bad}: line 18: invalid JSON"),
              ([bad] + paths + [missing], OSError, f"{missing}: ")]
    for name in ("r50k", "llama2"):
        tok = tokenizer(name)
        expected = [tok.encode(d).tolist() for d in docs]
        for parallel in (True, False):
            rows = hooks.in_arena(2, lambda: tok.encode_files(paths, parallel=parallel))
            assert rows.to_list() == expected, (name, parallel)
            for source, error, message in errors:
                with pytest.raises(error) as info:
                    hooks.in_arena(2, lambda: tok.encode_files(source, parallel=parallel))
                assert str(info.value).startswith(message), (name, parallel, str(info.value))


def test_a_line_holds_one_value_and_nothing_after_it(tokenizer, tmp_path):
    """Two objects on one line, or records whose lines end in a carriage return
    alone, are refused at that line on every road, instead of the records after
    the first being lost."""
    cases = {
        "two.jsonl": (b'{"text": "a"}\n{"text": "b"}{"text": "c"}\n{"text": "d"}\n', 2),
        "cr.jsonl": (b'{"text": "a"}\r{"text": "b"}\r{"text": "c"}\r', 1),
        "after.jsonl": (b'{"text": "a"}\n\n{"text": "b"} // c\n', 3),
    }
    for name, (contents, line) in cases.items():
        path = tmp_path / name
        path.write_bytes(contents)
        for tok in (tokenizer("r50k"), tokenizer("llama2")):
            for parallel in (True, False):
                with pytest.raises(ValueError) as info:
                    tok.encode_files([path], parallel=parallel)
                assert str(info.value) == f"{path}: line {line}: invalid JSON"


INVALID_UTF8 = [
    # (file contents, separator, the invalid document's start, the fault's text)
    (b"good\n\nbad \xff here\n\nlater", b"\n\n", 6, "invalid utf-8 sequence of 1 bytes from index 10"),
    ("caf\u00e9 ".encode() + "\U0001F600".encode()[:3], None, 0, "incomplete utf-8 byte sequence from index 6"),
    (b"x" * 3000 + b"\n\n" + b"ok \x80 no", b"\n\n", 3002, "invalid utf-8 sequence of 1 bytes from index 3005"),
    (b"ok\n\n\xc3\x28", b"", 0, "invalid utf-8 sequence of 1 bytes from index 4"),
]


@pytest.mark.parametrize("contents, sep, start, fault", INVALID_UTF8)
def test_invalid_utf8_documents(tmp_path, tokenizer, contents, sep, start, fault):
    path = tmp_path / "bad.txt"
    path.write_bytes(contents)
    source = TextFileSource([tmp_path / "good.txt", path], separator=sep)
    (tmp_path / "good.txt").write_bytes("fine text\n\nhere".encode())
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            tokenizer("llama2").encode_files(source, parallel=parallel)
        assert str(info.value) == f"{path}: invalid UTF-8 in document: {fault}"
    # Byte-level encoding takes any bytes: the rows of the documents' bytes.
    good = b"fine text\n\nhere"
    docs = (pieces(good, sep) + pieces(contents, sep)) if sep else [good, contents]
    tok = tokenizer("r50k")
    expected = flat_and_lengths([tok.encode(d).tolist() for d in docs])
    for parallel in (True, False):
        assert_rows(tok.encode_files(source, parallel=parallel), expected, parallel)


def test_invalid_utf8_in_a_later_window_of_a_big_file(files, tokenizer, tmp_path):
    """The first invalid document in file and offset order is named, whichever
    window finds it first."""
    paragraphs = files["paragraphs"]
    late = paragraphs.index(b"\n\n", 4_000_000) + 2
    early = paragraphs.index(b"\n\n", 2_500_000) + 2
    bad = bytearray(paragraphs)
    bad[late] = 0xFF
    bad[early + 1] = 0xFE
    path = tmp_path / "big.txt"
    path.write_bytes(bytes(bad))
    for parallel in (True, False):
        with pytest.raises(ValueError) as info:
            tokenizer("llama2").encode_files(TextFileSource([path], separator=b"\n\n"), parallel=parallel)
        assert str(info.value) == f"{path}: invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index {early + 1}"


def members(contents, sizes, compress):
    """contents cut at the given member sizes, each part compressed alone and
    the parts joined: documents straddle the members' edges."""
    parts, start = [], 0
    for size in sizes:
        parts.append(compress(contents[start:start + size]))
        start += size
    return b"".join(parts) + compress(contents[start:])


def zstd_bytes(contents, tmp_path):
    source = tmp_path / "part"
    source.write_bytes(contents)
    subprocess.run(["zstd", "-q", "-f", str(source), "-o", str(source) + ".zst"], check=True)
    return (tmp_path / "part.zst").read_bytes()


def test_one_compressed_file_read_as_a_stream(files, tokenizer, tmp_path):
    """A single compressed file is encoded window by window while it is still
    being inflated. Its rows, and every failure, must be those of loading it
    whole first (the serial road): documents that straddle the windows' and
    the members' edges, a bad line or invalid UTF-8 late in the file (named by
    its line and offset in the whole file), a bad byte or a cut late in the
    stream (raised even after a bad line, nothing partial returned)."""
    rng = random.Random(11)
    jsonl, paragraphs = files["jsonl"], files["paragraphs"][:files["paragraphs"].rindex(b"\n", 0, 3_000_000)]
    sizes = [rng.randrange(1, 300_000) for _ in range(24)]
    gz = lambda b: gzip.compress(b, 1)
    lines = jsonl.split(b"\n")
    late = len(lines) * 4 // 5
    bad_line = b"\n".join(lines[:late] + [b'{"title": "none"}'] + lines[late + 1:])
    bad_utf8 = bytearray(paragraphs)
    bad_utf8[paragraphs.index(b"\n\n", 2_600_000) + 2] = 0xFF
    bad_utf8 = bytes(bad_utf8)
    corrupt = bytearray(gz(paragraphs))
    for i in range(len(corrupt) * 9 // 10, len(corrupt) * 9 // 10 + 64):
        corrupt[i] ^= 0x55
    late_bad_line_then_cut = gz(bad_line)[:-5000]
    zst = zstd_bytes(jsonl, tmp_path)
    # A line of 1.5 MB, across several windows.
    long_text = paragraphs[:1_500_000].decode(errors="ignore")
    long_line = b"\n".join(lines[:100] + [json.dumps({"text": long_text}).encode()] + lines[100:400])
    skippable = b"\x50\x2a\x4d\x18" + (5).to_bytes(4, "little") + b"skip!"
    # Stretches where one document cannot be cut, each followed by text where
    # it can: a read goes far past the cut that ends the stretch.
    no_cut = ("\u4e2d".encode() * 1_000_000 + paragraphs[:2_000_000] + "\U0001f642".encode() * 400_000
              + paragraphs[:500_000])
    cases = [
        # (name, compressed bytes, format)
        ("members.jsonl.gz", members(jsonl, sizes, gz), "jsonl"),
        ("frames.jsonl.zst", members(jsonl, sizes[:6], lambda b: zstd_bytes(b, tmp_path)), "jsonl"),
        ("paragraphs.txt.gz", members(paragraphs, sizes, gz), b"\n\n"),
        ("overlapping.txt.gz", members(paragraphs.replace(b"\n\n", b"aba"), sizes, gz), b"aba"),
        ("whole.txt.gz", members(paragraphs, sizes, gz), None),
        ("bad_line.jsonl.gz", gz(bad_line), "jsonl"),
        ("bad_utf8.txt.gz", gz(bad_utf8), b"\n\n"),
        ("corrupt.txt.gz", bytes(corrupt), b"\n\n"),
        ("cut.jsonl.gz", late_bad_line_then_cut, "jsonl"),
        ("cut.jsonl.zst", zst[:-3000], "jsonl"),
        ("checksum.txt.gz", gz(paragraphs)[:-8] + b"\0" * 8, None),
        ("zero_bytes.txt.gz", b"", None),
        ("no_cut_stretches.txt.gz", gz(no_cut), None),
        ("empty_member.txt.gz", gz(b""), None),
        ("empty_members.txt.gz", gz(b"") + gz(paragraphs) + gz(b"") + gz(b""), None),
        ("junk_after.jsonl.gz", gz(jsonl) + b"junk", "jsonl"),
        ("long_line.jsonl.gz", gz(long_line), "jsonl"),
        ("no_last_newline.jsonl.gz", gz(jsonl.rstrip(b"\n")), "jsonl"),
        ("bad_first_line.jsonl.gz", gz(b'{"title": 1}\n' + jsonl), "jsonl"),
        ("skippable.jsonl.zst", zstd_bytes(jsonl[:2_000_000], tmp_path) + skippable
         + zstd_bytes(jsonl[2_000_000:], tmp_path), "jsonl"),
    ]
    assert_streamed_as_serial(cases, tokenizer, tmp_path)


def assert_streamed_as_serial(cases, tokenizer, tmp_path):
    """Each (name, compressed bytes, format) file gives the same rows, or
    the same failure, streamed (parallel) and loaded whole (serial)."""
    for name, contents, form in cases:
        path = tmp_path / name
        path.write_bytes(contents)
        source = (JsonlFileSource([path]) if form == "jsonl"
                  else TextFileSource([path], separator=form))
        for tok in (tokenizer("r50k"), tokenizer("llama2")):
            outcomes = []
            for parallel in (False, True):
                try:
                    outcomes.append(tok.encode_files(source, parallel=parallel))
                except (OSError, ValueError) as error:
                    outcomes.append((type(error), str(error)))
            serial, streamed = outcomes
            if isinstance(serial, tuple):
                assert streamed == serial, (name, tok)
                assert str(path) in serial[1]
            else:
                assert len(serial) > 1 or form is None
                assert_rows(streamed, (np.asarray(ak.flatten(serial)), np.asarray(ak.num(serial))), (name, tok))


def test_a_streamed_gzip_file_is_checked_member_by_member(files, tokenizer, tmp_path):
    """A streamed gzip file's CRC-32 is taken window by window off the
    inflating thread and joined at the end: a member whose CRC-32 does not
    match its bytes (bytes damaged in a stored block, or the trailer's CRC
    itself) must fail as loading the file whole does, wherever the member
    ends among the windows, and before whatever comes after it in the file:
    a corrupt or cut later member, a bad line or invalid UTF-8 before or
    after it, windows dropped past a document fault."""
    rng = random.Random(12)
    jsonl, paragraphs = files["jsonl"], files["paragraphs"][:files["paragraphs"].rindex(b"\n", 0, 3_000_000)]
    gz = lambda b: gzip.compress(b, 1)

    def bad_crc(member):
        return member[:-8] + bytes(b ^ 0xA5 for b in member[-8:-4]) + member[-4:]

    def parts(contents, n):
        cuts = sorted(rng.sample(range(1, len(contents)), n - 1))
        return [contents[a:b] for a, b in zip([0] + cuts, cuts + [len(contents)])]

    def damaged_stored(contents):
        member = bytearray(gzip.compress(contents, 0))
        member[len(member) // 2] ^= 0x01  # a stored byte: still inflates, to other bytes
        return bytes(member)

    pieces = parts(paragraphs, 12)
    lines = jsonl.split(b"\n")
    bad_line = b"\n".join(lines[:len(lines) // 10] + [b'{"title": "none"}'] + lines[len(lines) // 10 + 1:])
    bad_utf8 = bytearray(paragraphs)
    bad_utf8[paragraphs.index(b"\n\n", 200_000) + 2] = 0xFF
    corrupt_tail = bytearray(gz(paragraphs[1_000_000:]))
    for i in range(len(corrupt_tail) // 2, len(corrupt_tail) // 2 + 64):
        corrupt_tail[i] ^= 0x55
    third = jsonl.index(b"\n", len(jsonl) // 3) + 1
    jsonl_pieces = [jsonl[:third], jsonl[third:]]
    cases = [
        # (name, compressed bytes, format)
        ("each_member.txt.gz", b"".join(gz(p) for p in pieces), None),
        *[(f"member_{k}.txt.gz", b"".join(bad_crc(gz(p)) if i == k else gz(p) for i, p in enumerate(pieces)), form)
          for k in (0, 5, 11) for form in (None, b"\n\n")],
        ("stored_damaged.txt.gz", damaged_stored(paragraphs), b"\n\n"),
        ("empty_members_around.txt.gz", gz(b"") + bad_crc(gz(b"")) + gz(paragraphs), None),
        ("tiny_members.txt.gz", b"".join(gz(p) for p in parts(paragraphs[:40_000], 300))
         + bad_crc(gz(paragraphs[40_000:40_010])) + gz(paragraphs[40_010:]), None),
        ("then_corrupt.txt.gz", bad_crc(gz(paragraphs[:1_000_000])) + bytes(corrupt_tail), None),
        ("then_cut.txt.gz", (bad_crc(gz(paragraphs[:1_000_000])) + gz(paragraphs[1_000_000:]))[:-200_000], None),
        ("soon_cut.txt.gz", (bad_crc(gz(paragraphs[:1_000_000])) + gz(paragraphs[1_000_000:]))
         [:len(gz(paragraphs[:1_000_000])) + 3000], None),
        ("bad_line_then_crc.jsonl.gz", gz(bad_line[:len(bad_line) // 2]) + bad_crc(gz(bad_line[len(bad_line) // 2:])),
         "jsonl"),
        ("crc_then_bad_line.jsonl.gz", bad_crc(gz(jsonl_pieces[0])) + gz(b'{"title": 1}\n' + jsonl_pieces[1]),
         "jsonl"),
        ("utf8_then_crc.txt.gz", gz(bytes(bad_utf8[:1_500_000])) + bad_crc(gz(bytes(bad_utf8[1_500_000:]))),
         b"\n\n"),
        ("good_members.jsonl.gz", b"".join(gz(p) for p in jsonl_pieces), "jsonl"),
    ]
    assert_streamed_as_serial(cases, tokenizer, tmp_path)


def test_a_streamed_document_is_never_cut_inside_an_added_token(data, tmp_path):
    """A compressed file that is one document is cut into windows as it is
    inflated; no cut may fall inside an added token that holds spaces, even
    where the bytes inflated so far end inside one."""
    text = json.loads(data("hf", "gpt2", "tokenizer.json").read_text())
    text["added_tokens"].append({"id": 50257, "content": "<|end of text|>", "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": False, "special": True})
    tok = quorvex_rs.load_hf_json(json.dumps(text))
    body = data("corpus", "en.txt").read_text()
    docs = {
        # A token every 300 characters of English.
        "sparse": "".join(body[i:i + 300] + "<|end of text|>" for i in range(0, 3_000_000, 300)),
        # Runs of tokens: most places a cut could go are inside one.
        "dense": ("<|end of text|>" * 40 + " the end") * 4000,
    }
    for name, doc in docs.items():
        path = tmp_path / f"{name}.txt.gz"
        path.write_bytes(gzip.compress(doc.encode(), 1))
        expected = tok.encode_files(path, parallel=False)
        streamed = tok.encode_files(path)
        assert len(streamed) == 1, name
        assert np.array_equal(np.asarray(streamed[0]), np.asarray(expected[0])), name
        assert np.count_nonzero(np.asarray(streamed[0]) == 50257) == doc.count("<|end of text|>"), name


@pytest.mark.parametrize("parallel", [False, True])
def test_a_mapped_document_is_never_cut_inside_an_added_token_with_a_space(data, tmp_path, parallel):
    """A mapped file that is one document is encoded in pieces of about a
    megabyte on either road; here the only places a piece could end (a space
    after a letter, before a letter) are inside the added token "ab cd", so
    no piece may end anywhere: the ids are those of `encode` on the whole."""
    text = json.loads(data("hf", "gpt2", "tokenizer.json").read_text())
    text["added_tokens"].append({"id": 50257, "content": "ab cd", "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": False, "special": True})
    tok = quorvex_rs.load_hf_json(json.dumps(text))
    unit = "ab cd,xx,ab cd."
    doc = unit * 320_000  # 4.8 MB
    path = tmp_path / "tokens.txt"
    path.write_text(doc)
    expected = np.asarray(tok.encode(doc), dtype=np.uint32)
    # "ab cd", ",", "xx", ",", "ab cd", "." for each unit, whatever cuts it.
    assert len(expected) == 6 * 320_000
    assert np.count_nonzero(expected == 50257) == 2 * 320_000
    rows = tok.encode_files(path, parallel=parallel)
    assert len(rows) == 1
    assert np.array_equal(np.asarray(rows[0]), expected)


def test_running_out_of_memory_while_decompressing(data, tmp_path):
    bomb = tmp_path / "zeros.txt.gz"
    with gzip.open(bomb, "wb", compresslevel=1) as out:
        block = b"\0" * (1 << 20)
        for _ in range(3072):
            out.write(block)
    script = textwrap.dedent("""
        import resource, sys, quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        tok.encode_batch(["warm the pool"] * 4)
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
        for parallel in (True, False):
            try:
                tok.encode_files(sys.argv[2], parallel=parallel)
                print("no error")
            except MemoryError:
                print("MemoryError")
        print(tok.encode_batch_list(["still works"]) == [tok.encode("still works").tolist()])
    """)
    result = subprocess.run([sys.executable, "-c", script, str(data("tokenizers", "r50k_base.tiktoken")), str(bomb)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["MemoryError", "MemoryError", "True"], result.stdout


# ---- concurrency -----------------------------------------------------------------------


def test_the_borrow_while_files_are_encoded(data, files, borrow_watch):
    tok = load(data, "r50k")
    paths = [files["root"] / "paragraphs.txt", data("corpus", "mixed.jsonl.gz")] * 3
    batch_ok = [False]

    def another_batch():
        batch_ok[0] = batch_ok[0] or tok.encode_batch_list(["hello world"]) == [[31373, 995]]
        return False  # keep probing until the files are done

    watch = borrow_watch(lambda: tok.encode_files(TextFileSource(paths)), lambda: tok.encode("hello"),
                         on_refusal=another_batch, poll_pause=0.002, tick_pause=0.001)
    watch.poll()
    rows = watch.finish()
    assert watch.refused and batch_ok[0]
    assert watch.ticked
    expected = tok.encode_files(TextFileSource(paths), parallel=False)
    assert_rows(rows, (np.asarray(ak.flatten(expected)), np.asarray(ak.num(expected))))
    assert tok.encode("hello").tolist() == [31373]


def test_a_forked_child_encodes_files_serially(data, small_files):
    script = textwrap.dedent("""
        import os, sys, quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        paths = sys.argv[2:]
        expected = tok.encode_files(paths).to_list()  # the parent makes the pool
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                if tok.encode_files(paths, parallel=False).to_list() != expected:
                    code = 3
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    result = subprocess.run([sys.executable, "-c", script, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(small_files / "a.txt"), str(small_files / "b.txt")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "0", (result.stdout, result.stderr)


def test_signature_docstrings_and_place():
    bpe, sp = quorvex_rs.BPETokenizer, quorvex_rs.SentencePieceTokenizer
    for cls in (bpe, sp):
        assert cls.encode_files.__text_signature__ == "($self, source, *, parallel=True)"
    doc = bpe.encode_files.__doc__
    assert doc.startswith("Encode all documents from files in parallel, releasing the GIL.\n"
                          "Returns an awkward.Array with one row of token ids per document.\n\n"
                          "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
                          "list of paths, read by their names: .jsonl \u2192 JSONL with field\n"
                          "\"text\", anything else \u2192 plain text with each file as one document\n"
                          "(a list whose names disagree raises ValueError; a file source reads\n"
                          "every path in its own format).")
    assert doc.endswith("\n\n`parallel=False` loads and encodes everything on the calling thread\n"
                        "instead, with identical output, never touching the process-global\n"
                        "thread pool \u2014 for calls inside multiprocessing worker processes.")
    assert doc.count("\n\n") == 2
    assert sp.encode_files.__doc__ == ("Encode all documents from files in parallel. Accepts the same\n"
                                       "sources, applies the same chunking policy, and honors the same\n"
                                       "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
                                       "returns an awkward.Array with one row of token ids per document.")
    methods = [n for n in vars(bpe) if not n.startswith("__")]
    assert methods.index("encode_batch_padded") + 1 == methods.index("encode_files") == methods.index("decode") - 1
    methods = [n for n in vars(sp) if not n.startswith("__")]
    assert methods.index("encode") + 1 == methods.index("encode_files") == methods.index("encode_no_normalize") - 1


SHRINKING_FILE = textwrap.dedent("""
    import gzip, os, random, sys, threading, time
    import quorvex_rs
    tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
    path, parallel = sys.argv[2], sys.argv[3] == "1"
    content = b"some words of a long text\\n" * 1_000_000
    if path.endswith(".gz"):
        # Words in random order, so that the stream is long to read.
        rng = random.Random(5)
        words = content[:26].split()
        content = gzip.compress(b" ".join(rng.choice(words) for _ in range(1_000_000)), 1)
    for delay in (0.0, 0.01, 0.03):
        with open(path, "wb") as f:
            f.write(content)
        started = threading.Event()
        def shrink():
            started.wait()
            time.sleep(delay)
            os.truncate(path, 1000)
        thread = threading.Thread(target=shrink)
        thread.start()
        started.set()
        try:
            tok.encode_files([path], parallel=parallel)
            print("finished")
        except OSError as error:
            print("OSError", error)
        thread.join()
""")


@pytest.mark.parametrize("parallel", ["0", "1"])
@pytest.mark.parametrize("name, error", [("rotated.txt", "the file shrank while it was read"),
                                         ("rotated.txt.gz", "unexpected end of file")])
def test_a_file_that_shrinks_while_read_raises_oserror(data, tmp_path, parallel, name, error):
    # Truncated under its mapping: the reads past its new end would raise
    # SIGBUS and end the interpreter. A compressed file is read, not mapped
    # (one alone is inflated as its windows are encoded): its stream ends
    # too soon.
    path = tmp_path / name
    result = subprocess.run([sys.executable, "-c", SHRINKING_FILE, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(path), parallel], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and all(line == "finished" or line.startswith("OSError") for line in lines), lines
    assert f"OSError {path}: {error}" in lines, lines


SHRINK_SOURCES = {
    # name -> the source (of the test module's classes) over one path
    "whole": lambda types, path: types[1]([path]),
    "empty separator": lambda types, path: types[1]([path], separator=b""),
    "separated": lambda types, path: types[1]([path], separator=b"\n"),
    "jsonl": lambda types, path: types[2]([path]),
}


@pytest.mark.parametrize("when", ["after mapping", "at the first document"])
@pytest.mark.parametrize("source", SHRINK_SOURCES)
def test_the_serial_road_stops_at_a_file_that_shrinks(hooks, tokenizer, tmp_path, source, when):
    # The file is cut to 100,000 bytes right after it is mapped, or just
    # before the model encodes its first bytes: the serial road reads zeros
    # past the new end, and stops there instead of encoding them up to the
    # old end (a file that is one document is encoded in pieces of about a
    # megabyte for it). The parallel road raises the same OSError.
    types = hooks.input_file_source_types()
    path = tmp_path / "rotated.txt"
    line = b'{"text": "some words of a line"}\n'
    size = len(line) * 180_000
    make = SHRINK_SOURCES[source]
    for parallel in (False, True):
        path.write_bytes(line * 180_000)
        try:
            if when == "after mapping":
                hooks.input_shrink_after_mapping(str(path), 100_000)
                result, error, handed, _ = hooks.files_with_test_model(tokenizer("r50k"), make(types, str(path)),
                                                                       parallel)
            else:
                result, error, handed, _ = hooks.files_with_test_model(tokenizer("r50k"), make(types, str(path)),
                                                                       parallel, str(path), 100_000)
        finally:
            hooks.input_shrink_after_mapping(None)
        assert result is None and type(error) is OSError, parallel
        assert error.args == (f"{path}: the file shrank while it was read",), parallel
        if not parallel:
            assert handed < (2 << 20) < size, handed


def without_added_tokens(data, name):
    text = json.loads(data("hf", name, "tokenizer.json").read_text())
    text["added_tokens"] = []
    return quorvex_rs.load_hf_json(json.dumps(text))


LONG_DOCUMENT_MODELS = {
    # A vocabulary that normalizes to NFC and a SentencePiece model: never cut.
    "qwen3": lambda data: quorvex_rs.load_hf_json(data("hf", "qwen3", "tokenizer.json").read_bytes()),
    "llama2": lambda data: quorvex_rs.load_hf_json(data("hf", "llama2", "tokenizer.json").read_bytes()),
    "r50k": lambda data: quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken")),
    # No added token to look for first: the encode reads the file from its
    # start, and meets the zeros as one piece of megabytes, which the
    # vocabulary cuts into parts of a few bytes.
    "gpt2 without added tokens": lambda data: without_added_tokens(data, "gpt2"),
}


@pytest.mark.parametrize("when", ["after mapping", "at the first document"])
@pytest.mark.parametrize("name, source", [("qwen3", "whole"), ("qwen3", "empty separator"), ("llama2", "whole"),
                                          ("llama2", "separated"), ("r50k", "separated"),
                                          ("gpt2 without added tokens", "separated")])
def test_the_serial_road_stops_inside_a_long_document_of_a_file_that_shrinks(hooks, data, tmp_path, name, source,
                                                                             when):
    # One document of 6 MB that the road hands the model whole: a vocabulary
    # that normalizes to NFC, a SentencePiece model and a separated file are
    # not cut into pieces. Cut to 100,000 bytes, the file reads as zeros past
    # that, and each zero byte is one id with these vocabularies: the ids the
    # model appended bound what it encoded past the cut. It stops inside the
    # document, within about a megabyte, instead of at its old end.
    tok = LONG_DOCUMENT_MODELS[name](data)
    types = hooks.input_file_source_types()
    path = tmp_path / "rotated.txt"
    content = b"some words of a line " * 300_000
    assert b"\n" not in content
    path.write_bytes(content)
    try:
        if when == "after mapping":
            hooks.input_shrink_after_mapping(str(path), 100_000)
            result, error, _, ids = hooks.files_with_test_model(tok, SHRINK_SOURCES[source](types, str(path)), False)
        else:
            result, error, _, ids = hooks.files_with_test_model(tok, SHRINK_SOURCES[source](types, str(path)), False,
                                                                str(path), 100_000)
    finally:
        hooks.input_shrink_after_mapping(None)
    assert result is None and type(error) is OSError
    assert error.args == (f"{path}: the file shrank while it was read",)
    assert ids < (1 << 19), ids
    # The serial state it stopped in encodes on as a fresh one.
    whole = content[:2_000_000]
    path.write_bytes(whole)
    result, error, _, _ = hooks.files_with_test_model(tok, SHRINK_SOURCES[source](types, str(path)), False)
    assert error is None
    assert np.array_equal(np.asarray(result[0]), np.asarray(tok.encode(whole.decode()), dtype=np.uint32))
