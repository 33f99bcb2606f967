"""Loading a tokenizer.json: quorvex beside json.loads and HuggingFace `tokenizers`, in one run.

For every tokenizer.json under the shared data's hf/ (or the files given), times
the public loading paths, `load_hf_json(contents)` and the class's `from_hf(path)`
(which also reads the file), beside Python's `json.loads` of the same bytes (parsing
alone, no tokenizer built) and `tokenizers.Tokenizer.from_str`. The ratio columns
are the other side's time divided by `load_hf_json`'s (above 1: we are faster).
Files whose pretokenizer or model this build refuses are reported as refused.
Run by hand:

    .venv/bin/python bench/bench_hf_json.py [path ...]
"""
import json
import pathlib
import sys

from tokenizers import Tokenizer

from common import DATA, best_time
from quorvex_rs import load_hf_json

REPEAT = 5


def bench(path):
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
    t_ours, _ = best_time(lambda: load_hf_json(text), REPEAT)
    t_file, _ = best_time(lambda: cls.from_hf(path), REPEAT)
    t_json, _ = best_time(lambda: json.loads(text), REPEAT)
    decoded = text.decode("utf-8")
    t_hf, _ = best_time(lambda: Tokenizer.from_str(decoded), REPEAT)
    print(f"{label:32} {mb:6.1f} MB  {cls.__name__:22}"
          f" load_hf_json {t_ours * 1e3:7.1f} ms ({mb / t_ours:5.0f} MB/s)"
          f"  from_hf {t_file * 1e3:7.1f} ms"
          f"  json.loads {t_json * 1e3:7.1f} ms {t_json / t_ours:5.2f}x"
          f"  tokenizers {t_hf * 1e3:7.1f} ms {t_hf / t_ours:5.2f}x")


def main(argv):
    if argv:
        paths = [pathlib.Path(a) for a in argv]
    else:
        paths = sorted((DATA / "hf").glob("*/tokenizer.json"), key=lambda p: p.stat().st_size)
        if not paths:
            sys.exit(f"no tokenizer.json files under {DATA / 'hf'} (set QUORVEX_DATA)")
    for path in paths:
        bench(path)


if __name__ == "__main__":
    main(sys.argv[1:])
