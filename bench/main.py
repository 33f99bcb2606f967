"""The main job: encode files with the default tokenizer (r50k, read from
~/data/tokenizers/r50k_base.tiktoken) on all cores and report documents,
tokens and throughput.

    .venv/bin/python bench/main.py [FILE ...]

With no file named, it encodes the multilingual sample the project carries
(data/sample/multilingual.txt.gz). A name ending in .jsonl (before a .gz or
.zst) is JSON Lines with field "text", anything else plain text with each file
one document; .gz and .zst files are decompressed first.
Every file is encoded on all cores (parallel=True) and again on the calling
thread alone (parallel=False), whose time gives the speed-up. A path that
cannot be read, or a JSON Lines line without a "text" string, is one line on
standard error and exit status 1.
"""
import os
import pathlib
import sys
import time

import quorvex_rs

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "sample" / "multilingual.txt.gz"


def flat(rows):
    """The ids of all rows as one array: awkward's flat buffer, or the joined
    NumPy rows when awkward is not installed."""
    if isinstance(rows, list):
        import numpy
        return numpy.concatenate(rows) if rows else numpy.zeros(0, numpy.uint32)
    import awkward
    return awkward.to_numpy(awkward.flatten(rows))


def is_jsonl(path):
    name = path.name
    for suffix in (".gz", ".zst", ".zstd"):
        name = name.removesuffix(suffix)
    return name.endswith(".jsonl")


def sources(paths):
    """One source per kind: a path list takes the kind of its first path, so
    JSON Lines and plain files are handed over apart."""
    jsonl = [str(p) for p in paths if is_jsonl(p)]
    text = [str(p) for p in paths if not is_jsonl(p)]
    return ([quorvex_rs.JsonlFileSource(jsonl)] if jsonl else []) + ([quorvex_rs.TextFileSource(text)] if text else [])


def flat_all(results):
    import numpy
    return numpy.concatenate([flat(rows) for rows in results])


def timed(tokenizer, paths, parallel):
    """Seconds and rows of encoding every file; the first of two runs fills the
    encoder states' caches, the second is timed."""
    for source in sources(paths):
        tokenizer.encode_files(source, parallel=parallel)
    start = time.perf_counter()
    rows = [tokenizer.encode_files(source, parallel=parallel) for source in sources(paths)]
    return time.perf_counter() - start, rows


def main(paths):
    tokenizer = quorvex_rs.BPETokenizer()
    cores = len(os.sched_getaffinity(0))
    print(f"quorvex_rs {tokenizer!r}, {cores} core(s)")
    for path in paths:
        print(f"  {path}  {path.stat().st_size / 1e6:.2f} MB on disk" if path.is_file() else f"  {path}")
    try:
        seconds, rows = timed(tokenizer, paths, True)
        serial_seconds, serial_rows = timed(tokenizer, paths, False)
    except (OSError, ValueError) as error:
        sys.exit(f"bench/main.py: {error}")
    documents = sum(len(r) for r in rows)
    ids = flat_all(rows)
    assert (ids == flat_all(serial_rows)).all(), "parallel and serial ids differ"
    text_bytes = len(tokenizer.decode(ids))  # the documents' own bytes, without separators or JSON
    print(f"  {documents} documents, {len(ids)} tokens, {text_bytes / 1e6:.2f} MB of text; "
          f"first ids {ids[:8].tolist()}")
    print(f"  all cores:  {seconds:7.3f} s {text_bytes / seconds / 1e6:8.1f} MB/s "
          f"{len(ids) / seconds / 1e6:7.2f} Mtok/s")
    print(f"  one core:   {serial_seconds:7.3f} s {text_bytes / serial_seconds / 1e6:8.1f} MB/s "
          f"{len(ids) / serial_seconds / 1e6:7.2f} Mtok/s")
    print(f"  speed-up over one core: {serial_seconds / seconds:.2f}x on {cores} core(s)")


if __name__ == "__main__":
    main([pathlib.Path(p) for p in sys.argv[1:]] or [SAMPLE])
