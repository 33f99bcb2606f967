"""The main job: encode real text with the default tokenizer (r50k, read from
~/data/tokenizers/r50k_base.tiktoken) and report tokens and throughput.

    .venv/bin/python bench/main.py [FILE ...]

With no file named, it encodes the multilingual sample the project carries
(data/sample/multilingual.txt.gz). Files ending in .gz are decompressed first.
"""
import gzip
import pathlib
import sys
import time

import quorvex_rs

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "sample" / "multilingual.txt.gz"


def read(path):
    data = path.read_bytes()
    return gzip.decompress(data) if path.suffix == ".gz" else data


def main(paths):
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
    main([pathlib.Path(p) for p in sys.argv[1:]] or [SAMPLE])
