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


def folder(path, root=SRC):
    return path.relative_to(root).parts[0]


def sources(root=SRC):
    return sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp"))


def upward_includes(root=SRC):
    """Each quoted include of a folder at or above the including file's own floor (its own folder aside), and
    each of a folder that is no layer, as "file -> target"."""
    wrong = []
    for path in sources(root):
        own = folder(path, root)
        for kind, target in INCLUDE.findall(path.read_text()):
            if kind != '"':
                continue
            other = target.split("/")[0]
            if other not in LAYERS:
                wrong.append(f"{path.relative_to(root)} -> {target} (no layer)")
            elif other != own and LAYERS[other] >= LAYERS[own]:
                wrong.append(f"{path.relative_to(root)} -> {target}")
    return wrong


def python_includes(root=SRC):
    """Each include of Python, NumPy or the bindings outside lib.cpp and bindings/, as "file -> target"."""
    wrong = []
    for path in sources(root):
        if folder(path, root) in PYTHON_FACING:
            continue
        for kind, target in INCLUDE.findall(path.read_text()):
            if target in ("Python.h", "bindings/python.h") or target.startswith(("numpy/", "bindings/")):
                wrong.append(f"{path.relative_to(root)} -> {target}")
    return wrong


def test_every_source_folder_is_a_known_layer():
    assert sorted({folder(p) for p in sources()} - set(LAYERS)) == []


def test_includes_run_downwards():
    assert upward_includes() == []


def test_only_the_python_layer_sees_python():
    assert python_includes() == []


def write_tree(root, files):
    """Writes a planted tree of sources: {relative path: text}."""
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def test_the_checks_flag_planted_violations(tmp_path):
    # A tree of sources beside the real one: includes down, within a folder
    # and of the standard library pass; one up, one beside on the same floor
    # (input/ and pretokenize/), one of a folder that is no layer, and Python
    # or the bindings seen below the Python layer are each flagged.
    files = {
        "util/panic.h": '#include <cstdint>\n',
        "util/file.cpp": '#include "util/panic.h"\n',
        "pretokenize/fast/fast.h": '#include "util/panic.h"\n#include "pretokenize/unicode.h"\n',
        "batch/batch.cpp": '#include "bpe/bpe.h"\n#include "input/input.h"\n#include "util/pool.h"\n',
        "bindings/frame.cpp": '#include <Python.h>\n#include "bindings/python.h"\n#include "batch/batch.h"\n',
        "lib.cpp": '#include <Python.h>\n#include "bindings/frame.h"\n',
        "util/up.h": '#include "bpe/bpe.h"\n',
        "input/beside.cpp": '#  include "pretokenize/fast/fast.h"\n',
        "bpe/elsewhere.cpp": '#include "tools/helper.h"\n',
        "bpe/python.cpp": '#include <Python.h>\n',
        "batch/numpy.h": '#include <numpy/arrayobject.h>\n',
        "load_tokenizer/frame.cpp": '#include "bindings/frame.h"\n',
    }
    write_tree(tmp_path, files)
    assert upward_includes(tmp_path) == ["bpe/elsewhere.cpp -> tools/helper.h (no layer)",
                                         "input/beside.cpp -> pretokenize/fast/fast.h",
                                         "load_tokenizer/frame.cpp -> bindings/frame.h",
                                         "util/up.h -> bpe/bpe.h"]
    assert python_includes(tmp_path) == ["batch/numpy.h -> numpy/arrayobject.h", "bpe/python.cpp -> Python.h",
                                         "load_tokenizer/frame.cpp -> bindings/frame.h"]


POOL_CHOICE = re.compile(r"\bpool_usable\s*\(")


def pool_choices_outside_the_pool(root=SRC):
    """Each source line outside util/pool that asks pool_usable() itself, as "file:line". A call with a serial
    way takes its thread count from usable_thread_count(), the one place that knows a forked child may not
    use the pool."""
    wrong = []
    for path in sources(root):
        if path.relative_to(root).as_posix() in ("util/pool.h", "util/pool.cpp"):
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if POOL_CHOICE.search(line.split("//")[0]):
                wrong.append(f"{path.relative_to(root)}:{number}")
    return wrong


def test_the_choice_of_the_pool_is_made_in_one_place(tmp_path):
    assert pool_choices_outside_the_pool() == []
    files = {
        "util/pool.cpp": "bool pool_usable() noexcept { return true; }\n",
        "bpe_train/counts.cpp": "// pool_usable() in a comment is no call\nsize_t t = usable_thread_count();\n",
        "bindings/train.cpp": "const size_t threads = pool_usable() ? pool_thread_count() : 1;\n",
    }
    write_tree(tmp_path, files)
    assert pool_choices_outside_the_pool(tmp_path) == ["bindings/train.cpp:1"]
