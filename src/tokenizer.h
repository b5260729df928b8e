// The BERT WordPiece tokenizer of a sentence-embedding model, driven by the
// model's own tokenizer.json: the BERT normalizer (clean text, spaces around
// Chinese characters, accent stripping, lower-casing, as the file says), the
// BERT pre-tokenizer (split at white space and around punctuation), WordPiece
// with its continuation prefix and unknown token, the special-token template
// around the text and truncation at the model's maximum length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fennowl::tokenizer {

// One encoded text: token ids with their texts, token types and the
// attention mask (all 1: padding is added by the caller of a batch).
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::string> tokens;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
};

// Length used when neither the tokenizer nor its configuration names one.
inline constexpr std::size_t kDefaultMaxLength = 512;

class Tokenizer {
 public:
  // Parses the text of a tokenizer.json. Only the BERT pieces are supported
  // (normalizer BertNormalizer or none, pre-tokenizer BertPreTokenizer,
  // model WordPiece, post-processor TemplateProcessing, BertProcessing or none).
  static Result<Tokenizer> from_json(std::string_view json_text);

  // Reads `folder`/tokenizer.json. The maximum length is the file's own
  // truncation length, else "model_max_length" of tokenizer_config.json; it
  // never exceeds "max_position_embeddings" of config.json (both optional
  // files in the same folder).
  static Result<Tokenizer> from_folder(const std::filesystem::path& folder);

  // Normalizes, splits, maps to WordPiece tokens, truncates to the maximum
  // length (special tokens included) and adds the special tokens. Text that
  // is not valid UTF-8 is read with U+FFFD replacements, which the cleaning
  // step removes.
  Encoding encode(std::string_view text) const;

  // The normalizer's output (for diagnostics and tests).
  std::string normalize(std::string_view text) const;

  // Maximum number of tokens of an encoding, special tokens included.
  std::size_t max_length() const { return max_length_; }

  std::int64_t pad_id() const { return pad_id_; }

 private:
  struct Special {
    std::string token;
    std::int64_t id = 0;
    std::int64_t type_id = 0;
  };
  struct Added {
    std::string content;
    std::int64_t id = 0;
  };

  // Normalizer settings.
  bool normalize_ = false;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;

  // WordPiece.
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::string unk_token_ = "[UNK]";
  std::int64_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_chars_per_word_ = 100;

  std::vector<Special> before_;  // special tokens before the text
  std::vector<Special> after_;   // and after it
  std::int64_t sequence_type_id_ = 0;
  std::vector<Added> added_;     // tokens matched in the raw text
  std::int64_t pad_id_ = 0;
  std::size_t max_length_ = kDefaultMaxLength;
  bool has_truncation_ = false;  // the file named the length itself

  std::u32string normalize_chars(std::u32string_view text) const;
  void wordpiece(std::u32string_view word, Encoding& out) const;
  void encode_segment(std::u32string_view text, Encoding& out) const;
};

}  // namespace fennowl::tokenizer
