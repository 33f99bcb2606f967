// Fuzz target: the tokenizer.json reader and both loaders.
//
// The input is a tokenizer.json text. It is read (parse_tokenizer_json) and,
// when it reads, loaded the way the two classes' from_hf and load_hf_json do
// (load_hf_tokenizer: a byte-level Tokenizer, or a SentencePiece model when
// the model sets byte_fallback). Every input must give a reader error, a
// loader error or a tokenizer; a failed check anywhere is a finding. No input
// is skipped for its ids: the loaders refuse ids that leave more ids without
// a token than the vocabulary has entries, so every table stays within a few
// times the input's size.
//
// A loaded tokenizer then encodes the fixed texts twice, the second time from
// its warm caches, and must give the same ids both times, every id inside its
// vocabulary, and decode them without a failed check. SentencePiece models
// encode with a fresh workspace of their own, as a new tokenizer object does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bpe/encode.h"
#include "bpe/sentencepiece.h"
#include "fuzz_common.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_records.h"

using namespace quorvex;

namespace {

constexpr size_t INPUT_LIMIT = size_t{1} << 20;

std::vector<uint32_t> ids_of(const IdBuffer& ids) { return std::vector<uint32_t>(ids.data(), ids.data() + ids.size()); }

void exercise(Tokenizer& tokenizer) {
    for (const std::string& text : fuzz::fixed_texts()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        IdBuffer cold, warm;
        encode_into(tokenizer, bytes, text.size(), cold);
        encode_into(tokenizer, bytes, text.size(), warm);
        fuzz::check(ids_of(cold) == ids_of(warm), "byte-level ids of a text change when its pieces are cached");
        (void)decode_ids(*tokenizer.vocab, cold.data(), cold.size());
    }
}

void exercise(const SentencePieceBPE& model) {
    std::unique_ptr<SentencePieceWorkspace> workspace = new_sentencepiece_workspace();
    for (const std::string& text : fuzz::fixed_texts()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        IdBuffer cold, warm, raw;
        encode_document(model, *workspace, bytes, text.size(), cold);
        encode_document(model, *workspace, bytes, text.size(), warm);
        fuzz::check(ids_of(cold) == ids_of(warm), "SentencePiece ids of a text change when its words are cached");
        for (size_t i = 0; i < cold.size(); ++i)
            fuzz::check(cold[i] < model.decoder.size(), "SentencePiece id outside the vocabulary");
        (void)sentencepiece_decode(model, cold.data(), cold.size());
        encode_no_normalize(model, *workspace, bytes, text.size(), raw);
        (void)sentencepiece_decode(model, raw.data(), raw.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_LIMIT) return 0;
    fuzz::no_failed_check("reading and loading a tokenizer.json", [&] {
        JsonResult<TokenizerJson> parsed = parse_tokenizer_json(data, size);
        if (const JsonError* error = std::get_if<JsonError>(&parsed)) {
            fuzz::check(!tokenizer_json_error(*error).render().empty(), "empty reader report");
            return;
        }
        const TokenizerJson& json = std::get<TokenizerJson>(parsed);

        std::variant<LoadedTokenizer, ErrorReport> loaded = load_hf_tokenizer(json);
        if (const ErrorReport* report = std::get_if<ErrorReport>(&loaded)) {
            fuzz::check(!report->render().empty(), "empty loader report");
            return;
        }
        LoadedTokenizer& tokenizer = std::get<LoadedTokenizer>(loaded);
        if (Tokenizer* byte_level = std::get_if<Tokenizer>(&tokenizer))
            exercise(*byte_level);
        else
            exercise(std::get<SentencePieceBPE>(tokenizer));
    });
    return 0;
}
