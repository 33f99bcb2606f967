"""The gzip reader's deflate decoding beside zlib's `inflate`, on one core.

Each file is decoded from memory into one reused 1 MiB block, by the gzip
reader and by zlib (both check the CRC-32 and length), the best of several
rounds taken in turn; the corpus is compressed here at levels 1, 6 and 9 by
Python's `gzip`, and the shared mixed.jsonl.gz is read as it is. Needs the
test module (the timing runs in C++, outside the interpreter). Run by hand:

    taskset -c 7 env PYTHONPATH=build/tests/module:build/tests/hooks .venv/bin/python bench/bench_inflate.py [--rounds N]

It also times the CRC-32 alone on the level-6 corpus text, beside zlib's.
"""
import argparse
import gzip

from common import DATA, corpus_text

import _quorvex_testhooks as hooks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    text = corpus_text().encode()
    files = {f"corpus, level {level}": gzip.compress(text, level) for level in (1, 6, 9)}
    files["mixed.jsonl.gz"] = (DATA / "corpus" / "mixed.jsonl.gz").read_bytes()
    print(f"{'file':24} {'MB out':>8} {'zlib MB/s':>10} {'quorvex MB/s':>13} {'ratio':>7}")
    for name, data in files.items():
        ours, zlib_time, size = hooks.input_gzip_decode_times(data, args.rounds)
        print(f"{name:24} {size / 1e6:8.1f} {size / zlib_time / 1e6:10.1f} {size / ours / 1e6:13.1f} "
              f"{zlib_time / ours:6.2f}x")
    ours, zlib_time = hooks.input_crc32_times(text, args.rounds)
    print(f"\nCRC-32 of {len(text) / 1e6:.1f} MB: zlib {len(text) / zlib_time / 1e9:.2f} GB/s, "
          f"quorvex {len(text) / ours / 1e9:.2f} GB/s, {zlib_time / ours:.2f}x")


if __name__ == "__main__":
    main()
