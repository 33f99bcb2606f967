"""The main job: encode files with the default tokenizer (r50k, read from
~/data/tokenizers/r50k_base.tiktoken) on all cores and report documents,
tokens and throughput.

    .venv/bin/python bench/main.py [FILE ...]

With no file named, it encodes the multilingual sample the project carries
(data/sample/multilingual.txt.gz) as the documents it holds: the pieces
between its blank lines. A name ending in .jsonl (before a .gz or .zst) is
JSON Lines with field "text", anything else plain text with each file one
document; .gz and .zst files are decompressed first.
Every file is encoded on all cores (parallel=True) and again on the calling
thread alone (parallel=False), whose time gives the speed-up, each way with a
tokenizer of its own. The process's one-off costs are paid before anything is
timed, and printed apart: the first import of awkward (which builds the batch
results), the module's tables, and the start of the pool's threads (a
throwaway tokenizer's parallel call). The first call of each way is then timed
on its own: it is cold, its encoder states merge every piece afresh. Later
calls re-encode the same text, whose pieces the states have cached by then:
they run again and again until at least MIN_RUNS runs and MIN_SECONDS seconds
have passed, and the best run counts. MB/s counts the
documents' own text (after decompression, without JSON or separators), while
the time includes reading and decompressing the files. A path that cannot be
read, or a JSON Lines line without a "text" string, is one line on standard
error and exit status 1; so is a missing default rank file or sample.
"""
import os
import pathlib
import sys
import time

import quorvex_rs

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "sample" / "multilingual.txt.gz"
MIN_RUNS = 5
MIN_SECONDS = 2.0


def rank_file():
    """Where BPETokenizer() reads its rank file: under USERPROFILE, else HOME,
    else the password database's home (the first set and not empty)."""
    home = os.environ.get("USERPROFILE") or os.environ.get("HOME")
    if not home:
        import pwd
        home = pwd.getpwuid(os.getuid()).pw_dir
    return os.path.join(home, "data", "tokenizers", "r50k_base.tiktoken")


def thread_count():
    """The pool's thread count: QUORVEX_NUM_THREADS when it holds a positive
    integer up to 4096, else the processors this process may run on."""
    text = os.environ.get("QUORVEX_NUM_THREADS", "")
    if text.isdigit() and 0 < int(text) <= 4096:
        return int(text)
    return len(os.sched_getaffinity(0))


def processor_path():
    """The pretokenizer path this processor takes, by the features the module
    asks for (read from /proc/cpuinfo)."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return "unknown"
    common = {"bmi1", "bmi2", "abm", "popcnt"}
    if {"avx512f", "avx512bw", "avx512vl"} | common <= set(flags):
        return "AVX-512"
    if {"avx2"} | common <= set(flags):
        return "AVX2"
    return "scalar"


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
    JSON Lines and plain files are handed over apart. The sample's documents
    are the pieces between its blank lines."""
    if paths == [SAMPLE]:
        return [quorvex_rs.TextFileSource([str(SAMPLE)], separator=b"\n\n")]
    jsonl = [str(p) for p in paths if is_jsonl(p)]
    text = [str(p) for p in paths if not is_jsonl(p)]
    return ([quorvex_rs.JsonlFileSource(jsonl)] if jsonl else []) + ([quorvex_rs.TextFileSource(text)] if text else [])


def flat_all(results):
    import numpy
    return numpy.concatenate([flat(rows) for rows in results])


def encode_all(tokenizer, paths, parallel):
    """The rows of every source and the seconds the call took."""
    start = time.perf_counter()
    rows = [tokenizer.encode_files(source, parallel=parallel) for source in sources(paths)]
    return rows, time.perf_counter() - start


def one_off_costs():
    """Pays what the first calls of a process pay once, whichever call comes
    first, and returns the seconds of each: importing awkward (when it is
    installed; the batch results are built with it) and the module's first
    calls on one core (its tables), then starting the pool's threads with a
    throwaway tokenizer's parallel batch of several chunks."""
    costs = []
    start = time.perf_counter()
    try:
        import awkward  # noqa: F401
        costs.append(("import awkward", time.perf_counter() - start))
    except ImportError:
        costs.append(("import numpy (awkward is not installed)", 0.0))
    documents = ["The first calls of a process pay for what later calls reuse. "] * 100_000
    tokenizer = quorvex_rs.BPETokenizer()
    start = time.perf_counter()
    tokenizer.encode_batch(documents[:100], parallel=False)
    costs.append(("the module's first call", time.perf_counter() - start))
    tokenizer = quorvex_rs.BPETokenizer()
    start = time.perf_counter()
    tokenizer.encode_batch(documents, parallel=True)
    costs.append((f"starting the pool (a throwaway batch of {len(documents) * len(documents[0]) / 1e6:.0f} MB)",
                  time.perf_counter() - start))
    return costs


def timed(paths, parallel):
    """A fresh default tokenizer's first (cold) call in seconds, then the best
    seconds of its warm calls, their number, and the rows: at least MIN_RUNS
    warm runs and MIN_SECONDS seconds."""
    tokenizer = quorvex_rs.BPETokenizer()
    rows, cold = encode_all(tokenizer, paths, parallel)
    times = []
    while len(times) < MIN_RUNS or sum(times) < MIN_SECONDS:
        rows, seconds = encode_all(tokenizer, paths, parallel)
        times.append(seconds)
    return cold, min(times), len(times), rows


def plural(count, noun):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def rate(label, seconds, text_bytes, tokens, note=""):
    print(f"  {label:<20}{seconds:8.3f} s {text_bytes / seconds / 1e6:8.1f} MB/s "
          f"{tokens / seconds / 1e6:7.2f} Mtok/s{note}")


def main(paths):
    try:
        quorvex_rs.BPETokenizer()
    except RuntimeError as error:
        sys.exit(f"bench/main.py: no default rank file ({str(error).splitlines()[0]}); "
                 "run `bash scripts/setup.sh` first, which installs it")
    if paths == [SAMPLE] and not SAMPLE.is_file():
        sys.exit(f"bench/main.py: the sample {SAMPLE} is missing; restore it (git checkout data/sample) "
                 "or name files to encode")
    cores = len(os.sched_getaffinity(0))
    print(f"quorvex_rs: BPETokenizer() from the default rank file {rank_file()} (r50k_base); "
          f"{thread_count()} pool thread(s) on {cores} core(s), {processor_path()} pretokenizer path")
    for path in paths:
        size = f"  {path.stat().st_size / 1e6:.2f} MB on disk" if path.is_file() else ""
        split = "; documents: the pieces between blank lines" if paths == [SAMPLE] else ""
        print(f"  {path}{size}{split}")
    costs = one_off_costs()
    try:
        cold, seconds, runs, rows = timed(paths, True)
        serial_cold, serial_seconds, serial_runs, serial_rows = timed(paths, False)
    except (OSError, ValueError) as error:
        sys.exit(f"bench/main.py: {error}")
    documents = sum(len(r) for r in rows)
    ids = flat_all(rows)
    assert (ids == flat_all(serial_rows)).all(), "parallel and serial ids differ"
    tokenizer = quorvex_rs.BPETokenizer()
    text_bytes = len(tokenizer.decode(ids))  # the documents' own bytes, without separators or JSON
    print(f"  {plural(documents, 'document')}, {plural(len(ids), 'token')}, {text_bytes / 1e6:.2f} MB of text; "
          f"first ids {ids[:8].tolist()}")
    print("  one-off costs of the process, paid before the timed calls:")
    for name, seconds_taken in costs:
        print(f"    {name}: {seconds_taken:.3f} s")
    print("  MB/s of document text, reading and decompression timed too. A first call is cold: a fresh")
    print("  tokenizer merges every piece afresh (its caches are empty; the pool runs already). Warm calls")
    print(f"  re-encode the same text, whose pieces are cached by then: best of {runs} (all cores) "
          f"and {serial_runs} (one core).")
    rate("all cores, first:", cold, text_bytes, len(ids))
    rate("all cores, warm:", seconds, text_bytes, len(ids))
    rate("one core, first:", serial_cold, text_bytes, len(ids))
    rate("one core, warm:", serial_seconds, text_bytes, len(ids))
    print(f"  speed-up of encoding over one core on {plural(cores, 'core')}: {serial_cold / cold:.2f}x first "
          f"(cold caches), {serial_seconds / seconds:.2f}x warm")


if __name__ == "__main__":
    main([pathlib.Path(p) for p in sys.argv[1:]] or [SAMPLE])
