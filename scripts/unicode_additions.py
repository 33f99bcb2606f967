"""Writes src/pretokenize/unicode_additions.h: the code points assigned after
Unicode 14.0 that the reference tokenizers know, with their General_Category.

The class tables of the pretokenizers come from the General_Category data of
the ICU the module is built against (Debian's ICU 72 knows Unicode 15.0). The
split patterns of tiktoken and of HuggingFace `tokenizers` run on Unicode 16.0
data, so a letter, digit or mark added in 15.1 or 16.0 (CJK Extension I,
Garay, Kirat Rai, U+A7CD, ...) would be split otherwise than the references
split it. The header lists what they know beyond Unicode 14.0 (the Unicode of
Python's own unicodedata), and the tables take an entry wherever ICU has the
code point unassigned.

A code point is listed when Python's unicodedata has it unassigned and
tiktoken's split patterns see it in one of the classes they use (a letter, an
upper-case, title-case or lower-case letter, a number, a mark, punctuation or
a symbol); its category is the one the `regex` module gives, which is checked
against those classes, and against `tokenizers`' split patterns. Code points
that `regex` knows and the references do not (a later Unicode) are left out.
Run by hand with the test dependencies installed:

    .venv/bin/python scripts/unicode_additions.py
"""
import pathlib
import sys
import unicodedata

import regex
import tiktoken
from tokenizers import Regex, pre_tokenizers

CATEGORIES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf",
              "Po", "Sm", "Sc", "Sk", "So", "Zs"]
ICU_NAMES = {"Lu": "U_UPPERCASE_LETTER", "Ll": "U_LOWERCASE_LETTER", "Lt": "U_TITLECASE_LETTER",
             "Lm": "U_MODIFIER_LETTER", "Lo": "U_OTHER_LETTER", "Mn": "U_NON_SPACING_MARK",
             "Mc": "U_COMBINING_SPACING_MARK", "Me": "U_ENCLOSING_MARK", "Nd": "U_DECIMAL_DIGIT_NUMBER",
             "Nl": "U_LETTER_NUMBER", "No": "U_OTHER_NUMBER", "Pc": "U_CONNECTOR_PUNCTUATION",
             "Pd": "U_DASH_PUNCTUATION", "Ps": "U_START_PUNCTUATION", "Pe": "U_END_PUNCTUATION",
             "Pi": "U_INITIAL_PUNCTUATION", "Pf": "U_FINAL_PUNCTUATION", "Po": "U_OTHER_PUNCTUATION",
             "Sm": "U_MATH_SYMBOL", "Sc": "U_CURRENCY_SYMBOL", "Sk": "U_MODIFIER_SYMBOL", "So": "U_OTHER_SYMBOL",
             "Zs": "U_SPACE_SEPARATOR"}
# Each class: a character of it to put first, the pattern, and which categories are in it.
CLASSES = {
    "L": ("x", r"\p{L}+|\P{L}", lambda g: g[0] == "L"),
    "LuLt": ("A", r"[\p{Lu}\p{Lt}]+|[^\p{Lu}\p{Lt}]", lambda g: g in ("Lu", "Lt")),
    "Ll": ("a", r"\p{Ll}+|\P{Ll}", lambda g: g == "Ll"),
    "N": ("1", r"\p{N}+|\P{N}", lambda g: g[0] == "N"),
    "M": ("\u0301", r"\p{M}+|\P{M}", lambda g: g[0] == "M"),
    "PS": ("!", r"[\p{P}\p{S}]+|[^\p{P}\p{S}]", lambda g: g[0] in "PS"),
    "Z": ("\u2000", r"\p{Zs}+|\P{Zs}", lambda g: g == "Zs"),
}


def category(ch, patterns):
    return next((c for c, p in patterns.items() if p.match(ch)), None)


def tiktoken_classes(candidates):
    """For each class, the code points tiktoken puts in one piece with a character of that class."""
    out = {}
    for name, (first, pattern, _) in CLASSES.items():
        tokens = {bytes([b]) for b in range(256)}
        for cp in candidates:
            s = (first + chr(cp)).encode()
            tokens.update(s[:k] for k in range(2, len(s) + 1))
        ranks = {t: i for i, t in enumerate(sorted(tokens, key=lambda t: (len(t), t)))}
        enc = tiktoken.Encoding("classes", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
        out[name] = {cp for cp in candidates if len(enc.encode_ordinary(first + chr(cp))) == 1}
    return out


def tokenizers_classes(candidates):
    out = {}
    for name, (first, pattern, _) in CLASSES.items():
        split = pre_tokenizers.Split(Regex(pattern.split("|")[0]), behavior="isolated")
        out[name] = {cp for cp in candidates if len(split.pre_tokenize_str(first + chr(cp))) == 1}
    return out


def main():
    patterns = {c: regex.compile(r"\p{%s}" % c) for c in CATEGORIES}
    candidates = [cp for cp in range(0x80, 0x110000)
                  if not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) == "Cn"
                  and category(chr(cp), patterns) is not None]
    ours = tiktoken_classes(candidates)
    theirs = tokenizers_classes(candidates)
    entries = []
    for cp in candidates:
        known = {name for name, cps in ours.items() if cp in cps}
        if not known:
            continue  # assigned after the references' Unicode
        g = category(chr(cp), patterns)
        want = {name for name, (_, _, member) in CLASSES.items() if member(g)}
        hf = {name for name, cps in theirs.items() if cp in cps}
        if known != want or hf != want:
            sys.exit(f"U+{cp:04X}: regex says {g}, tiktoken {sorted(known)}, tokenizers {sorted(hf)}")
        entries.append((cp, g))
    ranges = []
    for cp, g in entries:
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == g:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, g])
    lines = [
        "// Generated by scripts/unicode_additions.py: do not edit by hand.",
        "//",
        "// The code points assigned after Unicode 14.0 that tiktoken's and",
        "// HuggingFace tokenizers' split patterns know (Unicode 16.0), with their",
        "// General_Category, as ranges [first, last]. The class tables take an",
        "// entry wherever the ICU they are built from has the code point",
        "// unassigned (src/pretokenize/unicode.cpp).",
        "#pragma once",
        "",
        "#include <unicode/uchar.h>",
        "",
        "#include <cstdint>",
        "",
        "namespace quorvex {",
        "",
        "struct UnicodeAddition {",
        "    uint32_t first;",
        "    uint32_t last;",
        "    UCharCategory category;",
        "};",
        "",
        f"// {len(entries)} code points in {len(ranges)} ranges.",
        "inline constexpr UnicodeAddition UNICODE_ADDITIONS[] = {",
    ]
    lines += [f"    {{0x{a:05X}, 0x{b:05X}, {ICU_NAMES[g]}}}," for a, b, g in ranges]
    lines += ["};", "", "}  // namespace quorvex", ""]
    target = pathlib.Path(__file__).resolve().parent.parent / "src" / "pretokenize" / "unicode_additions.h"
    target.write_text("\n".join(lines))
    print(f"{target}: {len(entries)} code points in {len(ranges)} ranges")


if __name__ == "__main__":
    main()
