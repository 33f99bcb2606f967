// SentencePiece-style models from tokenizer.json: the records of a file whose
// model sets byte_fallback, turned into a SentencePieceBPE (bpe/sentencepiece.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/sentencepiece.h"
#include "load_tokenizer/hf_records.h"
#include "util/error_report.h"

namespace quorvex {

// The byte of a byte-fallback token: exactly "<0x", two hexadecimal digits
// (or '+' and one digit), ">".
std::optional<uint8_t> parse_byte_token(std::string_view token);
// The single byte of a byte-fallback token, else the token's UTF-8 bytes.
std::string sentencepiece_token_bytes(std::string_view token);
// Appends the steps of a normalizer record (Sequences flattened).
std::optional<ErrorReport> build_sp_normalizers(const NormalizerJson& record, std::vector<NormalizerStep>& steps);
// (split flag 0/1, prefix scheme) of a Metaspace pre-tokenizer record.
std::variant<std::pair<uint8_t, PrependScheme>, ErrorReport> parse_metaspace(const PreTokenizerJson& record);

// Builds the model of a tokenizer.json whose model sets byte_fallback.
std::variant<SentencePieceBPE, ErrorReport> load_hf_sentencepiece(const TokenizerJson& json);

}  // namespace quorvex
