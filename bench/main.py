"""The main job: encode real text with the default tokenizer (r50k, read from
~/data/tokenizers/r50k_base.tiktoken) and report tokens and throughput.

    .venv/bin/python bench/main.py [FILE ...]

With no file named, it encodes the multilingual sample the project carries
(data/sample/multilingual.txt.gz). Files ending in .gz are decompressed first;
zstd files are refused (reading them is not built yet). A file that cannot be
read is one line on standard error and exit status 1.
"""
import gzip
import pathlib
import sys
import time
import zlib

import quorvex_rs

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "sample" / "multilingual.txt.gz"
ZSTD_SUFFIXES = (".zst", ".zstd")


class BadInput(Exception):
    pass


def check(path):
    """Refuses what read() could not turn into text, before anything is encoded."""
    if path.suffix in ZSTD_SUFFIXES:
        raise BadInput(f"{path}: zstd-compressed input is not supported yet; decompress it first (zstd -d)")
    if path.is_dir():
        raise BadInput(f"{path}: is a directory")
    if not path.exists():
        raise BadInput(f"{path}: no such file")


def read(path):
    try:
        data = path.read_bytes()
        return gzip.decompress(data) if path.suffix == ".gz" else data
    except OSError as error:
        # An unreadable file, or gzip.BadGzipFile (an OSError without errno).
        raise BadInput(f"{path}: {error.strerror or error}") from None
    except (EOFError, zlib.error) as error:
        # A truncated or corrupt gzip stream.
        raise BadInput(f"{path}: {error}") from None


def main(paths):
    for path in paths:
        check(path)
    tokenizer = quorvex_rs.BPETokenizer()
    print(f"quorvex_rs {tokenizer!r}")
    total_bytes = total_tokens = 0
    total_time = 0.0
    for path in paths:
        text = read(path)
        start = time.perf_counter()
        ids = tokenizer.encode(text)
        seconds = time.perf_counter() - start
        assert tokenizer.decode(ids) == text
        total_bytes += len(text)
        total_tokens += len(ids)
        total_time += seconds
        print(f"  {path.name:24} {len(text) / 1e6:7.2f} MB {len(ids):10d} tokens {len(text) / seconds / 1e6:8.1f} MB/s"
              f"  first ids {ids[:8].tolist()}")
    if len(paths) > 1:
        print(f"  {'total':24} {total_bytes / 1e6:7.2f} MB {total_tokens:10d} tokens "
              f"{total_bytes / total_time / 1e6:8.1f} MB/s {total_tokens / total_time / 1e6:6.2f} Mtok/s")
    # The same text again: every pretoken now comes from the encoder's cache.
    text = read(paths[0])
    start = time.perf_counter()
    ids = tokenizer.encode(text)
    seconds = time.perf_counter() - start
    print(f"  again, warm cache: {len(ids)} tokens, {len(text) / seconds / 1e6:.1f} MB/s, "
          f"{len(ids) / seconds / 1e6:.2f} Mtok/s")


if __name__ == "__main__":
    try:
        main([pathlib.Path(p) for p in sys.argv[1:]] or [SAMPLE])
    except BadInput as error:
        sys.exit(f"bench/main.py: {error}")
