import importlib
import shutil
import subprocess
import sys

import pytest

import quorvex_rs


# The complete start-up order; every name the module has stands in __all__ in
# this order.
START_UP_ORDER = [
    "SpecialTokenFound", "train_bpe", "FileSource", "TextFileSource", "JsonlFileSource", "PretokenizerIter",
    "_SubstringMatcher", "_WrapTruncate", "PadTruncate", "BPETokenizer", "SentencePieceTokenizer",
    "pretokenizer", "pretokenized_counts", "load_hf_json",
]
BUILT = {"SpecialTokenFound", "train_bpe", "FileSource", "TextFileSource", "JsonlFileSource",
         "PretokenizerIter", "_SubstringMatcher", "_WrapTruncate", "PadTruncate", "BPETokenizer",
         "SentencePieceTokenizer", "pretokenizer", "pretokenized_counts", "load_hf_json"}


def test_module_names_and_doc():
    assert quorvex_rs.__all__ == [name for name in START_UP_ORDER if hasattr(quorvex_rs, name)]
    assert BUILT <= set(quorvex_rs.__all__)
    assert quorvex_rs.__doc__.startswith("Byte-pair encoding tokenizers with a C++ core.\n")


def test_special_token_found():
    exc = quorvex_rs.SpecialTokenFound
    assert exc.__module__ == "quorvex_rs"
    assert exc.__name__ == "SpecialTokenFound"
    assert exc.__mro__ == (exc, Exception, BaseException, object)
    assert exc.__doc__ == (
        "A forbidden pattern was found while encoding; args[0] holds the sorted indices of every "
        "matched pattern, for the caller to raise its own error."
    )


def test_reimport_keeps_process_wide_objects():
    before = quorvex_rs.SpecialTokenFound
    saved = sys.modules.pop("quorvex_rs")
    try:
        fresh = importlib.import_module("quorvex_rs")
        assert fresh is not saved
        assert fresh.SpecialTokenFound is before
        assert fresh.__all__ == saved.__all__
        for name in saved.__all__:
            if isinstance(getattr(saved, name), type):
                assert getattr(fresh, name) is getattr(saved, name)
    finally:
        sys.modules["quorvex_rs"] = saved


def test_concurrent_first_imports_do_not_deadlock():
    # Several threads import a fresh copy of the module at once; the one-time
    # guards release the interpreter lock while they wait.
    code = (
        "import threading, importlib, sys\n"
        "results = []\n"
        "def run():\n"
        "    results.append(importlib.import_module('quorvex_rs').SpecialTokenFound)\n"
        "threads = [threading.Thread(target=run) for _ in range(8)]\n"
        "[t.start() for t in threads]; [t.join(30) for t in threads]\n"
        "assert len(results) == 8 and len(set(map(id, results))) == 1, results\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_init_function_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", quorvex_rs.__file__], check=True, capture_output=True, text=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_quorvex_rs"]


def test_module_uses_the_stable_abi():
    assert quorvex_rs.__file__.endswith(".abi3.so")
