"""The tokenizer.json records: real files against Python's `json`, and the exact
error texts, positions and excerpts of malformed texts."""
import json
import re
import unicodedata

import pytest

HF_NAMES = ["claude", "deepseek_v3", "gemma3", "gpt2", "gpt35turbo", "gpt4o", "llama2", "llama3", "mistral_nemo",
            "qwen3", "yi"]

NESTING = "Encountered nesting of JSON maps and arrays more than 128 layers deep"


# ---- references -----------------------------------------------------------------------

def located(message, text, offset):
    """The reader error's text for a fault at byte `offset` of `text`."""
    line = text.count(b"\n", 0, offset) + 1
    column = offset - (text.rfind(b"\n", 0, offset) + 1) + 1
    start = 0 if offset < 8 else offset - 8
    if offset > 8:
        while start > 0 and offset - start < 17 and text[start] & 0xC0 == 0x80:
            start -= 1
    end = min(offset + 8, len(text))
    while end < len(text) and end - offset < 17 and text[end - 1] & 0xC0 == 0x80:
        end += 1
    window = text[start:end].decode("utf-8", "replace")
    marker = "." * (offset - start) + "^" + "." * max(0, end - offset - 1)
    return f"{message} at line {line} column {column}\n\n\t{window}\n\t{marker}\n"


NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def quoted(text, grapheme_extend):
    """A text shown quoted and escaped, from Python's own Unicode data (and
    `grapheme_extend`, a compiled \\p{Grapheme_Extend}: `unicodedata` lacks it)."""
    out = ['"']
    for ch in text:
        simple = {"\\": "\\\\", '"': '\\"', "\0": "\\0", "\t": "\\t", "\r": "\\r", "\n": "\\n"}
        category = unicodedata.category(ch)
        if ch in simple:
            out.append(simple[ch])
        elif grapheme_extend.match(ch) or category in NOT_PRINTABLE or (category == "Zs" and ch != " "):
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return "".join(out) + '"'


def expected_pattern(value):
    if value is None:
        return None
    return {"Regex": value.get("Regex"), "String": value.get("String")}


def expected_pre_tokenizer(value):
    return {
        "type": value["type"],
        "pretokenizers": [expected_pre_tokenizer(m) for m in value.get("pretokenizers", [])],
        "pattern": expected_pattern(value.get("pattern")),
        **{k: value.get(k) for k in ("replacement", "prepend_scheme", "add_prefix_space", "split", "behavior",
                                     "invert", "use_regex")},
    }


def expected_normalizer(value):
    return {
        "type": value["type"],
        "normalizers": [expected_normalizer(m) for m in value.get("normalizers", [])],
        "pattern": expected_pattern(value.get("pattern")),
        **{k: value.get(k) for k in ("prepend", "content", "strip_left", "strip_right", "precompiled_charsmap")},
    }


def expected_merge(entry):
    if isinstance(entry, str):
        left, right = entry.split(" ", 1)
        return (left, right)
    return tuple(entry)


def expected_records(text):
    """The records as Python's json module reads the same text."""
    doc = json.loads(text)
    model = doc["model"]
    return {
        "model": {
            "type": model.get("type", "BPE"),
            "vocab": list(model["vocab"].items()),
            "merges": [expected_merge(m) for m in model["merges"]],
            "byte_fallback": model.get("byte_fallback", False),
            "ignore_merges": model.get("ignore_merges", False),
        },
        "added_tokens": [
            {"id": t["id"], "content": t["content"],
             **{k: t.get(k, False) for k in ("special", "lstrip", "rstrip", "normalized")}}
            for t in doc.get("added_tokens", [])
        ],
        "pre_tokenizer": None if doc.get("pre_tokenizer") is None else expected_pre_tokenizer(doc["pre_tokenizer"]),
        "normalizer": None if doc.get("normalizer") is None else expected_normalizer(doc["normalizer"]),
    }


def split_regexes(record, out):
    if record["type"] == "Split" and record["pattern"] and record["pattern"]["Regex"] is not None:
        out.append(record["pattern"]["Regex"])
    for member in record["pretokenizers"]:
        split_regexes(member, out)
    return out


# ---- real files -------------------------------------------------------------------------

@pytest.mark.parametrize("name", HF_NAMES)
def test_real_file_reads_as_python_json_reads_it(hooks, data, name):
    text = data("hf", name, "tokenizer.json").read_bytes()
    ours = hooks.hf_json_records(text)
    expected = expected_records(text)
    # Field by field first, for a readable failure on these large values.
    assert ours["model"]["type"] == expected["model"]["type"]
    assert ours["model"]["byte_fallback"] == expected["model"]["byte_fallback"]
    assert ours["model"]["ignore_merges"] == expected["model"]["ignore_merges"]
    assert len(ours["model"]["vocab"]) == len(expected["model"]["vocab"])
    assert ours["model"]["vocab"] == expected["model"]["vocab"]
    assert len(ours["model"]["merges"]) == len(expected["model"]["merges"])
    assert ours["model"]["merges"] == expected["model"]["merges"]
    assert ours["added_tokens"] == expected["added_tokens"]
    assert ours["pre_tokenizer"] == expected["pre_tokenizer"]
    assert ours["normalizer"] == expected["normalizer"]
    assert ours == expected


@pytest.mark.parametrize("name", HF_NAMES)
def test_real_file_matches_the_data_inventory(hooks, data, name):
    """Counts, switches and Split regexes of each file, as the data's inventory lists them."""
    entry = json.loads(data("hf", "inventory.json").read_text())[name]
    ours = hooks.hf_json_records(data("hf", name, "tokenizer.json").read_bytes())
    assert ours["model"]["type"] == entry["model_type"]
    assert len(ours["model"]["vocab"]) == entry["vocab_size"]
    assert len(ours["model"]["merges"]) == entry["merges"]
    assert ours["model"]["byte_fallback"] == bool(entry["byte_fallback"])
    assert ours["model"]["ignore_merges"] == bool(entry["ignore_merges"])
    assert len(ours["added_tokens"]) == entry["added_tokens"]
    regexes = [p["pattern"] for p in entry["split_patterns"] if p["pattern_kind"] == "Regex"]
    assert ([] if ours["pre_tokenizer"] is None else split_regexes(ours["pre_tokenizer"], [])) == regexes
    assert (ours["pre_tokenizer"] or {}).get("type") == entry["pre_tokenizer_type"]


def test_read_tokenizer_json_from_a_path(hooks, data):
    path = data("hf", "gpt2", "tokenizer.json")
    assert hooks.hf_read_tokenizer_json(str(path)) == expected_records(path.read_bytes())


def test_read_tokenizer_json_missing_file(hooks, tmp_path):
    missing = tmp_path / "absent.json"
    with pytest.raises(RuntimeError) as info:
        hooks.hf_read_tokenizer_json(str(missing))
    text = info.value.args[0]
    assert re.fullmatch(
        rf"Failed to read {re.escape(str(missing))}\n\nCaused by:\n    No such file or directory \(os error 2\)"
        r"\n\nLocation:\n    src/load_tokenizer/hf_records\.cpp:\d+:\d+", text), text


def test_read_tokenizer_json_parse_failure_wraps_the_reader_error(hooks, tmp_path):
    path = tmp_path / "bad.json"
    path.write_bytes(b'{"model": 5}')
    with pytest.raises(RuntimeError) as info:
        hooks.hf_read_tokenizer_json(str(path))
    text = info.value.args[0]
    inner = located("invalid type: integer `5`, expected struct Model", b'{"model": 5}', 10)
    # The report's renderer indents every line of a cause after a newline.
    indented = "    " + ("Failed to parse tokenizer JSON: " + inner).replace("\n", "\n    ")
    assert re.fullmatch(
        rf"Failed to parse {re.escape(str(path))}\n\nCaused by:\n{re.escape(indented)}"
        r"\n\nLocation:\n    src/load_tokenizer/hf_records\.cpp:\d+:\d+", text), text


def test_report_of_load_hf_json_has_no_cause(hooks):
    report = hooks.hf_json_report(b"{")
    assert re.fullmatch(
        re.escape("Failed to parse tokenizer JSON: EOF while parsing at line 1 column 1\n\n\t{\n\t^\n") +
        r"\n\nLocation:\n    src/load_tokenizer/hf_records\.cpp:\d+:\d+", report), report
    assert hooks.hf_json_report(MINIMAL) is None


# ---- malformed texts -----------------------------------------------------------------------

MINIMAL = b'{"model": {"vocab": {}, "merges": []}}'


def doc(model=b'{"vocab": {}, "merges": []}', extra=b""):
    """A document with the given model value and further members before it."""
    return b"{" + extra + b'"model": ' + model + b"}"


def at(needle, delta=0, occurrence=0):
    """The offset of the `occurrence`-th `needle` in the text, plus `delta`."""
    def find(text):
        i = -1
        for _ in range(occurrence + 1):
            i = text.index(needle, i + 1)
        return i + delta
    return find


def last(text):
    return len(text) - 1


def after(needle):
    """The first non-blank byte after the end of `needle`."""
    def find(text):
        i = text.index(needle) + len(needle)
        while text[i:i + 1] in (b" ", b"\n", b"\t", b"\r"):
            i += 1
        return i
    return find


# (case id, text, message, where the error stands: a function of the text, or None without a position)
MALFORMED = [
    # input as a whole
    ("empty", b"", "EOF while parsing", lambda t: 0),
    ("only_whitespace", b"  \n ", "EOF while parsing", last),
    ("truncated_in_map", b'{"model": {"vocab": {"a": 1', "EOF while parsing", last),
    ("truncated_in_key", b'{"model": {"vo', "EOF while parsing", last),
    ("truncated_after_value", MINIMAL[:-1], "EOF while parsing", last),
    ("truncated_literal", doc(extra=b'"pre_tokenizer": nu'),
     "Invalid literal (`true`, `false`, or a `null`) while parsing", at(b'nu"', 3)),
    ("truncated_literal_at_end", b'{"pre_tokenizer": nu', "EOF while parsing", last),
    ("trailing_text", MINIMAL + b" x", "JSON has non-whitespace trailing characters after the value", at(b"x")),
    ("trailing_second_object", MINIMAL + b"\n{}", "JSON has non-whitespace trailing characters after the value",
     at(b"\n{", 1)),
    ("document_string", b'"abc"', 'invalid type: string "abc", expected struct TokenizerJson', last),
    ("document_null", b"null", "invalid type: null, expected struct TokenizerJson", last),
    ("document_number", b" 12 ", "invalid type: integer `12`, expected struct TokenizerJson", at(b"2")),
    ("document_true", b"true", "invalid type: boolean `true`, expected struct TokenizerJson", last),
    ("document_garbage", b"  x", "Invalid JSON value", at(b"x")),
    # UTF-8
    ("bad_utf8_in_string_value", doc(b'{"type": "a\xffb", "vocab": {}, "merges": []}'),
     "Invalid UTF-8 characters in json", at(b"\xff")),
    ("bad_utf8_in_key", b'{"mo\xe2\x82del": 1}', "Invalid UTF-8 characters in json", at(b"\xe2")),
    ("bad_utf8_in_vocab_key", doc(b'{"vocab": {"\xc0\xaf": 1}, "merges": []}'), "Invalid UTF-8 characters in json",
     at(b"\xc0")),
    ("bad_utf8_outside_strings", b'{"model"\xff: 1}', "Expected this character to be a ':' while parsing",
     at(b"\xff")),
    ("bad_utf8_as_value", b'{"model": \xff}', "Invalid JSON value", at(b"\xff")),
    ("bad_utf8_skipped_then_string_read", doc(extra=b'"x": ["\xff"], '), "Invalid UTF-8 characters in json",
     at(b"\xff")),
    ("bad_utf8_skipped_reported_at_end", MINIMAL[:-1] + b', "x": "\xf0\x28"}', "Invalid UTF-8 characters in json",
     at(b"\xf0")),
    ("bad_utf8_skipped_trailing_text_first", MINIMAL[:-1] + b', "x": "\xff"} !',
     "JSON has non-whitespace trailing characters after the value", at(b"!")),
    ("bad_utf8_skipped_syntax_fault_first", MINIMAL[:-1] + b', "x": "\xff" ]',
     "Expected this character to be either a ',' or a '}' while parsing", at(b"]", 0, 1)),
    ("bad_utf8_skipped_missing_field_first", b'{"x": "\xff"}', "missing field `model`", last),
    ("bad_utf8_truncated_sequence_skipped", MINIMAL[:-1] + b', "x": "\xe2\x96"}', "Invalid UTF-8 characters in json",
     at(b"\xe2")),
    ("bad_utf8_before_number_value", b'{"x": "\xff", "model": 5}', "Invalid UTF-8 characters in json", at(b"\xff")),
    # object syntax
    ("missing_colon", b'{"model" {}}', "Expected this character to be a ':' while parsing", at(b"{", 0, 1)),
    ("missing_comma", doc(extra=b'"x": 1 "y": 2, '),
     "Expected this character to be either a ',' or a '}' while parsing", at(b'"y"')),
    ("comma_first", b"{,}", "Expected this character to be '\"' or '}'", at(b",")),
    ("key_not_a_string", b"{model: 1}", "Expected this character to be '\"' or '}'", at(b"m")),
    ("trailing_comma_object", MINIMAL[:-1] + b", }", "JSON has a comma after the last value in an array or object",
     last),
    ("trailing_comma_list", doc(b'{"vocab": {}, "merges": ["a b",]}'),
     "JSON has a comma after the last value in an array or object", at(b"]")),
    ("list_missing_comma", doc(b'{"vocab": {}, "merges": ["a b" "c d"]}'),
     "Expected this character to be either a ',' or a ']' while parsing", at(b'"c')),
    # strings
    ("invalid_escape", doc(b'{"type": "a\\qb", "vocab": {}, "merges": []}'), "Invalid escape chars", at(b"q")),
    ("invalid_unicode_escape", doc(b'{"type": "\\u12G4", "vocab": {}, "merges": []}'), "Invalid unicode code point",
     at(b"G")),
    ("lone_low_surrogate", doc(b'{"type": "\\udc00", "vocab": {}, "merges": []}'),
     "Invalid surrogate Unicode code point", at(b"dc00", 3)),
    ("high_surrogate_without_low", doc(b'{"type": "\\ud800x", "vocab": {}, "merges": []}'),
     "Invalid surrogate Unicode code point", at(b"d800", 3)),
    ("control_character", doc(b'{"type": "a\tb", "vocab": {}, "merges": []}'),
     "Control character found while parsing a string", at(b"\t")),
    ("skipped_invalid_escape", doc(extra=b'"x": "\\x", '), "Invalid escape chars", at(b"x", 0, 1)),
    ("skipped_control_character", doc(extra=b'"x": "\n", '), "Control character found while parsing a string",
     at(b"\n")),
    # literals and numbers
    ("misspelt_true", doc(b'{"vocab": {}, "merges": [], "byte_fallback": ture}'),
     "Invalid literal (`true`, `false`, or a `null`) while parsing", at(b"ture", 3)),
    ("misspelt_null_optional_record", doc(extra=b'"normalizer": nill, '),
     "Invalid literal (`true`, `false`, or a `null`) while parsing", at(b"nill", 3)),
    ("invalid_number_minus", doc(b'{"vocab": {"a": -x}, "merges": []}'), "Invalid number", at(b"x")),
    ("invalid_number_leading_zero", doc(b'{"vocab": {"a": 01}, "merges": []}'), "Invalid number", at(b"1}")),
    ("invalid_number_fraction", doc(b'{"vocab": {"a": 1.}, "merges": []}'), "Invalid number", at(b"}")),
    ("invalid_number_exponent", doc(b'{"vocab": {"a": 1e+}, "merges": []}'), "Invalid number", at(b"}")),
    ("id_too_large", doc(b'{"vocab": {"a": 4294967296}, "merges": []}'),
     "invalid value: integer `4294967296`, expected u32", at(b"6}")),
    ("id_negative", doc(b'{"vocab": {"a": -1}, "merges": []}'), "invalid value: integer `-1`, expected u32",
     at(b"1}")),
    ("id_float", doc(b'{"vocab": {"a": 1.0}, "merges": []}'), "invalid type: floating point `1.0`, expected u32",
     at(b"0}")),
    ("id_exponent", doc(b'{"vocab": {"a": 1e3}, "merges": []}'), "invalid type: floating point `1000.0`, expected u32",
     at(b"3}")),
    ("id_not_finite", doc(b'{"vocab": {"a": 1e400}, "merges": []}'),
     "Float number must be finite, not be Infinity or NaN", at(b"0}")),
    ("id_huge_integer", doc(b'{"vocab": {"a": 99999999999999999999}, "merges": []}'),
     "invalid type: floating point `100000000000000000000.0`, expected u32", at(b"9}")),
    ("id_string", doc(b'{"vocab": {"a": "1"}, "merges": []}'), 'invalid type: string "1", expected u32',
     at(b'"}', 0)),
    ("id_null", doc(b'{"vocab": {"a": null}, "merges": []}'), "invalid type: null, expected u32", at(b"l}")),
    ("added_token_id_too_large", b'{"added_tokens": [{"id": 4294967296, "content": "x"}]}',
     "invalid value: integer `4294967296`, expected u32", at(b"6,")),
    ("added_token_id_written_5_0", b'{"added_tokens": [{"id": 5.0, "content": "x"}]}',
     "invalid type: floating point `5.0`, expected u32", at(b"0,")),
    # duplicate and missing keys
    ("duplicate_model", MINIMAL[:-1] + b', "model": {"vocab": {}, "merges": []}}', "duplicate field `model`",
     at(b":", 0, 3)),
    ("duplicate_id_at_colon", b'{"added_tokens": [{"id": 1, "id"  : 2, "content": ""}]}', "duplicate field `id`",
     at(b"  :", 2)),
    ("duplicate_id_without_colon", b'{"added_tokens": [{"id": 1, "id"', "duplicate field `id`", last),
    ("duplicate_after_null", b'{"pre_tokenizer": null, "pre_tokenizer": {"type": "ByteLevel"}}',
     "duplicate field `pre_tokenizer`", at(b":", 0, 1)),
    ("duplicate_type_second_key_only", doc(b'{"type": "BPE", "type"}'), "duplicate field `type`", at(b"}")),
    ("duplicate_split_after_null", b'{"pre_tokenizer": {"type": "Metaspace", "split": null, "split": true}}',
     "duplicate field `split`", at(b":", 0, 3)),
    ("duplicate_regex_after_null",
     b'{"pre_tokenizer": {"type": "Split", "pattern": {"Regex": null, "Regex": "x"}}}',
     "duplicate field `Regex`", at(b":", 0, 4)),
    ("duplicate_special", b'{"added_tokens": [{"id": 1, "content": "a", "special": true, "special": true}]}',
     "duplicate field `special`", at(b":", 0, 4)),
    ("duplicate_invert_after_null", b'{"pre_tokenizer": {"type": "Split", "invert": null, "invert": true}}',
     "duplicate field `invert`", at(b":", 0, 3)),
    ("duplicate_use_regex", b'{"pre_tokenizer": {"use_regex": true, "type": "ByteLevel", "use_regex"',
     "duplicate field `use_regex`", last),
    ("duplicate_strip_left", b'{"normalizer": {"type": "Strip", "strip_left": null, "strip_left": false}}',
     "duplicate field `strip_left`", at(b":", 0, 3)),
    ("missing_model", b"{}", "missing field `model`", at(b"}")),
    ("model_key_in_capitals", b'{"Model": {"vocab": {}, "merges": []}}', "missing field `model`", last),
    ("missing_vocab_and_merges", doc(b"{}"), "missing field `vocab`", at(b"}")),
    ("missing_merges", doc(b'{"vocab": {}}'), "missing field `merges`", at(b"}", 0, 1)),
    ("missing_id", b'{"added_tokens": [{"content": "x"}]}', "missing field `id`", at(b"}")),
    ("missing_content", b'{"added_tokens": [{"id": 3, "Content": "x"}]}', "missing field `content`", at(b"}")),
    ("missing_pre_tokenizer_type", b'{"pre_tokenizer": {"Type": "ByteLevel"}}', "missing field `type`", at(b"}")),
    ("missing_normalizer_type", b'{"normalizer": {}}', "missing field `type`", at(b"}")),
    # wrong types
    ("model_null", b'{"model": null}', "invalid type: null, expected struct Model", at(b"l}")),
    ("model_string", b'{"model": "BPE"}', 'invalid type: string "BPE", expected struct Model', at(b'"}')),
    ("type_null", doc(b'{"type": null, "vocab": {}, "merges": []}'), "invalid type: null, expected a string",
     at(b"l,")),
    ("type_number", doc(b'{"type": 5, "vocab": {}, "merges": []}'), "invalid type: integer `5`, expected a string",
     at(b"5")),
    ("vocab_list", doc(b'{"vocab": [1, [2]], "merges": []}'), "invalid type: sequence, expected a map",
     at(b"]]", 1)),
    ("merges_map", doc(b'{"vocab": {}, "merges": {"a": "b"}}'), "invalid type: map, expected a sequence",
     at(b"}}")),
    ("byte_fallback_null", doc(b'{"vocab": {}, "merges": [], "byte_fallback": null}'),
     "invalid type: null, expected a boolean", at(b"l}")),
    ("ignore_merges_string", doc(b'{"vocab": {}, "merges": [], "ignore_merges": "true"}'),
     'invalid type: string "true", expected a boolean', at(b'"}')),
    ("added_tokens_null", b'{"added_tokens": null}', "invalid type: null, expected a sequence", at(b"l}")),
    ("added_token_string", b'{"added_tokens": ["x"]}', 'invalid type: string "x", expected struct AddedToken',
     at(b'"]')),
    ("added_token_lstrip_null", b'{"added_tokens": [{"id": 1, "content": "", "lstrip": null}]}',
     "invalid type: null, expected a boolean", at(b"l}")),
    ("added_token_content_null", b'{"added_tokens": [{"id": 1, "content": null}]}',
     "invalid type: null, expected a string", at(b"l}")),
    ("pre_tokenizer_true", b'{"pre_tokenizer": true}', "invalid type: boolean `true`, expected struct PreTokenizerJson",
     at(b"e}")),
    ("pretokenizers_null", b'{"pre_tokenizer": {"type": "Sequence", "pretokenizers": null}}',
     "invalid type: null, expected a sequence", at(b"l}")),
    ("pretokenizers_holding_null", b'{"pre_tokenizer": {"type": "Sequence", "pretokenizers": [null]}}',
     "invalid type: null, expected struct PreTokenizerJson", at(b"l]")),
    ("add_prefix_space_string", b'{"pre_tokenizer": {"type": "Metaspace", "add_prefix_space": "true"}}',
     'invalid type: string "true", expected a boolean', at(b'"}')),
    ("use_regex_string", b'{"pre_tokenizer": {"type": "ByteLevel", "use_regex": "false"}}',
     'invalid type: string "false", expected a boolean', at(b'"}')),
    ("invert_number", b'{"pre_tokenizer": {"type": "Split", "invert": 0}}',
     "invalid type: integer `0`, expected a boolean", at(b"0")),
    ("pattern_bare_string", b'{"pre_tokenizer": {"type": "Split", "pattern": "abc"}}',
     'invalid type: string "abc", expected struct PatternJson', at(b'"}')),
    ("pattern_field_number", b'{"normalizer": {"type": "Replace", "pattern": {"String": 5}}}',
     "invalid type: integer `5`, expected a string", at(b"5")),
    ("normalizer_type_null", b'{"normalizer": {"type": null}}', "invalid type: null, expected a string", at(b"l}")),
    ("normalizers_null", b'{"normalizer": {"type": "Sequence", "normalizers": null}}',
     "invalid type: null, expected a sequence", at(b"l}")),
    ("normalizer_number", b'{"normalizer": 7}', "invalid type: integer `7`, expected struct NormalizerJson", at(b"7")),
    # merges
    ("merge_text_without_space", doc(b'{"vocab": {}, "merges": ["a b", "ab"]}'), 'invalid merge entry: "ab"',
     after(b'"ab"]')),
    ("merge_text_without_space_before_other_key", doc(b'{"vocab": {}, "merges": ["ab"] , "byte_fallback": 1}'),
     'invalid merge entry: "ab"', at(b" , ", 1)),
    ("merge_text_with_tab", doc(b'{"vocab": {}, "merges": ["a\\tb"]}'), 'invalid merge entry: "a\\tb"',
     after(b'"]')),
    ("merge_empty_text", doc(b'{"vocab": {}, "merges": [""]}'), 'invalid merge entry: ""', after(b'""]')),
    ("merge_one_string_array", doc(b'{"vocab": {}, "merges": [["a"]]}'),
     "data did not match any variant of untagged enum Merge", at(b"]]", 1)),
    ("merge_three_string_array", doc(b'{"vocab": {}, "merges": [["a", "b", "c"] ]}'),
     "data did not match any variant of untagged enum Merge", at(b"] ]", 2)),
    ("merge_two_numbers", doc(b'{"vocab": {}, "merges": [[1, 2],\n ["a", "b"]]}'),
     "data did not match any variant of untagged enum Merge", at(b",\n")),
    ("merge_null", doc(b'{"vocab": {}, "merges": [null]}'), "data did not match any variant of untagged enum Merge",
     at(b"]")),
    ("merge_object", doc(b'{"vocab": {}, "merges": [{"a": "b"}]}'),
     "data did not match any variant of untagged enum Merge", at(b"]")),
    ("merge_text_then_number", doc(b'{"vocab": {}, "merges": ["ab", 5]}'),
     "data did not match any variant of untagged enum Merge", at(b"]")),
    ("merge_malformed_entry", doc(b'{"vocab": {}, "merges": [["a" "b"]]}'),
     "Expected this character to be either a ',' or a ']' while parsing", at(b'"b')),
    ("merge_entry_not_finite", doc(b'{"vocab": {}, "merges": [[1e999, "b"]]}'),
     "Float number must be finite, not be Infinity or NaN", at(b"9,")),
    ("merge_entry_bad_utf8", doc(b'{"vocab": {}, "merges": [[{"\xff": 1}, "b"]]}'),
     "Invalid UTF-8 characters in json", at(b"\xff")),
    # array forms
    ("tokenizer_json_empty_array", b"[]", "invalid length 0, expected struct TokenizerJson with 4 elements", at(b"]")),
    ("tokenizer_json_five_elements", b'[{"vocab": {}, "merges": []}, [], null, null, 1]',
     "Expected this character to be either a ',' or a ']' while parsing", at(b", 1")),
    ("model_empty_array", doc(b"[]"), "invalid length 1, expected struct Model with 5 elements", at(b"]")),
    ("model_type_only", doc(b'["BPE"]'), "invalid length 1, expected struct Model with 5 elements", at(b"]")),
    ("model_two_elements", doc(b'["BPE", {}]'), "invalid length 2, expected struct Model with 5 elements", at(b"]")),
    ("model_six_elements", doc(b'["BPE", {}, [], false, false, true]'),
     "Expected this character to be either a ',' or a ']' while parsing", at(b", true")),
    ("model_array_null_type", doc(b'[null, {}, []]'), "invalid type: null, expected a string", at(b"l,")),
    ("added_token_empty_array", b'{"added_tokens": [[]]}',
     "invalid length 0, expected struct AddedToken with 6 elements", at(b"]")),
    ("added_token_id_only", b'{"added_tokens": [[5]]}', "invalid length 1, expected struct AddedToken with 6 elements",
     at(b"]")),
    ("added_token_seven_elements", b'{"added_tokens": [[5, "x", true, true, true, true, true]]}',
     "Expected this character to be either a ',' or a ']' while parsing", at(b", true]")),
    ("added_token_flag_null_in_array", b'{"added_tokens": [[5, "x", null]]}', "invalid type: null, expected a boolean",
     at(b"l]")),
    ("pre_tokenizer_empty_array", b'{"pre_tokenizer": []}',
     "invalid length 0, expected struct PreTokenizerJson with 8 elements", at(b"]")),
    ("pre_tokenizer_nine_elements", b'{"pre_tokenizer": ["Split", [], null, null, null, null, null, null, null]}',
     "Expected this character to be either a ',' or a ']' while parsing", at(b", null]")),
    ("normalizer_empty_array", b'{"normalizer": []}',
     "invalid length 0, expected struct NormalizerJson with 8 elements", at(b"]")),
    ("normalizer_nine_elements", b'{"normalizer": ["NFC", [], null, null, null, null, null, null, null]}',
     "Expected this character to be either a ',' or a ']' while parsing", at(b", null]")),
    ("pattern_three_elements", b'{"normalizer": {"type": "Replace", "pattern": ["a", "b", "c"]}}',
     "Expected this character to be either a ',' or a ']' while parsing", at(b', "c')),
    # quoted text in messages
    ("quoted_combining_mark", doc(b'{"vocab": {}, "merges": [], "byte_fallback": "a\\u0301"}'),
     'invalid type: string "a\\u{301}", expected a boolean', at(b'"}')),
    ("quoted_tab_and_apostrophe", doc(b'{"vocab": {}, "merges": [], "byte_fallback": "it\'s\\t"}'),
     'invalid type: string "it\'s\\t", expected a boolean', at(b'"}')),
    ("quoted_zero_width_space", doc(b'{"vocab": {}, "merges": ["\xe2\x80\x8b"]}'),
     'invalid merge entry: "\\u{200b}"', after(b'"]')),
    ("quoted_escapes_resolved", doc(b'{"vocab": {}, "merges": ["\\"q\\\\\\u0000\\r\\n"]}'),
     'invalid merge entry: "\\"q\\\\\\0\\r\\n"', after(b'"]')),
]


@pytest.mark.parametrize("case_id,text,message,where", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_text(hooks, case_id, text, message, where):
    expected = message if where is None else located(message, text, where(text))
    assert hooks.hf_json_error(text) == expected


def test_error_excerpt_widens_over_characters(hooks):
    # The window's end falls inside U+2581 (E2 96 81) and moves on while its last
    # byte continues a character, which here takes the next character too.
    text = b'{"a" x12345\xe2\x96\x81b'
    assert hooks.hf_json_error(text) == ("Expected this character to be a ':' while parsing at line 1 column 6"
                                         "\n\n\t{\"a\" x12345\u2581b\n\t.....^.........\n")
    # Ending on the lead byte it does not move, and the cut character shows as U+FFFD.
    text = b'{"a" x123456\xe2\x96\x81b'
    assert hooks.hf_json_error(text) == ("Expected this character to be a ':' while parsing at line 1 column 6"
                                         "\n\n\t{\"a\" x123456\ufffd\n\t.....^.......\n")
    # A window over invalid bytes shows U+FFFD for each maximal invalid part.
    text = b'{"x": "\xff\xfe", "mo' + b"del\": 1"
    assert hooks.hf_json_error(text) == located("Invalid UTF-8 characters in json", text, 7)


def test_error_positions_on_later_lines(hooks):
    text = b'{\n  "model": {\n    "vocab": {},\n    "merges": ["ab"]\n  }\n}\n'
    closing = text.index(b"\n  }") + 3
    assert hooks.hf_json_error_position(text) == ('invalid merge entry: "ab"', 5, 3, closing)
    assert hooks.hf_json_error(text) == located('invalid merge entry: "ab"', text, closing)


def test_every_reader_error_has_a_position(hooks):
    # Only the 4-GB refusal has none (tested in C++ over a sparse file).
    for case_id, text, message, where in MALFORMED:
        position = hooks.hf_json_error_position(text)
        assert position is not None and position[1] is not None, case_id


# ---- texts that read ------------------------------------------------------------------------

def records(hooks, text):
    return hooks.hf_json_records(text)


def test_minimal_model_defaults(hooks):
    ours = records(hooks, MINIMAL)
    assert ours["model"] == {"type": "BPE", "vocab": [], "merges": [], "byte_fallback": False, "ignore_merges": False}
    assert ours["added_tokens"] == [] and ours["pre_tokenizer"] is None and ours["normalizer"] is None


@pytest.mark.parametrize("text", [
    b'{"model": {"Type": [1, {"a": null}], "vocab": {}, "merges": []}}',
    b'{"x": 1, "x": {"y": [1, {"z": null}]}, "model": {"vocab": {}, "merges": []}, "x": "\\u00e9"}',
    b'{"pre_tokenizer": null, "normalizer": null, "added_tokens": [], "model": {"vocab": {}, "merges": []}}',
    b' \t\r\n{"mod\\u0065l" : {"vocab":{},"merges":[]}} \n\t\r ',
])
def test_texts_that_read_like_python_json(hooks, text):
    assert records(hooks, text) == expected_records(text)


def test_vocab_ids_and_duplicates(hooks):
    text = doc(b'{"vocab": {"a": 1, "b": 0, "c": 4294967295, "a": 2, "d": -0}, "merges": []}')
    assert records(hooks, text)["model"]["vocab"] == [("a", 2), ("b", 0), ("c", 4294967295), ("d", 0)]
    assert records(hooks, text)["model"]["vocab"] == list(json.loads(text)["model"]["vocab"].items())


def test_merge_forms(hooks):
    text = doc(b'{"vocab": {}, "merges": ["a b c", " b", "a ", ["a b", "c"], ["", ""], "a  b", "\\u00e9 \\u0301"]}')
    assert records(hooks, text)["model"]["merges"] == [
        ("a", "b c"), ("", "b"), ("a", ""), ("a b", "c"), ("", ""), ("a", " b"), ("\u00e9", "\u0301")]
    assert hooks.hf_split_merge_strings(["a b", ("x y", "z")]) == [("a", "b"), ("x y", "z")]
    with pytest.raises(ValueError, match=re.escape('invalid merge entry: "ab"')):
        hooks.hf_split_merge_strings(["a b", "ab", "cd"])


def test_model_array_forms(hooks):
    assert records(hooks, doc(b'["BPE", {}, []]'))["model"] == {
        "type": "BPE", "vocab": [], "merges": [], "byte_fallback": False, "ignore_merges": False}
    assert records(hooks, doc(b'["X", {"a": 0}, ["a a"], true]'))["model"] == {
        "type": "X", "vocab": [("a", 0)], "merges": [("a", "a")], "byte_fallback": True, "ignore_merges": False}
    assert records(hooks, doc(b'["BPE", {}, [], false, true]'))["model"]["ignore_merges"] is True


def test_added_token_forms(hooks):
    ours = records(hooks, b'{"added_tokens": [{"content": "b", "id": 1}, [2, "c"], [3, "d", true, false, true, false],'
                          b' {"id": 4, "content": "", "special": true, "ID": 9, "Content": 7}],'
                          b' "model": {"vocab": {}, "merges": []}}')
    flags = ("special", "lstrip", "rstrip", "normalized")
    assert ours["added_tokens"] == [
        {"id": 1, "content": "b", **dict.fromkeys(flags, False)},
        {"id": 2, "content": "c", **dict.fromkeys(flags, False)},
        {"id": 3, "content": "d", "special": True, "lstrip": False, "rstrip": True, "normalized": False},
        {"id": 4, "content": "", "special": True, "lstrip": False, "rstrip": False, "normalized": False},
    ]


def pre_tokenizer_record(type_, **fields):
    record = {"type": type_, "pretokenizers": [], "pattern": None, "replacement": None, "prepend_scheme": None,
              "add_prefix_space": None, "split": None, "behavior": None, "invert": None, "use_regex": None}
    record.update(fields)
    return record


def normalizer_record(type_, **fields):
    record = {"type": type_, "normalizers": [], "prepend": None, "pattern": None, "content": None,
              "strip_left": None, "strip_right": None, "precompiled_charsmap": None}
    record.update(fields)
    return record


@pytest.mark.parametrize("value,expected", [
    (b'{"type": "ByteLevel"}', pre_tokenizer_record("ByteLevel")),
    (b'["ByteLevel"]', pre_tokenizer_record("ByteLevel")),
    (b'{"type": "Metaspace", "split": null}', pre_tokenizer_record("Metaspace")),
    (b'{"type": "Metaspace", "replacement": ""}', pre_tokenizer_record("Metaspace", replacement="")),
    (b'{"type": "ByteLevel", "add_prefix_space": false, "x": {"y": [1, {"z": null}]}, "x": 3}',
     pre_tokenizer_record("ByteLevel", add_prefix_space=False)),
    (b'{"split": false, "behavior": "Isolated", "prepend_scheme": "first", "type": "Metaspace"}',
     pre_tokenizer_record("Metaspace", split=False, behavior="Isolated", prepend_scheme="first")),
    (b'["Split", [], {"String": " "}, null, null, null, null, "MergedWithPrevious"]',
     pre_tokenizer_record("Split", pattern={"Regex": None, "String": " "}, behavior="MergedWithPrevious")),
    (b'["Sequence", [["Metaspace"], {"type": "Split"}]]',
     pre_tokenizer_record("Sequence",
                          pretokenizers=[pre_tokenizer_record("Metaspace"), pre_tokenizer_record("Split")])),
    (b'{"type": "Split", "pattern": {"Regex": "a", "String": "b"}}',
     pre_tokenizer_record("Split", pattern={"Regex": "a", "String": "b"})),
    (b'{"type": "Split", "pattern": {"regex": "a", "string": "b"}}',
     pre_tokenizer_record("Split", pattern={"Regex": None, "String": None})),
    (b'{"type": "Split", "pattern": ["r"]}', pre_tokenizer_record("Split", pattern={"Regex": "r", "String": None})),
    (b'{"type": "Split", "pattern": [null, "s"]}',
     pre_tokenizer_record("Split", pattern={"Regex": None, "String": "s"})),
    (b'{"type": "Split", "pattern": []}', pre_tokenizer_record("Split", pattern={"Regex": None, "String": None})),
    (b'{"type": "Split", "pattern": null}', pre_tokenizer_record("Split")),
    # `invert` and `use_regex` are read in the object form only, null as absent.
    (b'{"type": "Split", "invert": true, "behavior": "Removed"}',
     pre_tokenizer_record("Split", invert=True, behavior="Removed")),
    (b'{"type": "ByteLevel", "use_regex": false, "invert": null}', pre_tokenizer_record("ByteLevel", use_regex=False)),
    (b'["ByteLevel", [], null, null, null, false]', pre_tokenizer_record("ByteLevel", add_prefix_space=False)),
])
def test_pre_tokenizer_records(hooks, value, expected):
    assert records(hooks, b'{"pre_tokenizer": ' + value + b', "model": {"vocab": {}, "merges": []}}')[
        "pre_tokenizer"] == expected


@pytest.mark.parametrize("value,expected", [
    (b'{"type": "NFC"}', normalizer_record("NFC")),
    (b'["NFC"]', normalizer_record("NFC")),
    (b'{"type": "Strip", "strip_left": null}', normalizer_record("Strip")),
    (b'{"type": "Prepend", "prepend": ""}', normalizer_record("Prepend", prepend="")),
    (b'{"type": "NFC", "x": {"y": [1, {"z": null}]}, "x": 3}', normalizer_record("NFC")),
    (b'["Replace", [], null, {"String": " "}, "-"]',
     normalizer_record("Replace", pattern={"Regex": None, "String": " "}, content="-")),
    (b'{"normalizers": [{"type": "Prepend", "prepend": "\\u2581"}, ["Precompiled", [], null, null, null, true, false,'
     b' "AAAA"]], "type": "Sequence"}',
     normalizer_record("Sequence", normalizers=[
         normalizer_record("Prepend", prepend="\u2581"),
         normalizer_record("Precompiled", strip_left=True, strip_right=False, precompiled_charsmap="AAAA")])),
])
def test_normalizer_records(hooks, value, expected):
    assert records(hooks, b'{"normalizer": ' + value + b', "model": {"vocab": {}, "merges": []}}')[
        "normalizer"] == expected


# ---- nesting ---------------------------------------------------------------------------------

def nested(kind, list_key, depth, innermost):
    """`depth` nested Sequence records around `innermost`, as the document's `kind` value."""
    value = innermost
    for _ in range(depth):
        value = b'{"type": "Sequence", "' + list_key + b'": [' + value + b"]}"
    return b'{"' + kind + b'": ' + value + b', "model": {"vocab": {}, "merges": []}}'


def depth_of(record, list_key):
    depth = 0
    while record[list_key]:
        assert len(record[list_key]) == 1
        record = record[list_key][0]
        depth += 1
    return depth, record


@pytest.mark.parametrize("kind,list_key", [(b"pre_tokenizer", b"pretokenizers"), (b"normalizer", b"normalizers")])
def test_deepest_record_loads(hooks, kind, list_key):
    # 126 Sequences around one record: 127 records, the innermost at level 254.
    text = nested(kind, list_key, 126, b'{"type": "Inner", "x": [[[[[]]]]], "pattern": null}')
    ours = records(hooks, text)[kind.decode()]
    depth, innermost = depth_of(ours, list_key.decode())
    assert depth == 126
    assert innermost["type"] == "Inner" and innermost["pattern"] is None


@pytest.mark.parametrize("kind,list_key,inner_member", [
    (b"pre_tokenizer", b"pretokenizers", b'"pretokenizers": []'),
    (b"pre_tokenizer", b"pretokenizers", b'"pattern": {}'),
    (b"pre_tokenizer", b"pretokenizers", b'"pattern": []'),
    (b"normalizer", b"normalizers", b'"normalizers": []'),
    (b"normalizer", b"normalizers", b'"pattern": {}'),
])
def test_one_level_more_fails(hooks, kind, list_key, inner_member):
    text = nested(kind, list_key, 126, b'{"type": "Inner", ' + inner_member + b"}")
    # The 255th level opens at the innermost record's list or pattern.
    opening = text.index(inner_member) + len(inner_member) - 2
    assert hooks.hf_json_error(text) == located(NESTING, text, opening)
    # One Sequence fewer, the same record loads.
    shallower = nested(kind, list_key, 125, b'{"type": "Inner", ' + inner_member + b"}")
    assert depth_of(records(hooks, shallower)[kind.decode()], list_key.decode())[0] == 125


def test_list_key_of_the_other_record_kind_is_skipped(hooks):
    text = nested(b"normalizer", b"normalizers", 126, b'{"type": "Inner", "pretokenizers": [[[]]]}')
    assert depth_of(records(hooks, text)["normalizer"], "normalizers")[0] == 126


def test_array_form_documents(hooks):
    obj = records(hooks, MINIMAL)
    assert records(hooks, b'[{"vocab": {}, "merges": []}]') == obj
    assert records(hooks, b'[["BPE", {}, []]]') == obj
    assert records(hooks, b'[{"vocab": {}, "merges": []}, [], null, null]') == obj
    both = records(hooks, b'[["BPE", {"a": 0}, []], [[0, "a"]], ["ByteLevel"], ["NFC"]]')
    assert both["added_tokens"][0]["content"] == "a"
    assert both["pre_tokenizer"]["type"] == "ByteLevel" and both["normalizer"]["type"] == "NFC"


def test_too_deep_in_array_form_and_in_merges(hooks):
    # Array-form records count the same levels.
    value = b'["Inner", []]'
    for _ in range(126):
        value = b'["Sequence", [' + value + b"]]"
    text = b'{"pre_tokenizer": ' + value + b', "model": {"vocab": {}, "merges": []}}'
    assert hooks.hf_json_error(text) == located(NESTING, text, text.index(b"[]"))
    # A merges entry is read as a whole value: its arrays open levels (the
    # document, the model and the merges list take three).
    entry = b"[" * 300 + b"]" * 300
    text = doc(b'{"vocab": {}, "merges": [' + entry + b"]}")
    entry_start = text.index(b"[" * 301) + 1  # after the merges list's own bracket
    assert hooks.hf_json_error(text) == located(NESTING, text, entry_start + 251)


@pytest.mark.parametrize("where", ["top", "model", "added_token", "pattern"])
def test_million_nested_arrays_under_an_unknown_key_load(hooks, where):
    deep = b"[" * 1_000_000 + b"]" * 1_000_000
    if where == "top":
        text = b'{"x": ' + deep + b', "model": {"vocab": {}, "merges": []}}'
    elif where == "model":
        text = doc(b'{"vocab": {}, "x": ' + deep + b', "merges": []}')
    elif where == "added_token":
        text = b'{"added_tokens": [{"id": 1, "content": "a", "x": ' + deep + b'}], ' \
               b'"model": {"vocab": {}, "merges": []}}'
    else:
        text = b'{"pre_tokenizer": {"type": "Split", "pattern": {"x": ' + deep + b', "Regex": "r"}}, ' \
               b'"model": {"vocab": {}, "merges": []}}'
    ours = records(hooks, text)
    assert ours["model"]["type"] == "BPE"
    # And a million nested objects, unbalanced at the end, fail cleanly.
    broken = b'{"x": ' + b'{"a": [' * 500_000
    assert hooks.hf_json_error(broken) == located("EOF while parsing", broken, len(broken) - 1)


# ---- quoted text -----------------------------------------------------------------------------

def test_quoted_text_examples(hooks):
    assert hooks.hf_quoted_text("a\u0301".encode()) == '"a\\u{301}"'
    assert hooks.hf_quoted_text(b"\t") == '"\\t"'
    assert hooks.hf_quoted_text("\u200b".encode()) == '"\\u{200b}"'
    assert hooks.hf_quoted_text(b"it's") == '"it\'s"'
    assert hooks.hf_quoted_text(b'\\"\0\r\n') == '"\\\\\\"\\0\\r\\n"'


def test_quoted_text_against_unicode_data(hooks, oracle):
    # Every code point assigned in the Unicode version of Python's own data
    # (later assignments may differ from the library's data), plus a sample of
    # unassigned ones. Spacing marks are left out: Unicode 16 moved several of
    # them into Grapheme_Extend, and `regex` may be newer than the library.
    regex = oracle("regex")
    unassigned_still = regex.compile(r"\p{Cn}")
    spacing_mark = regex.compile(r"\p{Mc}")
    chars = [chr(c) for c in range(0x110000)
             if not 0xD800 <= c < 0xE000 and
             (unicodedata.category(chr(c)) != "Cn" or (c % 97 == 0 and unassigned_still.match(chr(c)))) and
             unicodedata.category(chr(c)) != "Mc" and not spacing_mark.match(chr(c))]
    assert len(chars) > 140_000
    text = "".join(chars)
    assert hooks.hf_quoted_text(text.encode()) == quoted(text, regex.compile(r"\p{Grapheme_Extend}"))
    # Spacing marks that extend graphemes in every version, and one that never does.
    assert hooks.hf_quoted_text("\u09be\u0b3e\U0001d165".encode()) == '"\\u{9be}\\u{b3e}\\u{1d165}"'
    assert hooks.hf_quoted_text("\u0903".encode()) == '"\u0903"'
