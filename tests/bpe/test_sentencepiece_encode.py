"""SentencePiece document encoding: the byte-fallback tokenizer.json files
against HuggingFace `tokenizers` on the corpus and on random text, small
synthetic models against an unoptimised pure-Python reference of the encoder,
the word caches (modes and resets; the modes through SentencePieceTokenizer
too), and decoding."""
import json
import random
import re

import numpy as np
import pytest

from quorvex_rs import SentencePieceTokenizer

MS = "\u2581"
MSB = MS.encode()
REAL = ["llama2", "yi", "gemma3"]
CORPUS_TEXT = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]
WHITE = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
         0x205F, 0x3000}
BREAK_PUNCTUATION = b'.,");:!?'


# ---- the reference: the encoder written out plainly ------------------------------------------------

def parse_byte_token(s):
    if len(s) != 6 or not s.startswith("<0x") or s[5] != ">":
        return None
    hexdigits = "0123456789abcdefABCDEF"
    if s[3] in hexdigits and s[4] in hexdigits:
        return int(s[3:5], 16)
    if s[3] == "+" and s[4] in hexdigits:
        return int(s[4], 16)
    return None


def token_bytes(s):
    b = parse_byte_token(s)
    return bytes([b]) if b is not None else s.encode()


def rstrip_white(b):
    s = b.decode()
    while s and ord(s[-1]) in WHITE:
        s = s[:-1]
    return s.encode()


def lstrip_white(b):
    s = b.decode()
    while s and ord(s[0]) in WHITE:
        s = s[1:]
    return s.encode()


def added_token_cuts(text, tokens):
    """The reference library's cut of a text at added tokens: [(offset, segment, None) or (offset, None, id)].
    Every leftmost-longest match of the whole text is a token from its start (moved back by lstrip, not
    before the previous token's end) to its end (moved on by rstrip); a token left empty gives no id.
    The segment before a token runs from the previous token's end to the token's start."""
    out, pos, at = [], 0, 0
    patterns = [r[0] for r in tokens]
    while True:
        m = leftmost_longest(text, patterns, at)
        if m is None:
            break
        s, e, k = m
        at = e
        _, id_, lstrip, rstrip = tokens[k]
        start = max(pos, len(rstrip_white(text[:s]))) if lstrip else s
        stop = e + len(text[e:]) - len(lstrip_white(text[e:])) if rstrip else e
        if start >= stop:
            continue
        if pos < start:
            out.append((pos, text[pos:start], None))
        out.append((start, None, id_))
        pos = stop
    if pos < len(text):
        out.append((pos, text[pos:], None))
    return out


def leftmost_longest(text, patterns, pos):
    """(start, end, index) of the first match at or after pos: earliest start,
    then longest, then lowest index."""
    for i in range(pos, len(text) + 1):
        found = [(len(p), -k) for k, p in enumerate(patterns) if p and text.startswith(p, i)]
        if found:
            length, neg = max(found)
            return i, i + length, -neg
    return None


class Reference:
    """A SentencePiece model and encoder built straight from the parsed
    tokenizer.json, without caches, fast scans or tables."""

    def __init__(self, doc, charsmap_normalizer=None):
        model = doc["model"]
        vocab = model["vocab"]
        size = max(vocab.values(), default=0) + 1
        self.decoder = [b""] * size
        self.encoder = {}
        for byte_group in (True, False):
            for s, i in vocab.items():
                if (parse_byte_token(s) is not None) != byte_group:
                    continue
                self.decoder[i] = token_bytes(s)
                self.encoder[token_bytes(s)] = i
        self.fallback = {b: vocab[f"<0x{b:02X}>"] for b in range(256) if f"<0x{b:02X}>" in vocab}
        self.own = set(vocab)  # a character is its own token when its text is a vocabulary string
        self.unk = vocab.get(model["unk_token"]) if model.get("unk_token") is not None else None
        self.fuse = bool(model.get("fuse_unk"))
        self.merges = {}
        for rank, m in enumerate(model["merges"]):
            left, right = m if isinstance(m, list) else m.split(" ", 1)
            ids = [self.encoder.get(token_bytes(x)) for x in (left, right, left + right)]
            if None not in ids:
                self.merges.setdefault((ids[0], ids[1]), (ids[2], rank))
        self.charsmap_normalizer = charsmap_normalizer
        self.steps = []
        if doc.get("normalizer"):
            self.add_steps(doc["normalizer"])
        self.metaspace_split, self.scheme = 2, None
        pre = doc.get("pre_tokenizer")
        if pre and pre["type"] == "Sequence":
            pre = pre["pretokenizers"][0]
        if pre and pre["type"] == "Metaspace":
            self.metaspace_split = 0 if pre.get("split") is False else 1
            self.scheme = pre.get("prepend_scheme") or ("never" if pre.get("add_prefix_space") is False else "always")
        self.raw, self.normalized = [], []
        for t in doc["added_tokens"]:
            if t["id"] >= len(self.decoder):
                self.decoder += [b""] * (t["id"] + 1 - len(self.decoder))
            if not self.decoder[t["id"]]:
                self.decoder[t["id"]] = t["content"].encode()
            content = t["content"].encode()
            if t["normalized"]:
                content = self.normalize(content)
            if content:
                (self.normalized if t["normalized"] else self.raw).append((content, t["id"], t["lstrip"], t["rstrip"]))
        if MSB in self.encoder:
            self.space_ids = [self.encoder[MSB]]
        else:
            self.space_ids = [self.fallback[b] for b in MSB if b in self.fallback]
        self.ascii = [self.encoder.get(bytes([c]), self.fallback.get(c)) for c in range(128)]
        self.choose_paths()
        self.break_rows = {}
        if self.word_split != "Whole":
            pairs = {(e[i - 1], e[i]) for e in self.decoder for i in range(1, len(e))}
            for p in BREAK_PUNCTUATION:
                row = {k for k in range(256) if (k, p) not in pairs}
                if row:
                    self.break_rows[p] = row

    def add_steps(self, record):
        kind = record["type"]
        if kind == "Sequence":
            for member in record["normalizers"]:
                self.add_steps(member)
        elif kind == "Replace" and "String" in record["pattern"]:
            self.steps.append(("Replace", record["pattern"]["String"].encode(), record["content"].encode()))
        elif kind == "Replace":
            self.steps.append(("Runs", record["content"].encode()))
        else:
            self.steps.append((kind, record))

    def choose_paths(self):
        def blockers():
            """The characters some entry holds directly before U+2581 (other than U+2581); None when such an
            entry is not valid UTF-8."""
            out = set()
            for e in self.decoder:
                if e.find(MSB, 1) < 0:
                    continue
                try:
                    s = e.decode()
                except UnicodeDecodeError:
                    return None
                out |= {s[i - 1] for i in range(1, len(s)) if s[i] == MS and s[i - 1] != MS}
            return out

        scheme_path = {"never": "NoPrefix", "always": "PrefixUnlessSpace", "first": "PrefixFirstUnlessSpace"}
        self.blockers = set()
        if self.metaspace_split == 1:
            self.word_split = "Split"
        else:
            found = blockers()
            faithful = all(self.decoder[m] == self.decoder[l] + self.decoder[r]
                           for (l, r), (m, _) in self.merges.items())
            if found is None or (found and (MSB not in self.encoder or not faithful)):
                self.word_split, self.fast_path = "Whole", "General"
                return
            self.word_split, self.blockers = "SplitAtRuns", found
        kinds = [s[0] for s in self.steps]
        to_ms = [s[0] == "Replace" and s[1] == b" " and s[2] == MSB for s in self.steps]
        has_ms = self.metaspace_split != 2
        if self.normalized:
            self.fast_path = "General"
        elif not self.steps:
            self.fast_path = scheme_path[self.scheme] if has_ms else "General"
        elif len(self.steps) == 1 and to_ms[0]:
            self.fast_path = scheme_path[self.scheme] if has_ms else "NoPrefix"
        elif len(self.steps) == 2 and kinds[0] == "Prepend" and self.steps[0][1]["prepend"] == MS and to_ms[1]:
            self.fast_path = "General" if self.metaspace_split == 1 else "AlwaysPrefix"
        else:
            self.fast_path = "General"

    # -- text rewriting

    def normalize(self, t, start=None):
        """The normalized text. `start`, a one-element list, receives the byte length of its leading group
        of characters aligned with the first input character: the group starts as the first character;
        Prepend joins it, Strip takes from it, a match of a Replace (or of a run of spaces) keeps its
        content in the group when it ends inside it and ends the group where it starts when it reaches
        past it, and a charsmap keeps the first character."""
        group = len(t.decode()[0].encode()) if t else 0

        def regrouped(matches, size):
            delta = 0
            for a, b in matches:
                if a >= group:
                    break
                if b > group:
                    return a + delta
                delta += size - (b - a)
            return group + delta

        for step in self.steps:
            kind = step[0]
            before = t
            if kind == "Prepend":
                t = step[1]["prepend"].encode() + t if t else t
            elif kind == "Replace":
                if step[1]:
                    t = t.replace(step[1], step[2])
                else:
                    s = t.decode()
                    t = step[2] + b"".join(c.encode() + step[2] for c in s)
            elif kind == "Runs":
                t = re.sub(b" {2,}", lambda m: step[1], t)
            elif kind == "Strip":
                if step[1].get("strip_left", True):
                    t = lstrip_white(t)
                if step[1].get("strip_right", True):
                    t = rstrip_white(t)
            elif kind == "Precompiled":
                t = self.charsmap_normalizer.normalize_str(t.decode()).encode()
            if t == before or not group:
                continue
            if not t:
                group = 0
            elif kind == "Prepend":
                group += len(step[1]["prepend"].encode())
            elif kind == "Strip":
                left = len(before) - len(lstrip_white(before)) if step[1].get("strip_left", True) else 0
                group = min(max(group - left, 0), len(t))
            elif kind == "Replace" and step[1]:
                group = regrouped([(m.start(), m.end()) for m in re.finditer(re.escape(step[1]), before)], len(step[2]))
            elif kind == "Replace":
                group += len(before[:group].decode()) * len(step[2])
            elif kind == "Runs":
                group = regrouped([(m.start(), m.end()) for m in re.finditer(b" {2,}", before)], len(step[1]))
            else:
                group = len(t.decode()[0].encode())
        if start is not None:
            start[0] = group
        return t

    def metaspace(self, t, first):
        if self.metaspace_split == 2:
            return t
        t = t.replace(b" ", MSB)
        if (self.scheme == "always" or (self.scheme == "first" and first)) and t and not t.startswith(MSB):
            t = MSB + t
        return t

    # -- encoding

    def merge(self, ids):
        while True:
            best = None
            for i in range(len(ids) - 1):
                m = self.merges.get((ids[i], ids[i + 1]))
                if m and (best is None or m[1] < best[1]):
                    best = (i, m[1], m[0])
            if best is None:
                return ids
            i, _, merged = best
            ids[i:i + 2] = [merged]

    def symbol(self, ch):
        """("own", [id]), ("bytes", ids) or ("unknown", []): a character's initial symbols."""
        if ch in self.own:
            return "own", [self.encoder[ch.encode()]]
        if all(b in self.fallback for b in ch.encode()):
            return "bytes", [self.fallback[b] for b in ch.encode()]
        return "unknown", []

    def chars(self, t, space_to_ms, prefixed=False):
        """The initial symbols of a word. An unknown character gives the unknown token (nothing without
        one), which waits for the next character with a token of its own or the word's end; under
        fuse_unk the unknown characters waiting together give it once."""
        text = (MS if prefixed else "") + t.decode()
        ids, waiting = [], False
        for ch in text.replace(" ", MS) if space_to_ms else text:
            kind, symbols = self.symbol(ch)
            if kind == "own":
                ids += [self.unk] * waiting + symbols
                waiting = False
            elif kind == "bytes":
                ids += symbols
            elif self.unk is not None:
                ids += [self.unk] * (waiting and not self.fuse)
                waiting = True
        return ids + [self.unk] * waiting

    def unknown_at_cut(self, t, start, c, space_to_ms, first):
        """Whether a word may not end at c for unknown characters: the character at c is unknown, or
        an unknown one (a prefix U+2581 counted in the first word) comes after the word's last
        character with a token of its own."""
        if len(self.fallback) == 256:
            return False
        waiting = first and self.symbol(MS)[0] == "unknown"
        text = t[start:c].decode()
        for ch in text.replace(" ", MS) if space_to_ms else text:
            kind = self.symbol(ch)[0]
            if kind != "bytes":
                waiting = kind == "unknown"
        at = t[c:].decode()[0]
        return waiting or self.symbol(MS if space_to_ms and at == " " else at)[0] == "unknown"

    def words(self, t, with_prefix, space_to_ms):
        out, start, run_end, emitted = [], 0, None, False
        for c, b in enumerate(t):
            if space_to_ms and b == 0x20:
                d = 1
            elif b == 0xE2 and t[c + 1:c + 3] == b"\x96\x81":
                d = 3
            elif b in self.break_rows:
                p = t[c - 1] if c else None
                if (c != start and (0x81 if space_to_ms and p == 0x20 else p) in self.break_rows[b]
                        and not self.unknown_at_cut(t, start, c, space_to_ms, not emitted)):
                    out.append((t[start:c], with_prefix and not emitted))
                    emitted, start = True, c
                continue
            else:
                continue
            if c == start or (self.word_split == "SplitAtRuns" and (c == run_end or self.blocked(t, start, c)
                                                                    or self.unknown_at_cut(t, start, c, space_to_ms,
                                                                                           not emitted))):
                run_end = c + d
            else:
                out.append((t[start:c], with_prefix and not emitted))
                emitted, start, run_end = True, c, c + d
        if start < len(t):
            out.append((t[start:], with_prefix and not emitted))
        return out

    def blocked(self, t, start, c):
        """Whether the character before c, inside the word from start, is a blocker."""
        k = c - 1
        while k > start and t[k] & 0xC0 == 0x80:
            k -= 1
        return t[k:c].decode("utf-8", "replace") in self.blockers

    def encode_words(self, t, with_prefix, space_to_ms):
        ids = []
        for word, prefixed in self.words(t, with_prefix, space_to_ms):
            ids += self.merge(self.chars(word, space_to_ms, prefixed))
        return ids

    def piece(self, p):
        if self.word_split == "Whole":
            return self.merge(self.chars(p, False))
        return self.encode_words(p, False, False)

    def segment(self, t, first):
        if self.fast_path != "General":
            if not t:
                return []
            space = t.startswith(b" ") or t.startswith(MSB)
            prefix = {"NoPrefix": False, "AlwaysPrefix": True, "PrefixUnlessSpace": not space,
                      "PrefixFirstUnlessSpace": first and not space}[self.fast_path]
            return self.encode_words(t, prefix, True)
        group = [0]
        n = self.normalize(t, group)
        if not n:
            return []
        ids = []
        for at, piece, id_ in added_token_cuts(n, self.normalized):
            if id_ is not None:
                ids.append(id_)
            else:
                # The First prefix: a piece of the first segment starting inside the start group.
                ids += self.piece(self.metaspace(piece, first and at < group[0]))
        return ids

    def encode(self, text):
        ids, first = [], True
        for _, piece, id_ in added_token_cuts(text.encode(), self.raw):
            if id_ is not None:
                ids.append(id_)
                first = False
            else:
                ids += self.segment(piece, first)
        return ids

    def encode_no_normalize(self, text):
        t = text.encode()
        if self.word_split == "Whole":
            return self.merge(self.chars(t, False))
        return self.encode_words(t, False, False)


# ---- synthetic models -----------------------------------------------------------------------------------

UNITS = ["a", "b", "c", ".", ",", "!", '"', MS, "\u00e9", "\u4e2d"]


def synthetic_vocab(rng, inner_metaspace, skip_bytes=()):
    vocab = {}
    for b in range(256):
        if b not in skip_bytes:
            vocab[f"<0x{b:02X}>"] = len(vocab)
    for u in UNITS[:-1]:  # the CJK character stays without a token: byte fallback
        vocab.setdefault(u, len(vocab))
    merges, tokens = [], [u for u in UNITS[:-1]]
    while len(merges) < 60:
        left, right = rng.choice(tokens), rng.choice(tokens)
        joined = left + right
        if len(joined) > 6 or joined in vocab:
            continue
        if not inner_metaspace and any(joined[i] == MS and joined[i - 1] != MS for i in range(1, len(joined))):
            continue
        vocab[joined] = len(vocab)
        tokens.append(joined)
        merges.append([left, right])
    return vocab, merges


NORMALIZERS = {
    "none": None,
    "replace": {"type": "Replace", "pattern": {"String": " "}, "content": MS},
    "prepend+replace": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": MS},
                                                             {"type": "Replace", "pattern": {"String": " "},
                                                              "content": MS}]},
    "strip+runs+replace": {"type": "Sequence", "normalizers": [
        {"type": "Strip", "strip_right": False}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        {"type": "Replace", "pattern": {"String": " "}, "content": MS}]},
    "replace-ab": {"type": "Replace", "pattern": {"String": "ab"}, "content": "b a"},
}
PRE_TOKENIZERS = {
    "none": None,
    "split-always": {"type": "Metaspace"},
    "split-first": {"type": "Metaspace", "prepend_scheme": "first"},
    "split-never": {"type": "Metaspace", "prepend_scheme": "never"},
    "whole-always": {"type": "Metaspace", "split": False, "prepend_scheme": "always"},
    "whole-first": {"type": "Metaspace", "split": False, "prepend_scheme": "first"},
    "whole-never": {"type": "Metaspace", "split": False, "add_prefix_space": False},
}
ADDED = {
    "none": [],
    "raw": [("<s>", {}), ("</s>", {"lstrip": True}), ("<x>", {"rstrip": True}), ("<s>x", {"lstrip": True, "rstrip": True})],
    "normalized": [("<n>", {"normalized": True}), ("a b", {"normalized": True, "rstrip": True}),
                   ("<m>", {"normalized": True, "lstrip": True}), ("<s>", {})],
}
TEXT_PIECES = ["a", "b", "c", "ab", "ba", " ", " ", "  ", "   ", ".", ",", "!", '"', "x", "\t", "\n", MS, MS + MS,
               "\u00e9", "\u4e2d", "\U0001F600", "\u3000", "\u00a0", "<s>", "</s>", "<x>", "<n>", "<m>", "a b", "<s>x"]


def random_text(rng, max_pieces=14):
    return "".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, max_pieces)))


def build_doc(vocab, merges, normalizer, pre_tokenizer, added):
    tokens = []
    next_id = max(vocab.values()) + 1
    for content, flags in added:
        tokens.append({"id": next_id, "content": content, "single_word": False, "lstrip": flags.get("lstrip", False),
                       "rstrip": flags.get("rstrip", False), "normalized": flags.get("normalized", False),
                       "special": False})
        next_id += 1
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": tokens, "normalizer": normalizer,
            "pre_tokenizer": pre_tokenizer, "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": True, "vocab": vocab,
                      "merges": merges}}


SYNTHETIC = [(v, n, p, a) for v in ("plain", "inner", "holes") for n in NORMALIZERS for p in PRE_TOKENIZERS
             for a in ADDED]


BLOCKER_CASES = [(n, p) for n in ("none", "replace", "prepend+replace") for p in ("none", "whole-always", "whole-never")
                 if (n, p) != ("none", "none")]


@pytest.mark.parametrize("norm_kind,pre_kind", BLOCKER_CASES, ids=["-".join(c) for c in BLOCKER_CASES])
def test_words_cut_around_inner_metaspace_tokens_match_tokenizers(hooks, oracle, norm_kind, pre_kind):
    # Tokens holding a character directly before U+2581 keep a word going across that U+2581 and no
    # other; the reference library merges each segment whole, so its ids show whether a cut was wrong.
    Tokenizer = oracle("tokenizers").Tokenizer
    for seed in range(4):
        rng = random.Random(f"blockers/{norm_kind}/{pre_kind}/{seed}")
        vocab, merges = synthetic_vocab(rng, True)
        pre = PRE_TOKENIZERS[pre_kind]
        if pre is not None:  # the reference library wants every field
            scheme = pre.get("prepend_scheme") or ("never" if pre.get("add_prefix_space") is False else "always")
            pre = {"type": "Metaspace", "replacement": MS, "prepend_scheme": scheme, "split": False}
        doc = build_doc(vocab, merges, NORMALIZERS[norm_kind], pre, [])
        handle = hooks.sp_load(json.dumps(doc).encode())
        assert hooks.sp_info(handle)["word_split"] == "SplitAtRuns"
        reference = Tokenizer.from_str(json.dumps(doc))
        for _ in range(200):
            text = random_text(rng, 24)
            want = reference.encode(text, add_special_tokens=False).ids
            assert hooks.sp_encode(handle, text) == want, repr(text)
            assert hooks.sp_encode(handle, text) == want, repr(text)


# Non-ASCII characters for long words: all but the last have tokens (the last falls back to bytes), and some
# pairs of them stand in merged tokens, so that some places inside a word may be cut and others may not.
WIDE_UNITS = ["\u00e9", "\u0436", "\u4e2d", "\u6587", "\u65e5", "\U0001F600", "\u672c"]


@pytest.mark.parametrize("seed", range(6))
def test_long_words_cut_between_characters_match_tokenizers(hooks, oracle, seed):
    # A long word is cut between two characters that no token holds side by side; the reference merges
    # every word whole, so a cut that a merge could cross shows as different ids.
    Tokenizer = oracle("tokenizers").Tokenizer
    rng = random.Random(f"wide/{seed}")
    vocab = {f"<0x{b:02X}>": b for b in range(256)}
    units = ["a", "b", MS] + WIDE_UNITS[:-1]
    for u in units:
        vocab.setdefault(u, len(vocab))
    merges, tokens = [], list(units)
    while len(merges) < 40:
        left, right = rng.choice(tokens), rng.choice(tokens)
        joined = left + right
        if len(joined) > 5 or joined in vocab or MS in joined[1:]:
            continue
        vocab[joined] = len(vocab)
        tokens.append(joined)
        merges.append([left, right])
    metaspace = {"type": "Metaspace", "replacement": MS, "prepend_scheme": "always", "split": True}
    for norm_kind, pre in [("replace", None), ("prepend+replace", None), ("none", metaspace)]:
        doc = build_doc(vocab, merges, NORMALIZERS[norm_kind], pre, [])
        handle = hooks.sp_load(json.dumps(doc).encode())
        reference = Tokenizer.from_str(json.dumps(doc))
        pieces = WIDE_UNITS * 3 + ["a", "b", " ", "."]
        for _ in range(150):
            text = "".join(rng.choice(pieces) for _ in range(rng.randint(4, 40)))
            want = reference.encode(text, add_special_tokens=False).ids
            assert hooks.sp_encode(handle, text, fresh=True) == want, (norm_kind, repr(text))
            assert hooks.sp_encode(handle, text) == want, (norm_kind, repr(text))
            assert hooks.sp_encode(handle, text) == want, (norm_kind, repr(text))


@pytest.mark.parametrize("vocab_kind,norm_kind,pre_kind,added_kind", SYNTHETIC,
                         ids=["-".join(c) for c in SYNTHETIC])
def test_synthetic_models_match_reference(hooks, vocab_kind, norm_kind, pre_kind, added_kind):
    rng = random.Random(f"{vocab_kind}/{norm_kind}/{pre_kind}/{added_kind}")
    skip = {0xF0, 0x9F, 0x78, 0x20} if vocab_kind == "holes" else ()
    vocab, merges = synthetic_vocab(rng, vocab_kind == "inner", skip)
    doc = build_doc(vocab, merges, NORMALIZERS[norm_kind], PRE_TOKENIZERS[pre_kind], ADDED[added_kind])
    ref = Reference(doc)
    handle = hooks.sp_load(json.dumps(doc).encode())
    info = hooks.sp_info(handle)
    assert (info["word_split"], info["fast_path"]) == (ref.word_split, ref.fast_path)
    assert info["space_ids"] == ref.space_ids
    assert info["ascii_ids"] == ref.ascii
    assert {b: set(r) for b, r in info["break_rows"].items()} == ref.break_rows
    for _ in range(150):
        text = random_text(rng)
        want = ref.encode(text)
        assert hooks.sp_encode(handle, text) == want, repr(text)
        # The same text again comes from the caches.
        assert hooks.sp_encode(handle, text) == want, repr(text)
        assert hooks.sp_encode(handle, text, normalize=False) == ref.encode_no_normalize(text), repr(text)


def test_precompiled_model_matches_reference(hooks, oracle):
    import base64
    import pathlib
    normalizers = oracle("tokenizers.normalizers")
    charsmap = (pathlib.Path(__file__).resolve().parents[1] / "load" / "fixtures" / "charsmap.bin").read_bytes()
    rng = random.Random(5)
    vocab, merges = synthetic_vocab(rng, False)
    normalizer = {"type": "Sequence", "normalizers": [
        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
        {"type": "Replace", "pattern": {"String": " "}, "content": MS}]}
    doc = build_doc(vocab, merges, normalizer, {"type": "Metaspace", "split": False}, ADDED["normalized"])
    ref = Reference(doc, normalizers.Precompiled(charsmap))
    handle = hooks.sp_load(json.dumps(doc).encode())
    for _ in range(300):
        text = random_text(rng) + rng.choice(["e\u0301", "\r\n", "~", "\u200b", "\ufb01", ""])
        assert hooks.sp_encode(handle, text) == ref.encode(text), repr(text)


# ---- the real files against tokenizers ------------------------------------------------------------------

@pytest.fixture(scope="module")
def real(hooks, data, oracle):
    tokenizers = oracle("tokenizers")
    cache = {}

    def get(name):
        if name not in cache:
            path = data("hf", name, "tokenizer.json")
            cache[name] = (hooks.sp_load(path.read_bytes()), tokenizers.Tokenizer.from_file(str(path)))
        return cache[name]

    return get


def assert_same(handle, tok, hooks, docs, label):
    want = [e.ids for e in tok.encode_batch(docs, add_special_tokens=False)]
    got = hooks.sp_encode_many(handle, docs)
    bad = [i for i in range(len(docs)) if got[i] != want[i]]
    assert not bad, f"{label}: {len(bad)} of {len(docs)} documents differ, first {docs[bad[0]][:200]!r}"


@pytest.mark.parametrize("name", REAL)
@pytest.mark.parametrize("corpus", [f"{c}.txt" for c in CORPUS_TEXT] + ["mixed.jsonl"])
def test_corpus_matches_tokenizers(hooks, real, corpus_documents, corpus_reference_ids, name, corpus):
    # The reference ids of the corpus files are computed once per run and
    # shared with the suites that compare the public roads.
    handle, _ = real(name)
    docs = corpus_documents(corpus)
    flat, lengths = corpus_reference_ids(name, corpus)
    ends = np.cumsum(lengths)
    got = hooks.sp_encode_many(handle, docs)
    bad = [i for i in range(len(docs)) if got[i] != flat[ends[i] - lengths[i]:ends[i]].tolist()]
    assert not bad, f"{name} {corpus}: {len(bad)} of {len(docs)} documents differ, first {docs[bad[0]][:200]!r}"


@pytest.mark.parametrize("name", REAL)
def test_whole_files_match_tokenizers(hooks, real, data, name):
    handle, tok = real(name)
    for corpus in ["en.txt", "zh.txt", "emoji.txt"]:
        text = data("corpus", corpus).read_text(encoding="utf-8")[:400_000]
        assert hooks.sp_encode(handle, text, fresh=True) == tok.encode(text, add_special_tokens=False).ids, corpus


REAL_PIECES = (["Hello", "world", "the", "a", "ab", ".", ",", "!", "?", ";", ":", '"', ")", "(", "'", "-", "1", "42",
                "\u00e9t\u00e9", "na\u00efve", "\u4e2d\u6587", "\u65e5\u672c\u8a9e", "\ud55c\uad6d\uc5b4",
                "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "\u0939\u093f\u0928\u094d\u0926\u0940", "\U0001F600",
                "\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F44D\U0001F3FD", "\u2581", "\u2581\u2581",
                "\U00020000", "\U0002A6D6", "\ue000", "\U000F0000", "\u0378", "\x00", "\x7f", "\u200b", "\ufeff"] +
               [" ", " ", " ", "  ", "   ", "    ", "\t", "\n", "\n\n", "\r\n", "\u00a0", "\u3000", " \n "] +
               ["<s>", "</s>", "<unk>", "<|endoftext|>", "<|startoftext|>", "<start_of_turn>", "<end_of_turn>",
                "<pad>", "<bos>", "<eos>", "<mask>", "[multimodal]", "<unused7>", "<s", "s>"])


@pytest.mark.parametrize("name", REAL)
def test_vocabulary_words_match_tokenizers(hooks, real, data, name):
    # A new tokenizer starts with the word-initial vocabulary tokens merged
    # as words; each such word, alone or after another, in a document with
    # and without its leading space, gives the reference ids, through the
    # prewarmed caches and through a workspace that merges it afresh.
    handle, tok = real(name)
    path = data("hf", name, "tokenizer.json")
    vocab = json.loads(path.read_text(encoding="utf-8"))["model"]["vocab"]
    words = [t[1:] for t, _ in sorted(vocab.items(), key=lambda kv: kv[1])
             if len(t) > 1 and t[0] == MS and MS not in t[1:] and " " not in t]
    docs = []
    for i, w in enumerate(words[:20000]):
        docs += [w, " " + w, f"{words[i // 2]} {w}"]
    assert_same(handle, tok, hooks, docs, name)
    fresh = [hooks.sp_encode(handle, d, fresh=True) for d in docs[::7]]
    assert fresh == [e.ids for e in tok.encode_batch(docs[::7], add_special_tokens=False)]
    ours = SentencePieceTokenizer.from_hf(path)
    want = [e.ids for e in tok.encode_batch(docs[::3], add_special_tokens=False)]
    assert [ours.encode(d).tolist() for d in docs[::3]] == want
    assert ours.encode_batch(docs[::3]).to_list() == want


@pytest.mark.parametrize("name", REAL)
def test_random_text_matches_tokenizers(hooks, real, name):
    handle, tok = real(name)
    rng = random.Random(name)
    docs = []
    for _ in range(3000):
        parts = [rng.choice(REAL_PIECES) for _ in range(rng.randint(0, 24))]
        docs.append("".join(parts))
    assert_same(handle, tok, hooks, docs, name)


# Runs of one character: every pair of a run has the same rank, so each merge
# takes the leftmost of many equal ranks, which the word merge finds across
# its registers of ranks (8 pairs to a register) and past them.
RUN_CHARACTERS = ["a", "=", "-", "0", "\u0436", "\u4e2d", "\U0001F600"]


@pytest.mark.parametrize("name", REAL)
def test_runs_of_one_character_match_tokenizers(hooks, real, name):
    handle, tok = real(name)
    docs = [c * k for c in RUN_CHARACTERS for k in range(1, 70)]
    docs += [f"x{c * k}y {c * k}" for c in RUN_CHARACTERS for k in range(1, 70)]
    assert_same(handle, tok, hooks, docs, name)
    fresh = [hooks.sp_encode(handle, d, fresh=True) for d in docs]
    assert fresh == [e.ids for e in tok.encode_batch(docs, add_special_tokens=False)]


def test_whitespace_added_token_with_rstrip_matches_tokenizers(data, oracle):
    # A whitespace-only added token with rstrip: every match gives its id, also inside the
    # white space an earlier match's rstrip took.
    Tokenizer = oracle("tokenizers").Tokenizer

    from quorvex_rs import load_hf_json

    doc = json.loads(data("hf", "yi", "tokenizer.json").read_text(encoding="utf-8"))
    doc["added_tokens"].append({"id": 64000, "content": "  ", "single_word": False, "lstrip": False, "rstrip": True,
                                "normalized": False, "special": True})
    text = json.dumps(doc)
    ours, reference = load_hf_json(text), Tokenizer.from_str(text)
    assert ours.encode(" " * 6).tolist() == [64000, 64000, 64000]
    assert ours.encode("a    world").tolist() == [59572, 64000, 64000, 9577]
    for doc_text in [" " * 6, "a    world", " " * 5, " " * 7 + "x", "a 　  b", "  	  x  ", "x" + " " * 9]:
        assert ours.encode(doc_text).tolist() == reference.encode(doc_text, add_special_tokens=False).ids, repr(doc_text)


# Steps of random normalizer sequences: Strip in every sequence, beside the steps that move, delete or
# add characters at the start of a text.
STRIP_SEQUENCE_STEPS = [
    {"type": "Strip", "strip_left": True, "strip_right": False},
    {"type": "Strip", "strip_left": False, "strip_right": True},
    {"type": "Replace", "pattern": {"String": " "}, "content": MS},
    {"type": "Replace", "pattern": {"String": MS}, "content": " "},
    {"type": "Replace", "pattern": {"String": "\t"}, "content": ""},
    {"type": "Replace", "pattern": {"String": "ab"}, "content": "c"},
    {"type": "Replace", "pattern": {"String": "a"}, "content": "bc"},
    {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
    {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": ""},
    {"type": "Prepend", "prepend": MS},
    {"type": "Prepend", "prepend": "  "},
]
STRIP_ADDED = ["<x>", "  ", " <y>", "\t", "x.", "<x> "]
STRIP_PIECES = ["a", "b", "ab", "c", ".", "x", " ", "  ", "\t", "\n", "\u3000", "\u00a0", MS, "\u4e2d", "<x>", " <y>",
                "x."]


def test_random_strip_sequences_match_tokenizers(oracle):
    Tokenizer = oracle("tokenizers").Tokenizer

    from quorvex_rs import load_hf_json

    rng = random.Random(77)
    compared = 0
    for _ in range(60):
        vocab, merges = synthetic_vocab(rng, False)
        steps = [{"type": "Strip", "strip_left": rng.random() < 0.7, "strip_right": rng.random() < 0.5}]
        for _ in range(rng.randint(0, 3)):
            steps.insert(rng.randint(0, len(steps)), rng.choice(STRIP_SEQUENCE_STEPS))
        pre = rng.choice([None, ("first", True), ("first", False), ("always", True), ("never", False)])
        if pre is not None:
            pre = {"type": "Metaspace", "replacement": MS, "prepend_scheme": pre[0], "split": pre[1]}
        added = [(content, {"lstrip": rng.random() < 0.4, "rstrip": rng.random() < 0.4,
                            "normalized": rng.random() < 0.5})
                 for content in rng.sample(STRIP_ADDED, rng.randint(0, 2)) if content not in vocab]
        doc = build_doc(vocab, merges, {"type": "Sequence", "normalizers": steps}, pre, added)
        text = json.dumps(doc)
        reference = Tokenizer.from_str(text)
        # A normalized added token whose content normalizes to nothing makes the reference match
        # an empty pattern everywhere (this build drops such a token), and of two whose contents
        # normalize alike the reference takes either, from one run to the next.
        normalized = [reference.normalizer.normalize_str(c) for c, f in added if f["normalized"]]
        if "" in normalized or len(set(normalized)) < len(normalized):
            continue
        ours = load_hf_json(text)
        for _ in range(40):
            doc_text = "".join(rng.choice(STRIP_PIECES) for _ in range(rng.randint(0, 10)))
            try:
                want = reference.encode(doc_text, add_special_tokens=False).ids
            except BaseException as exc:  # noqa: B036 - the reference's Rust panics are no Exception
                if type(exc).__name__ != "PanicException":
                    raise
                continue  # the reference defines no ids (it fails an internal check of its own)
            assert ours.encode(doc_text).tolist() == want, (json.dumps(steps), json.dumps(pre), added, repr(doc_text))
            compared += 1
    assert compared > 1500


# ---- edge cases of the encoder --------------------------------------------------------------------------------

def tiny(hooks, tokens=(), merges=(), normalizer=None, pre=None, added=(), skip=()):
    vocab = {}
    for b in range(256):
        if b not in skip:
            vocab[f"<0x{b:02X}>"] = len(vocab)
    for t in tokens:
        vocab.setdefault(t, len(vocab))
    doc = build_doc(vocab, [list(m) for m in merges], normalizer, pre, added)
    return hooks.sp_load(json.dumps(doc).encode()), vocab


def test_words_on_fast_paths(hooks):
    handle, _ = tiny(hooks, [MS, "H", "e", "l", "o", "w", "r", "d", "a", "b"], pre={"type": "Metaspace", "split": False})
    assert hooks.sp_info(handle)["fast_path"] == "PrefixUnlessSpace"
    assert hooks.sp_words(handle, "Hello world") == [b"Hello", b" world"]
    assert hooks.sp_words(handle, "  a") == [b"  a"]
    assert hooks.sp_words(handle, "a  b") == [b"a", b"  b"]
    assert hooks.sp_words(handle, "a" + MS + MS + "b", False) == [b"a", (MS + MS + "b").encode()]
    split, _ = tiny(hooks, [MS, "a", "b"], pre={"type": "Metaspace"})
    assert hooks.sp_words(split, "a  b") == [b"a", b" ", b" b"]
    assert hooks.sp_words(split, "a" + MS + MS + "b", False) == [b"a", MSB, MSB + b"b"]


def test_words_cut_in_the_last_block_of_every_length(hooks):
    # The bytes after the last whole 32-byte block are scanned as the text's last 32 bytes, the
    # ones scanned before shifted out: a word start on either side of that line, at every place.
    handle, _ = tiny(hooks, [MS, "a", "b"], pre={"type": "Metaspace", "split": False})
    for length in range(4, 72):
        for first in range(1, length - 3):
            second = length - first - 3
            text = "a" * first + " " + "a" * second + " b"
            assert hooks.sp_words(handle, text) == [b"a" * first, b" " + b"a" * second, b" b"], text


def test_prefix_goes_to_the_first_word_only(hooks):
    handle, vocab = tiny(hooks, [MS, "a", "b"], pre={"type": "Metaspace", "split": False})
    ms, a, b = vocab[MS], vocab["a"], vocab["b"]
    assert hooks.sp_encode(handle, "a b") == [ms, a, ms, b]
    assert hooks.sp_encode(handle, " a") == [ms, a]
    assert hooks.sp_encode(handle, MS + "a") == [ms, a]
    assert hooks.sp_encode(handle, "") == []


def test_prefix_first_after_leading_added_token(hooks):
    handle, vocab = tiny(hooks, [MS, "a"], pre={"type": "Metaspace", "split": False, "prepend_scheme": "first"},
                         added=[("<s>", {})])
    s = max(vocab.values()) + 1
    assert hooks.sp_encode(handle, "<s>a") == [s, vocab["a"]]
    assert hooks.sp_encode(handle, "a<s>a") == [vocab[MS], vocab["a"], s, vocab["a"]]


def test_rstrip_keeps_a_match_inside_the_stripped_space(hooks):
    # "<x>" takes the spaces after it; a " <y>" match that starts in them still gives its id, as
    # the reference library's does; white space a token's rstrip took comes back after a later
    # match found inside it.
    handle, vocab = tiny(hooks, ["<", ">", "y", "b", MS], added=[("<x>", {"rstrip": True}), (" <y>", {}), ("  ", {})],
                         normalizer={"type": "Replace", "pattern": {"String": " "}, "content": MS})
    x = max(vocab.values()) + 1
    assert hooks.sp_encode(handle, "<x> <y>") == [x, x + 1]
    assert hooks.sp_encode(handle, "<x>   b") == [x, x + 2, vocab[MS], vocab["b"]]
    assert hooks.sp_encode(handle, "<x>    b") == [x, x + 2, x + 2, vocab["b"]]


def test_lstrip_drops_trailing_space(hooks):
    handle, vocab = tiny(hooks, ["a"], added=[("<x>", {"lstrip": True})])
    x = max(vocab.values()) + 1
    assert hooks.sp_encode(handle, "  <x>") == [x]
    assert hooks.sp_encode(handle, "a \u3000<x>") == [vocab["a"], x]


def test_break_before_punctuation(hooks):
    handle, _ = tiny(hooks, ["x", "y", "x.", "."])
    assert hooks.sp_words(handle, "x.") == [b"x."]
    assert hooks.sp_words(handle, "y.") == [b"y", b"."]
    assert hooks.sp_words(handle, ".y") == [b".y"]


def test_missing_characters_vanish(hooks):
    handle, vocab = tiny(hooks, ["b"], skip={0x61, 0xE4, 0xB8, 0xAD})
    assert hooks.sp_encode(handle, "aba", normalize=False) == [vocab["b"]]
    assert hooks.sp_encode(handle, "\u4e2db") == [vocab["b"]]
    # So does a character of which only some bytes have a fallback token (E4 B8 80), whole.
    assert hooks.sp_encode(handle, "\u4e00") == []


def test_document_that_is_one_added_token(hooks):
    handle, vocab = tiny(hooks, [MS], pre={"type": "Metaspace"}, added=[("<s>", {})])
    assert hooks.sp_encode(handle, "<s>") == [max(vocab.values()) + 1]


def test_empty_pattern_replace_fills_an_empty_document(hooks):
    handle, vocab = tiny(hooks, ["-"], normalizer={"type": "Replace", "pattern": {"String": ""}, "content": "-"})
    assert hooks.sp_encode(handle, "") == [vocab["-"]]
    assert hooks.sp_encode(handle, "a") == [vocab["-"], vocab["<0x61>"], vocab["-"]]


# ---- the word caches ---------------------------------------------------------------------------------------------

CACHE_MODE_PAIRS = [("llama2", [(" Hello", True), ("  Hello", False)]), ("yi", [("a b", True), (" b", False)])]


def class_encoder(hooks, path):
    """encode(input, normalize) on a new SentencePieceTokenizer loaded from `path`."""
    tok = SentencePieceTokenizer.from_hf(path)
    return lambda input_, normalize: (tok.encode if normalize else tok.encode_no_normalize)(input_).tolist()


def hooks_encoder(hooks, path):
    """encode(input, normalize) on a new model loaded through the test module."""
    handle = hooks.sp_load(path.read_bytes())
    return lambda input_, normalize: hooks.sp_encode(handle, input_, normalize=normalize)


@pytest.mark.parametrize("entry", [class_encoder, hooks_encoder], ids=["SentencePieceTokenizer", "hooks"])
@pytest.mark.parametrize("name,calls", CACHE_MODE_PAIRS)
@pytest.mark.parametrize("reverse", [False, True])
def test_cache_modes_kept_apart(hooks, data, name, calls, reverse, entry):
    # A word cached in one mode is never taken for the same bytes in the other.
    path = data("hf", name, "tokenizer.json")
    if reverse:
        calls = calls[::-1]
    warm = entry(hooks, path)
    for input_, normalize in calls:
        assert warm(input_, normalize) == entry(hooks, path)(input_, normalize)


# Words of ASCII and Cyrillic letters past 15 key bytes are cached under their letters packed to one byte each
# (D0 c as c, D1 c as c + 0x40). A word spelled with one letter per byte of another word packs to that word's own
# bytes: keyed by those bytes alone, the two would share an entry. The last pairs stand at the edges of the packed
# length (15 and 16 bytes packed) and of the two lead bytes.
def spelled_by_bytes(word):
    return "".join(chr(b) if b < 0x80 else bytes([0xD0, b] if b < 0xC0 else [0xD1, b - 0x40]).decode()
                   for b in word.encode())


PACKED_KEY_WORDS = [(w, spelled_by_bytes(w)) for w in ["вввв", "домик", "привет", "яяяя", "ёлка"]] + [
    ("Ѐяabcdefghijklmn", "Ѐяabcdefghijklm"),
    ("ЀЀЀЀЀЀЀЀЀЀЀЀЀЀЀ", "ѿѿѿѿѿѿѿѿѿѿѿѿѿѿѿѿ"),
]


@pytest.mark.parametrize("name", ["llama2", "gemma3"])
@pytest.mark.parametrize("first,second", PACKED_KEY_WORDS)
@pytest.mark.parametrize("reverse", [False, True])
def test_packed_word_keys_kept_apart(hooks, data, name, first, second, reverse):
    text = data("hf", name, "tokenizer.json").read_bytes()
    warm = hooks.sp_load(text)
    fresh = hooks.sp_load(text)
    words = [second, first] if reverse else [first, second]
    for doc in words + [f"{words[0]} {words[1]}", f"{words[1]}.{words[0]}", words[0], words[1]]:
        for normalize in (True, False):
            got = hooks.sp_encode(warm, doc, normalize=normalize)
            assert got == hooks.sp_encode(fresh, doc, normalize=normalize, fresh=True), (doc, normalize)


def test_cache_reset_when_the_limit_is_reached(hooks, data):
    text = data("hf", "llama2", "tokenizer.json").read_bytes()
    handle = hooks.sp_load(text)
    fresh = hooks.sp_load(text)
    hooks.sp_set_cache_limit(handle, 50)
    rng = random.Random(3)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "a-much-longer-word-than-fifteen"]
    for _ in range(40):
        doc = " ".join(rng.choice(words) + str(rng.randint(0, 30)) for _ in range(20))
        assert hooks.sp_encode(handle, doc) == hooks.sp_encode(fresh, doc, fresh=True)
        stats = hooks.sp_cache_stats(handle)
        assert stats["cached_ids"] <= 50
    assert hooks.sp_cache_stats(handle)["resets"] > 0
    # A word with more ids than the limit is encoded without being cached (one that cannot be cut: this
    # vocabulary would cut a word of CJK characters between every two of them).
    hooks.sp_set_cache_limit(handle, 2)
    before = hooks.sp_cache_stats(handle)
    long_word = "supercalifragilisticexpialidocious"
    assert hooks.sp_encode(handle, long_word) == hooks.sp_encode(fresh, long_word, fresh=True)
    assert hooks.sp_cache_stats(handle) == before


def test_repeated_encoding_uses_the_cache(hooks, data):
    handle = hooks.sp_load(data("hf", "yi", "tokenizer.json").read_bytes())
    doc = data("corpus", "de.txt").read_text(encoding="utf-8")[:20000]
    first = hooks.sp_encode(handle, doc)
    stats = hooks.sp_cache_stats(handle)
    assert hooks.sp_encode(handle, doc) == first
    assert hooks.sp_cache_stats(handle) == stats


# ---- decoding --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", REAL)
def test_decode_round_trip(hooks, real, corpus_documents, name):
    handle, _ = real(name)
    docs = corpus_documents("mixed.jsonl")[:600] + corpus_documents("emoji.txt")[:50]
    for doc, ids in zip(docs, hooks.sp_encode_many(handle, docs)):
        assert hooks.sp_decode(handle, ids) == doc.encode()


def test_decode_rules(hooks):
    handle, vocab = tiny(hooks, [MS, "H", "i"], pre={"type": "Metaspace"})
    ids = hooks.sp_encode(handle, "Hi Hi")
    assert hooks.sp_decode(handle, ids) == b"Hi Hi"
    size = hooks.sp_info(handle)["vocab_size"]
    assert hooks.sp_decode(handle, ids + [size, size + 7]) == b"Hi Hi"
    never, nv = tiny(hooks, [MS, "a"], pre={"type": "Metaspace", "prepend_scheme": "never"})
    assert hooks.sp_decode(never, [nv[MS], nv["a"]]) == b" a"
    prepend, pv = tiny(hooks, [MS], normalizer={"type": "Prepend", "prepend": "x"})
    assert hooks.sp_decode(prepend, [pv[MS], pv[MS], 0x41]) == b" A"
    plain, qv = tiny(hooks, [MS])
    assert hooks.sp_decode(plain, [qv[MS], 0x41]) == b" A"


@pytest.mark.parametrize("seed", range(5))
def test_decode_invalid_byte_runs(hooks, seed):
    handle, vocab = tiny(hooks, [MS], pre={"type": "Metaspace", "prepend_scheme": "never"})
    rng = random.Random(seed)
    for _ in range(300):
        raw = bytes(rng.choice([0x41, 0x20, 0xE2, 0x96, 0x81, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0xFF, 0xC0, 0xED,
                                0xA0, 0x80, 0xF4, 0x90]) for _ in range(rng.randint(0, 12)))
        ids = [vocab[f"<0x{b:02X}>"] for b in raw]
        assert hooks.sp_decode(handle, ids) == raw.decode("utf-8", "replace").replace(MS, " ").encode()
