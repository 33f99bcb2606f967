// The one notion of a model that batch and file encoding are written over.
//
// A model makes states and encodes with them, and answers two questions at
// compile time:
//   make_state(bytes)   a new encoder state for about `bytes` input bytes; a
//                       state is mutable, serves one thread at a time and is
//                       kept between calls in the pooled slots
//                       (batch/states.h)
//   encode(state, ...)  appends the ids of one document to an id buffer
//   MAY_CUT_DOCUMENTS   whether a big document may be cut at pretoken-safe
//                       points and its pieces encoded apart (their ids,
//                       joined, are the document's); a model that may cut
//                       names the texts no cut may fall inside
//                       (uncuttable_texts), and which documents it may cut
//                       (cut_condition)
//   DOCUMENTS_MUST_BE_UTF8  whether a document that did not come from a str
//                       is checked before it is encoded
//   unencodable_bytes() the bytes no document may hold (a byte-level
//                       vocabulary's bytes without a token): a document is
//                       scanned for them before it is encoded, whole, only
//                       when there are any
//
// The batch layer calls `encode` directly: the models are template
// arguments, so no document goes through an indirect call. Byte-level
// vocabularies may cut and take any bytes; SentencePiece models may not cut
// (the normalizer, the prefix and the words see the whole document) and take
// UTF-8 only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <deque>
#include <string>
#include <vector>

#include "bpe/bpe.h"
#include "bpe/encode.h"
#include "bpe/sentencepiece.h"
#include "util/byte_set.h"
#include "util/id_buffer.h"

namespace quorvex {

// Which documents a model that may cut documents may cut: any; only valid
// UTF-8; only valid UTF-8 that is already in NFC.
enum class CutCondition : uint8_t { Any, ValidUtf8, InNfc };

template <class M>
concept DocumentModel =
    requires(const M& model, typename M::State& state, const uint8_t* text, size_t len, IdBuffer& ids,
             uint64_t bytes) {
        { model.make_state(bytes) } -> std::same_as<typename M::State>;
        { model.encode(state, text, len, ids) } -> std::same_as<void>;
        { model.unencodable_bytes() } -> std::same_as<const ByteSet&>;
        std::bool_constant<M::MAY_CUT_DOCUMENTS>{};
        std::bool_constant<M::DOCUMENTS_MUST_BE_UTF8>{};
    } && (!M::MAY_CUT_DOCUMENTS || requires(const M& model) {
        { model.uncuttable_texts() } -> std::same_as<std::vector<std::string_view>>;
        { model.cut_condition() } -> std::same_as<CutCondition>;
    });

// A byte-level tokenizer: its states are forks of the main state.
struct ByteLevelModel {
    using State = Tokenizer;
    static constexpr bool MAY_CUT_DOCUMENTS = true;
    static constexpr bool DOCUMENTS_MUST_BE_UTF8 = false;

    const Tokenizer& main;  // the template of every state; only read

    Tokenizer make_state(uint64_t bytes) const { return fork_for_bytes(main, bytes); }
    void encode(Tokenizer& state, const uint8_t* text, size_t len, IdBuffer& ids) const {
        encode_into(state, text, len, ids);
    }
    const ByteSet& unencodable_bytes() const { return main.vocab->unencodable_bytes; }
    // The added tokens: a cut inside one would split the token. A cut comes
    // before an ASCII space that follows an ASCII letter or digit, so also:
    // an rstrip token with that space after it (the token takes the space),
    // and a single_word token that starts with a space after any ASCII letter
    // or digit (the whole document has a word character before the token).
    std::vector<std::string_view> uncuttable_texts() const {
        std::vector<std::string_view> texts;
        texts.reserve(main.vocab->added_tokens.size() + main.vocab->normalized_added_tokens.size());
        for_each_added_token(*main.vocab, [&](const AddedTokenEntry& a) { texts.emplace_back(*a.bytes); });
        for (const std::string& context : uncuttable_contexts) texts.emplace_back(context);
        return texts;
    }

    // A vocabulary that normalizes to NFC leaves a stretch of text with
    // invalid UTF-8 as it is (encode_into) and normalizes the others: a
    // piece cut from such a document would be normalized on its own where
    // the whole is not, so such a document is encoded whole. Its normalized
    // added tokens are matched in the normalized text, which the cuts (placed
    // in the text as it is, outside the uncuttable texts) do not see: with
    // such tokens, only a document that NFC leaves as it is may be cut.
    CutCondition cut_condition() const {
        if (!main.vocab->normalize_nfc) return CutCondition::Any;
        return main.vocab->normalized_added_tokens.empty() ? CutCondition::ValidUtf8 : CutCondition::InNfc;
    }

    explicit ByteLevelModel(const Tokenizer& state) : main(state) {
        if (!main.vocab->added_token_flags && !main.vocab->normalized_added_token_flags) return;
        static constexpr std::string_view ALNUM =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        for_each_added_token(*main.vocab, [&](const AddedTokenEntry& a) {
            if (a.flags.rstrip) uncuttable_contexts.push_back(*a.bytes + " ");
            if (a.flags.single_word && a.bytes->front() == ' ')
                for (char c : ALNUM) uncuttable_contexts.push_back(c + *a.bytes);
        });
    }

    std::deque<std::string> uncuttable_contexts;  // flagged tokens with the bytes around a cut
};

// A SentencePiece model: its states are workspaces with their word caches.
struct SentencePieceModel {
    using State = SentencePieceWorkspace;
    static constexpr bool MAY_CUT_DOCUMENTS = false;
    static constexpr bool DOCUMENTS_MUST_BE_UTF8 = true;

    const SentencePieceBPE& model;

    SentencePieceWorkspace make_state(uint64_t) const { return std::move(*new_sentencepiece_workspace(model)); }
    void encode(SentencePieceWorkspace& state, const uint8_t* text, size_t len, IdBuffer& ids) const {
        encode_document(model, state, text, len, ids);
    }
    // None: it takes any UTF-8 document, and its documents are checked to be
    // UTF-8.
    const ByteSet& unencodable_bytes() const {
        static const ByteSet none;
        return none;
    }
};

static_assert(DocumentModel<ByteLevelModel> && DocumentModel<SentencePieceModel>);

}  // namespace quorvex
