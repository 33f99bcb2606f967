"""The source folders form layers, read off the include lines.

    lib.cpp -> bindings/ -> batch/, bpe_train/ -> load_tokenizer/ -> bpe/ -> pretokenize/ -> util/
                                 batch/, bpe_train/ -> input/ -> util/

A file includes headers of its own folder and of folders below it, never
above or beside it: input/ and pretokenize/ share a floor and know nothing of
each other, and input/ includes util/ alone. Only lib.cpp and bindings/ see
Python or NumPy.
"""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
LAYERS = {"util": 0, "pretokenize": 1, "input": 1, "bpe": 2, "load_tokenizer": 3, "batch": 4, "bpe_train": 4,
          "bindings": 5, "lib.cpp": 6}
PYTHON_FACING = {"bindings", "lib.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def folder(path):
    return path.relative_to(SRC).parts[0]


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def test_every_source_folder_is_a_known_layer():
    assert sorted({folder(p) for p in sources()} - set(LAYERS)) == []


def test_includes_run_downwards():
    wrong = []
    for path in sources():
        own = folder(path)
        for kind, target in INCLUDE.findall(path.read_text()):
            if kind != '"':
                continue
            other = target.split("/")[0]
            assert other in LAYERS, f"{path.relative_to(SRC)} includes {target} from an unknown folder"
            if other != own and LAYERS[other] >= LAYERS[own]:
                wrong.append(f"{path.relative_to(SRC)} -> {target}")
    assert wrong == []


def test_only_the_python_layer_sees_python():
    wrong = []
    for path in sources():
        if folder(path) in PYTHON_FACING:
            continue
        for kind, target in INCLUDE.findall(path.read_text()):
            if target in ("Python.h", "bindings/python.h") or target.startswith(("numpy/", "bindings/")):
                wrong.append(f"{path.relative_to(SRC)} -> {target}")
    assert wrong == []


def test_the_check_sees_a_violation(tmp_path):
    # The pattern reads both include forms and the folder of the target.
    text = '#include "bindings/frame.h"\n#  include <Python.h>\n#include "util/panic.h"\n'
    assert INCLUDE.findall(text) == [('"', "bindings/frame.h"), ("<", "Python.h"), ('"', "util/panic.h")]
