"""File loading and decompression: names classified, loaded bytes against
Python's own reading (gzip, the uncompressed originals of the shared zstd
file), multi-member gzip and multi-frame zstd files, files without a size,
the OSError texts of every failure, the first failure in path order whether
loaded serially or in parallel, the exception every call that reads files
raises for a file it cannot open or hold in memory, and the readers read
block by block."""
import errno
import gzip
import os
import shutil
import struct
import subprocess
import sys
import threading
import zlib

import pytest

GZIP_CHECKSUM = "corrupt gzip stream does not have a matching checksum"
UNEXPECTED_EOF = "unexpected end of file"


@pytest.mark.parametrize(
    "name, jsonl, compression",
    [
        ("a.txt", False, "None"), ("a.jsonl", True, "None"), ("a.jsonl.gz", True, "Gzip"),
        ("a.jsonl.zst", True, "Zstd"), ("a.jsonl.zstd", True, "Zstd"), ("a.JSONL", False, "None"),
        ("a.GZ", False, "None"), ("a.gz.jsonl", True, "None"), (".jsonl", True, "None"), (".zst", False, "Zstd"),
        (".gz", False, "Gzip"), ("gz", False, "None"), ("a.jsonl.gz.zst", False, "Zstd"), ("a.zstd.gz", False, "Gzip"),
        ("dir.jsonl/a.txt", False, "None"), ("dir/b.jsonl/", True, "None"), ("dir/b.jsonl/.", True, "None"),
        ("", False, "None"), ("/", False, "None"), ("a.jsonl/..", False, "None"), (".", False, "None"),
        (os.fsdecode(b"\xff.jsonl.gz"), False, "None"), ("\u00e9t\u00e9.jsonl.zst", True, "Zstd"),
    ],
)
def test_classify_path(hooks, name, jsonl, compression):
    assert hooks.input_classify_path(name) == (jsonl, compression)


# ---- gzip and zstd data made here ------------------------------------------------------


def gzip_member(data, *, flags=0, extra=b"", name=b"", comment=b"", header_crc=None, crc=None, size=None):
    """One gzip member written field by field, as RFC 1952 lays it out."""
    header = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\x00\x03"
    if flags & 0x04:
        header += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        header += name + b"\0"
    if flags & 0x10:
        header += comment + b"\0"
    if flags & 0x02:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF if header_crc is None else header_crc)
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) & 0xFFFFFFFF if size is None else size
    return header + body + struct.pack("<II", crc, size)


def zstd_raw_frame(data, *, window_log=17):
    """A zstd frame of raw blocks, without content size or checksum."""
    frame = b"\x28\xb5\x2f\xfd" + b"\x00" + bytes([(window_log - 10) << 3])
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for k, chunk in enumerate(chunks):
        last = 1 if k == len(chunks) - 1 else 0
        frame += (last | len(chunk) << 3).to_bytes(3, "little") + chunk
    return frame


def zstd_skippable_frame(payload, magic=0x184D2A50):
    return struct.pack("<II", magic, len(payload)) + payload


@pytest.fixture(scope="module")
def corpus(data):
    return {
        "jsonl": data("corpus", "mixed.jsonl"),
        "gz": data("corpus", "mixed.jsonl.gz"),
        "zst": data("corpus", "mixed.jsonl.zst"),
        "ascii": data("corpus", "mixed.ascii.jsonl"),
    }


def load(hooks, paths, parallel=False):
    return [bytes_ for bytes_, _ in hooks.input_load([str(p) for p in paths], parallel)]


@pytest.mark.parametrize("parallel", [False, True])
def test_shared_files_load_as_python_reads_them(hooks, corpus, parallel):
    original = corpus["jsonl"].read_bytes()
    loaded = hooks.input_load([str(corpus["jsonl"]), str(corpus["gz"]), str(corpus["zst"])], parallel)
    assert loaded[0] == (original, True)  # a plain file is mapped, unless small
    assert loaded[1] == (gzip.decompress(corpus["gz"].read_bytes()), False)
    assert loaded[1][0] == original
    assert loaded[2] == (original, False)


def test_concatenations(hooks, corpus, tmp_path):
    original = corpus["jsonl"].read_bytes()
    a, b = original[:300_000], original[300_000:310_000]
    cases = {
        "two.gz": (gzip.compress(a) + gzip.compress(b), a + b),
        "padded.gz": (gzip.compress(a) + b"\0" * 5000, a),
        "padded_between.gz": (gzip.compress(a) + b"\0" * 3 + gzip.compress(b) + b"\0", a + b),
        "empty_member.gz": (gzip.compress(b"") + gzip.compress(b), b),
        "fields.gz": (gzip_member(a, flags=0x1F, extra=b"x" * 300, name=b"n" * 65535, comment=b"c") + gzip_member(b),
                      a + b),
        # Each member's header CRC covers that member's header alone.
        "header_crcs.gz": (gzip_member(a, flags=0x0A, name=b"first") + gzip_member(b, flags=0x02), a + b),
        "two.zst": (corpus["zst"].read_bytes() * 2, original * 2),
        "raw_frames.zst": (zstd_raw_frame(a) + zstd_skippable_frame(b"skip") + zstd_raw_frame(b"") + zstd_raw_frame(b),
                           a + b),
        "skippable_only.zst": (zstd_skippable_frame(b"nothing"), b""),
        "empty.txt": (b"", b""),
    }
    paths = []
    for name, (contents, _) in cases.items():
        (tmp_path / name).write_bytes(contents)
        paths.append(tmp_path / name)
    for name, (contents, expected) in cases.items():
        if name.endswith(".gz"):
            assert gzip.decompress(contents) == expected, name  # the reference agrees with the case
    for parallel in (False, True):
        assert load(hooks, paths, parallel) == [expected for _, expected in cases.values()]


def test_files_without_a_size_are_read_to_their_end(hooks, tmp_path):
    payload = os.urandom(200_000)
    cases = [("pipe", payload), ("pipe.gz", gzip.compress(payload))]
    for name, contents in cases:
        fifo = tmp_path / name
        os.mkfifo(fifo)

        def writer(path=fifo, contents=contents):
            with open(path, "wb") as f:
                f.write(contents)

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            assert hooks.input_load([str(fifo)], False) == [(payload, False)]
        finally:
            thread.join(10)
    status = hooks.input_load(["/proc/self/status"], False)
    assert status[0][0].startswith(b"Name:") and status[0][1] is False


def test_compressed_bytes_are_decompressed_whatever_the_name(hooks, corpus, tmp_path):
    """Bytes that start with the gzip or zstd magic number are decompressed
    under any name (never valid UTF-8, so no text is taken for them), and fail
    as under a .gz or .zst name when they do not decode; other bytes under a
    plain name are loaded as they are."""
    original = corpus["ascii"].read_bytes()[:300_000]
    gz, zst = gzip.compress(original) + gzip.compress(b"tail"), zstd_raw_frame(original) + zstd_raw_frame(b"tail")
    # As parallel zstd tools write it: a skippable frame before each frame
    # (any of the sixteen skippable magic numbers).
    indexed = (zstd_skippable_frame(b"\0" * 8, 0x184D2A50) + zstd_raw_frame(original)
               + zstd_skippable_frame(b"", 0x184D2A5F) + zstd_raw_frame(b"tail"))
    cases = {
        "a.txt.GZ": gz, "a.gzip": gz, "no_suffix": gz, "a.jsonl": gz, "a.tgz": gz,
        "b.ZST": zst, "b.txt": zst, "b.zstd.txt": zst,
        "c.txt": indexed, "c.jsonl": indexed, "c_no_suffix": indexed,
        "d.txt": zstd_skippable_frame(b"x" * 70_000, 0x184D2A57) + zstd_skippable_frame(b"y", 0x184D2A5A) + zst,
    }
    for name, contents in cases.items():
        (tmp_path / name).write_bytes(contents)
    for parallel in (False, True):
        loaded = hooks.input_load([str(tmp_path / name) for name in cases], parallel)
        assert loaded == [(original + b"tail", False)] * len(cases)
    # A cut zstd magic stays plain bytes, and so do text bytes near a
    # skippable frame's magic.
    for plain in (zst[:3] + b"x", indexed[:3], b"P*M\x19 text", b"`*M\x18 text", b"P*N\x18 text"):
        (tmp_path / "cut.txt").write_bytes(plain)
        assert hooks.input_load([str(tmp_path / "cut.txt")], False) == [(plain, False)]
    # A skippable frame and nothing after it is zstd without content; cut
    # inside, it fails as a .zst file does.
    (tmp_path / "only_skippable.txt").write_bytes(zstd_skippable_frame(b"index"))
    assert hooks.input_load([str(tmp_path / "only_skippable.txt")], False) == [(b"", False)]
    for name in ("cut_skippable.zst", "cut_skippable.txt"):
        (tmp_path / name).write_bytes(indexed[:10])
        assert oserror_text(hooks, [tmp_path / name]) == f"{tmp_path / name}: incomplete frame"
    # The gzip magic followed by anything but a gzip file is a damaged gzip
    # file under any name: another method, nothing more, other bytes.
    damaged = {"method": b"\x1f\x8b\x07" + gz[3:], "short": b"\x1f\x8b", "other": b"\x1f\x8bnot gzip"}
    for name, contents in damaged.items():
        (tmp_path / (name + ".gz")).write_bytes(contents)
        reason = oserror_text(hooks, [tmp_path / (name + ".gz")]).removeprefix(f"{tmp_path / (name + '.gz')}: ")
        assert reason == (UNEXPECTED_EOF if name == "short" else "invalid gzip header"), name
        for plain_name in (name + ".txt", name):
            path = tmp_path / plain_name
            path.write_bytes(contents)
            for parallel in (False, True):
                assert oserror_text(hooks, [path], parallel) == f"{path}: {reason}", (plain_name, parallel)
    # Compressed bytes under a plain name that do not decode fail as a named file would.
    (tmp_path / "cut.txt.GZ").write_bytes(gz[:100])
    assert oserror_text(hooks, [tmp_path / "cut.txt.GZ"]) == f"{tmp_path / 'cut.txt.GZ'}: {UNEXPECTED_EOF}"
    # A pipe's bytes are read to their end, then decompressed.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    thread = threading.Thread(target=lambda: fifo.write_bytes(gz))
    thread.start()
    try:
        assert hooks.input_load([str(fifo)], False) == [(original + b"tail", False)]
    finally:
        thread.join(10)


def zstd_frame(data):
    """A zstd frame of `data`: compressed by the zstd tool, or of raw blocks where it is missing."""
    if shutil.which("zstd") is None:
        return zstd_raw_frame(data)
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True, timeout=60).stdout


@pytest.mark.parametrize("magic", range(0x184D2A50, 0x184D2A60), ids=hex)
def test_every_skippable_magic_leads_a_zstd_file_under_a_plain_name(data, oracle, tmp_path, rank_tokenizer, magic):
    """A file that starts with a skippable frame of any of the sixteen magic
    numbers, then a frame, is zstd to every call that reads a file by path:
    the ids are those of the text it decompresses to."""
    import quorvex_rs
    oracle("awkward")  # what encode_files returns
    text = data("corpus", "en.txt").read_bytes()[:30_000]
    text = text[:text.rfind(b"\n\n")]
    path = tmp_path / "indexed.txt"
    path.write_bytes(zstd_skippable_frame(b"\0" * 8, magic) + zstd_frame(text))
    tok = rank_tokenizer
    whole = [tok.encode(text.decode()).tolist()]
    pieces = [tok.encode(piece).tolist() for piece in text.decode().split("\n\n") if piece]
    assert len(pieces) > 10
    for parallel in (True, False):
        assert tok.encode_files(str(path), parallel=parallel).to_list() == whole, parallel
        assert tok.encode_files(quorvex_rs.TextFileSource([path]), parallel=parallel).to_list() == whole, parallel
        got = tok.encode_files(quorvex_rs.TextFileSource([path], separator=b"\n\n"), parallel=parallel)
        assert got.to_list() == pieces, parallel
    assert quorvex_rs.train_bpe(str(path), 300, []) == quorvex_rs.train_bpe(text, 300, [])


def oserror_text(hooks, paths, parallel=False, kind=OSError):
    with pytest.raises(OSError) as info:
        hooks.input_load([str(p) for p in paths], parallel)
    assert type(info.value) is kind and len(info.value.args) == 1
    return info.value.args[0]


def test_failures(hooks, corpus, tmp_path):
    data = corpus["ascii"].read_bytes()[:50_000]
    member = gzip.compress(data)
    zst = corpus["zst"].read_bytes()
    cases = {
        "data.gz": (b"this is not gzip data", "invalid gzip header"),
        "garbage_after.gz": (member + b"garbage", "invalid gzip header"),
        "method.gz": (b"\x1f\x8b\x07" + member[3:], "invalid gzip header"),
        "crc.gz": (member[:-8] + bytes([member[-8] ^ 1]) + member[-7:], GZIP_CHECKSUM),
        "length.gz": (gzip_member(data, size=len(data) + 1), GZIP_CHECKSUM),
        "header_crc.gz": (gzip_member(data, flags=0x02, header_crc=1), GZIP_CHECKSUM),
        "empty.gz": (b"", UNEXPECTED_EOF),
        "short_header.gz": (b"\x1f\x8b\x08\x00", UNEXPECTED_EOF),
        "cut_body.gz": (member[: len(member) // 2], UNEXPECTED_EOF),
        "cut_trailer.gz": (member[:-3], UNEXPECTED_EOF),
        "cut_second.gz": (member + member[:30], UNEXPECTED_EOF),
        "field.gz": (gzip_member(data, flags=0x08, name=b"n" * 65536), "gzip header field too long"),
        "comment.gz": (gzip_member(data, flags=0x10, comment=b"c" * 100_000), "gzip header field too long"),
        "deflate.gz": (member[:10] + b"\x07" + member[11:], "corrupt deflate stream"),
        "empty.zst": (b"", "incomplete frame"),
        "cut_second.zst": (zst + zst[: len(zst) // 2], "incomplete frame"),
        "cut_end.zst": (zst[:-1], "incomplete frame"),
        "header_only.zst": (b"\x28\xb5\x2f\xfd", "incomplete frame"),
        "not.zst": (b"plain text, not zstd", "Unknown frame descriptor"),
        "window.zst": (zstd_raw_frame(b"x", window_log=31), "Frame requires too much memory for decoding"),
    }
    for name, (contents, text) in cases.items():
        path = tmp_path / name
        path.write_bytes(contents)
        for parallel in (False, True):
            assert oserror_text(hooks, [path], parallel) == f"{path}: {text}", name

    missing = tmp_path / "missing.gz"
    assert oserror_text(hooks, [missing], kind=FileNotFoundError) == f"{missing}: No such file or directory (os error 2)"
    assert oserror_text(hooks, [tmp_path], kind=IsADirectoryError) == f"{tmp_path}: Is a directory (os error 21)"
    nul = str(tmp_path / "a.txt") + "\0b"
    (tmp_path / "a.txt").write_bytes(b"never read")
    assert oserror_text(hooks, [nul]) == f"{nul}: file name contained an unexpected NUL byte"
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/miss\xff.txt")
    assert (oserror_text(hooks, [odd], kind=FileNotFoundError)
            == f"{tmp_path}/miss\ufffd.txt: No such file or directory (os error 2)")


def test_first_failing_path_in_path_order(hooks, corpus, tmp_path):
    good = tmp_path / "good.txt"
    good.write_bytes(b"x" * 1000)
    bad_gzip = tmp_path / "bad.gz"
    bad_gzip.write_bytes(b"not gzip")
    for missing_at in [(0, 1), (1, 0), (5, 40), (40, 5), (63, 2), (7, 8, 9)]:
        paths = [good] * 64
        for k, index in enumerate(missing_at):
            paths[index] = tmp_path / f"missing{k}.txt"
        paths[50] = bad_gzip
        first = min(missing_at)
        expected = f"{paths[first]}: No such file or directory (os error 2)"
        for parallel in (False, True):
            assert oserror_text(hooks, paths, parallel, FileNotFoundError) == expected
    # A slow large file before a quick failure does not hide it.
    paths = [corpus["gz"], bad_gzip, good]
    for parallel in (False, True):
        assert oserror_text(hooks, paths, parallel) == f"{bad_gzip}: invalid gzip header"
    assert oserror_text(hooks, [good, bad_gzip, tmp_path / "nothing.txt"], True) == f"{bad_gzip}: invalid gzip header"


def test_readers_block_by_block(hooks, corpus, tmp_path):
    data = corpus["ascii"].read_bytes()[:120_000]
    files = {
        "two.gz": (gzip.compress(data[:70_000]) + gzip.compress(data[70_000:]), data, None),
        "frames.zst": (zstd_raw_frame(data[:70_000]) + zstd_raw_frame(data[70_000:]), data, None),
        "cut.gz": (gzip.compress(data)[:30_000], None, UNEXPECTED_EOF),
        "bad_crc.gz": (gzip_member(data, crc=0), data, GZIP_CHECKSUM),
    }
    for name, (contents, expected, error) in files.items():
        path = tmp_path / name
        path.write_bytes(contents)
        for block in (1, 7, 4096, 8192, 1 << 20):
            got, got_error = hooks.input_read_stream(str(path), block)
            assert got_error == error, (name, block)
            if expected is not None:
                assert got == expected, (name, block)
            else:
                # What was decoded before the damage is a prefix of the text.
                assert data.startswith(got) and len(got) < len(data)
    got, error = hooks.input_read_stream(str(corpus["zst"]), 8192)
    assert error is None and got == corpus["jsonl"].read_bytes()
    got, error = hooks.input_read_stream(str(corpus["gz"]), 100_003)
    assert error is None and got == corpus["jsonl"].read_bytes()


# ---- the exceptions of files that cannot be read, on every road ---------------------------

def file_roads(tokenizer):
    """(name, call(path)) for every call that reads input files by path."""
    import quorvex_rs
    source = quorvex_rs.TextFileSource
    return [
        ("encode_files", "", lambda p: tokenizer.encode_files([p, p])),
        ("encode_files serial", "", lambda p: tokenizer.encode_files([p], parallel=False)),
        # One compressed path alone, read as a stream on the parallel road.
        ("encode_files streamed", "", lambda p: tokenizer.encode_files(quorvex_rs.JsonlFileSource([p]))),
        ("train_bpe", "Failed to open file ", lambda p: quorvex_rs.train_bpe(p, 300, [])),
        ("train_bpe text source", "FileSource processing failed: ",
         lambda p: quorvex_rs.train_bpe(source([p, p]), 300, [])),
        ("train_bpe jsonl source", "FileSource processing failed: ",
         lambda p: quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([p]), 300, [])),
    ]


@pytest.fixture(scope="module")
def rank_tokenizer(data):
    import quorvex_rs
    return quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))


@pytest.mark.parametrize("name, kind, number, text", [
    ("missing.jsonl.gz", FileNotFoundError, errno.ENOENT, "No such file or directory (os error 2)"),
    ("directory.jsonl.gz", IsADirectoryError, errno.EISDIR, "Is a directory (os error 21)"),
    ("file.txt/under.jsonl.gz", NotADirectoryError, errno.ENOTDIR, "Not a directory (os error 20)"),
])
def test_a_file_that_cannot_be_opened_raises_the_oserror_of_its_errno(tmp_path, rank_tokenizer, name, kind, number,
                                                                      text):
    # The subclass of OSError that Python gives the errno, with the errno
    # set, and the message that names the file.
    (tmp_path / "directory.jsonl.gz").mkdir()
    (tmp_path / "file.txt").write_bytes(b"a file")
    path = str(tmp_path / name)
    for road, prefix, call in file_roads(rank_tokenizer):
        with pytest.raises(OSError) as info:
            call(path)
        assert type(info.value) is kind and info.value.errno == number, road
        assert info.value.args == (f"{prefix}{path}: {text}",) and str(info.value) == info.value.args[0], road
    # Other failures stay plain OSError, without an errno.
    (tmp_path / "bad.jsonl.gz").write_bytes(b"not gzip")
    for road, prefix, call in file_roads(rank_tokenizer):
        with pytest.raises(OSError) as info:
            call(str(tmp_path / "bad.jsonl.gz"))
        assert type(info.value) is OSError and info.value.errno is None, road


# A child's start: the pool and training warmed up (their threads and
# arenas are not what runs out), then an address space 400 MiB above what
# the process holds, less room than any of the tests' files needs. The
# script that follows reads `tok` and its own arguments, `args`.
LIMITED_CHILD = """
import os, resource, sys, quorvex_rs
rank, *args = sys.argv[1:]
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
tok.encode_batch(["warm the pool"] * 4)
quorvex_rs.train_bpe(b"warm the pool", 260, [])
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (400 << 20), resource.RLIM_INFINITY))
"""

# The plain file is mapped whole, the compressed one decompressed whole.
TOO_BIG = LIMITED_CHILD + """
plain, packed = args
calls = [
    ("encode_files", lambda p: tok.encode_files([p, p])),
    ("encode_files serial", lambda p: tok.encode_files([p], parallel=False)),
    ("train_bpe", lambda p: quorvex_rs.train_bpe(p, 300, [])),
    ("train_bpe source", lambda p: quorvex_rs.train_bpe(quorvex_rs.TextFileSource([p]), 300, [])),
]
for path in (plain, packed):
    for name, call in calls:
        if name == "train_bpe source" and path == packed:
            continue  # a compressed file of a source is read as a stream
        try:
            call(path)
            print("result", name, "returned", flush=True)
        except BaseException as error:
            print("result", repr((name, type(error).__name__, error.args)), flush=True)
"""


def test_a_file_too_big_for_memory_raises_memoryerror_naming_it(data, tmp_path):
    # A plain file too big to map and a compressed one too big to decompress
    # fail alike: MemoryError with the path and the system's text.
    plain = tmp_path / "big.txt"
    with open(plain, "wb") as f:
        f.truncate(600 << 20)
    packed = tmp_path / "big.txt.gz"
    with gzip.open(packed, "wb", compresslevel=1) as f:
        for _ in range(600):
            f.write(bytes(1 << 20))
    result = subprocess.run([sys.executable, "-c", TOO_BIG, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(plain), str(packed)], capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, QUORVEX_NUM_THREADS="2"))
    assert result.returncode == 0, result.stderr[-3000:]
    prefixes = {"train_bpe": "Failed to open file ", "train_bpe source": "FileSource processing failed: "}
    expected = ["result " + repr((name, "MemoryError",
                                  (f"{prefixes.get(name, '')}{path}: Cannot allocate memory (os error 12)",)))
                for path in (plain, packed)
                for name in ("encode_files", "encode_files serial", "train_bpe", "train_bpe source")
                if not (name == "train_bpe source" and path == packed)]
    # Training writes lines of its own to standard output.
    assert [line for line in result.stdout.splitlines() if line.startswith("result ")] == expected


# Streamed: read a block at a time, on the roads that do not decompress a
# file whole (one compressed file on the parallel road, a compressed file of
# a training source), each with a buffer that grows to the longest document
# or line. The tests' files hold zeros without a line feed: one document and
# one line, as long as the file.
STREAMED_TOO_BIG = LIMITED_CHILD + """
family, *paths = args
text, jsonl = quorvex_rs.TextFileSource, quorvex_rs.JsonlFileSource
sources = {"path": lambda p: [p], "text": lambda p: text([p]), "separated": lambda p: text([p], separator=b"\\n"),
           "jsonl": lambda p: jsonl([p])}
if family == "encode_files":
    calls = [(f"encode_files {kind}{' serial' if not parallel else ''}",
              lambda p, s=source, parallel=parallel: tok.encode_files(s(p), parallel=parallel))
             for kind, source in sources.items() for parallel in (True, False)]
else:
    calls = [(f"train_bpe {kind}",
              lambda p, s=source: quorvex_rs.train_bpe(p if s is sources["path"] else s(p), 300, []))
             for kind, source in sources.items()]
for path in paths:
    for name, call in calls:
        try:
            call(path)
            print("result", repr((name, "returned")), flush=True)
        except BaseException as error:
            print("result", repr((name, type(error).__name__, error.args)), flush=True)
"""


def zstd_rle_zeros(size):
    """A zstd frame of `size` zeros (a multiple of 128 KiB) in RLE blocks of 128 KiB: 4 bytes each."""
    block = 1 << 17
    count = size // block
    return b"\x28\xb5\x2f\xfd\x00" + bytes([(17 - 10) << 3]) + b"".join(
        (int(k == count - 1) | 1 << 1 | block << 3).to_bytes(3, "little") + b"\0" for k in range(count))


@pytest.mark.parametrize("family", ["encode_files", "train_bpe"])
def test_a_compressed_file_too_big_for_memory_raises_memoryerror_naming_it_on_every_road(data, tmp_path, family):
    # 1 GiB of zeros under a limit of 400 MiB above the process's size, as
    # zstd (32 KB) and as gzip (members of 8 MiB each, 1 MB): decompressed
    # whole or as a stream, on every road, the failure names the file.
    size = 1 << 30
    packed = [tmp_path / "zeros.txt.zst", tmp_path / "zeros.txt.gz"]
    packed[0].write_bytes(zstd_rle_zeros(size))
    packed[1].write_bytes(gzip.compress(bytes(8 << 20), compresslevel=9) * (size >> 23))
    result = subprocess.run([sys.executable, "-c", STREAMED_TOO_BIG, str(data("tokenizers", "r50k_base.tiktoken")),
                             family, *map(str, packed)], capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, QUORVEX_NUM_THREADS="2"))
    assert result.returncode == 0, result.stderr[-3000:]
    if family == "encode_files":
        names = [f"encode_files {kind}{serial}" for kind in ("path", "text", "separated", "jsonl")
                 for serial in ("", " serial")]
    else:
        names = [f"train_bpe {kind}" for kind in ("path", "text", "separated", "jsonl")]
    prefixes = {"encode_files": "", "train_bpe path": "Failed to open file ",
                "train_bpe": "FileSource processing failed: "}
    expected = ["result " + repr((name, "MemoryError", (
        f"{prefixes.get(name, prefixes[family])}{path}: Cannot allocate memory (os error 12)",)))
        for path in packed for name in names]
    got = [line for line in result.stdout.splitlines() if line.startswith("result ")]
    assert got == expected, "\n".join(line for line in got if line not in expected)
