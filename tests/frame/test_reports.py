import pytest


def location(text):
    head, _, loc = text.rpartition("\n\nLocation:\n")
    assert loc.startswith("    tests/testhooks/testhooks.cpp:")
    file_, line, column = loc.strip().split(":")
    assert line.isdigit() and column.isdigit()
    return head


@pytest.mark.parametrize(
    "message, causes, body",
    [
        ("Failed to read x", [], "Failed to read x"),
        ("Failed to parse x", ["missing field `model`"],
         "Failed to parse x\n\nCaused by:\n    missing field `model`"),
        ("top", ["first\nsecond line"], "top\n\nCaused by:\n    first\n    second line"),
        ("top", ["a", "b\nc", "d"],
         "top\n\nCaused by:\n   0: a\n   1: b\n      c\n   2: d"),
    ],
)
def test_report_rendering(hooks, message, causes, body):
    assert location(hooks.render_report(message, causes)) == body


def test_report_raises_runtime_error_with_full_text(hooks):
    with pytest.raises(RuntimeError) as info:
        hooks.raise_report("Unsupported model type: WordPiece (expected BPE)", [])
    assert len(info.value.args) == 1
    assert location(info.value.args[0]) == "Unsupported model type: WordPiece (expected BPE)"


def test_report_wrapping_a_python_exception(hooks):
    def fail():
        raise KeyError("k")

    # Without a cause, the wrapped exception itself is raised.
    with pytest.raises(KeyError):
        hooks.raise_foreign_report(fail)
    # With context, RuntimeError with the exception's text as the cause.
    with pytest.raises(RuntimeError) as info:
        hooks.raise_foreign_report(fail, "Failed to read path")
    assert location(info.value.args[0]) == "Failed to read path\n\nCaused by:\n    'k'"
