"""Loading tokenizers: quorvex beside the peer that loads the same file, in one run.

For every tokenizer.json under the shared data's hf/ (or the files given), times
the public loading paths, `load_hf_json(contents)` and the class's `from_hf(path)`
(which also reads the file), beside Python's `json.loads` of the same bytes (parsing
alone, no tokenizer built) and HuggingFace `tokenizers` (`Tokenizer.from_str` of
the text, `Tokenizer.from_file` of the path). For every rank file under
tokenizers/ (`*.tiktoken`), times `BPETokenizer.from_tiktoken(path)` beside
tiktoken reading the same file (`load_tiktoken_bpe`) and building an `Encoding`
from those ranks with the encoding's pattern. The ratio columns are the peer's
time divided by ours for the same input (above 1: we are faster): `from_str`
against `load_hf_json`, `from_file` against `from_hf`. Files whose pretokenizer
or model this build refuses are reported as refused. Run by hand, on one core:

    taskset -c 2 .venv/bin/python bench/bench_hf_json.py [--json-only | --ranks-only] [path ...]
"""
import json
import pathlib
import sys

from tokenizers import Tokenizer

from common import DATA, best_time
from quorvex_rs import BPETokenizer, load_hf_json

REPEAT = 5


def bench_json(path):
    text = path.read_bytes()
    mb = len(text) / 1e6
    label = f"{path.parent.name}/{path.name}"
    try:
        loaded = load_hf_json(text)
    except RuntimeError as error:
        reason = str(error).splitlines()[0]
        print(f"{label:32} {mb:6.1f} MB  refused: {reason}")
        return
    cls = type(loaded)
    del loaded
    t_ours, _ = best_time(lambda: load_hf_json(text), REPEAT)
    t_file, _ = best_time(lambda: cls.from_hf(path), REPEAT)
    t_json, _ = best_time(lambda: json.loads(text), REPEAT)
    decoded = text.decode("utf-8")
    t_hf, _ = best_time(lambda: Tokenizer.from_str(decoded), REPEAT)
    t_hf_file, _ = best_time(lambda: Tokenizer.from_file(str(path)), REPEAT)
    print(f"{label:32} {mb:6.1f} MB  {cls.__name__:22}"
          f" load_hf_json {t_ours * 1e3:7.1f} ms ({mb / t_ours:5.0f} MB/s)"
          f"  from_hf {t_file * 1e3:7.1f} ms"
          f"  json.loads {t_json * 1e3:7.1f} ms"
          f"  from_str {t_hf * 1e3:7.1f} ms {t_hf / t_ours:5.2f}x"
          f"  from_file {t_hf_file * 1e3:7.1f} ms {t_hf_file / t_file:5.2f}x")


def rank_file_encodings():
    """Rank file name -> (encoding name, pattern, special tokens) of the first encoding that reads it."""
    spec = json.loads((DATA / "tokenizers" / "encodings.json").read_text(encoding="utf-8"))["encodings"]
    out = {}
    for name, entry in spec.items():
        if entry.get("rank_file") and entry["rank_file"] not in out:
            out[entry["rank_file"]] = (name, entry["pat_str"], entry.get("special_tokens") or {})
    return out


def bench_ranks(path, encodings):
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    mb = path.stat().st_size / 1e6
    label = f"{path.parent.name}/{path.name}"
    if path.name not in encodings:
        print(f"{label:32} {mb:6.1f} MB  no encoding in encodings.json names it")
        return
    name, pattern, specials = encodings[path.name]

    def peer():
        ranks = load_tiktoken_bpe(str(path))
        return tiktoken.Encoding(name + "_bench", pat_str=pattern, mergeable_ranks=ranks, special_tokens=specials)

    try:
        BPETokenizer.from_tiktoken(str(path))
    except BaseException as error:  # a rank file this loader refuses (ranks with gaps: InternalPanic)
        if isinstance(error, (KeyboardInterrupt, SystemExit)):
            raise
        reason = str(error).splitlines()[0]
        print(f"{label:32} {mb:6.1f} MB  refused: {reason}")
        return
    t_ours, _ = best_time(lambda: BPETokenizer.from_tiktoken(str(path)), REPEAT)
    t_peer, _ = best_time(peer, REPEAT)
    print(f"{label:32} {mb:6.1f} MB  {'BPETokenizer':22}"
          f" from_tiktoken {t_ours * 1e3:7.1f} ms ({mb / t_ours:5.0f} MB/s)"
          f"  tiktoken {t_peer * 1e3:7.1f} ms {t_peer / t_ours:5.2f}x")


def main(argv):
    json_only = "--json-only" in argv
    ranks_only = "--ranks-only" in argv
    argv = [a for a in argv if a not in ("--json-only", "--ranks-only")]
    if argv:
        paths = [pathlib.Path(a) for a in argv]
    else:
        paths = []
        if not ranks_only:
            paths += sorted((DATA / "hf").glob("*/tokenizer.json"), key=lambda p: p.stat().st_size)
        if not json_only:
            paths += sorted((DATA / "tokenizers").glob("*.tiktoken"), key=lambda p: p.stat().st_size)
        if not paths:
            sys.exit(f"no tokenizer.json or rank files under {DATA} (set QUORVEX_DATA)")
    encodings = rank_file_encodings()
    for path in paths:
        if path.suffix == ".tiktoken":
            bench_ranks(path, encodings)
        else:
            bench_json(path)


if __name__ == "__main__":
    main(sys.argv[1:])
