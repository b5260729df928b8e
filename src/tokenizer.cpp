/*
 * Turns text into the token ids a BERT-style model takes, with vocabulary and settings read from
 * JSON. from_folder has from_json build the tokenizer, then settles the length limit from
 * neighbouring files. encode finds added tokens in the raw text and hands the stretches between
 * them to encode_segment, which normalizes and splits them into words; wordpiece appends each
 * word's pieces to one shared Encoding. Truncation and special tokens come last, over the text as
 * a whole.
 */
#include "tokenizer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8_text.h"

namespace fennowl::tokenizer {

namespace {

using nlohmann::json;

constexpr char32_t kReplacement = 0xFFFD;

// Tab, line feed and carriage return count as white space, not as control.
bool is_whitespace(char32_t c) {
  // The Unicode White_Space property reaches beyond ASCII, so U+00A0 and U+3000 separate words
  // too.
  return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  // Format characters include the zero-width joiner U+200D. What counts as unassigned depends on
  // the Unicode data of the ICU library in use, so a newer character may be dropped under an older
  // ICU.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideographs blocks (not Japanese kana or Korean Hangul,
// which are written with spaces or split like other letters).
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// All ASCII symbols count as punctuation ("$", "+", "^" ...), besides the
// Unicode punctuation categories.
bool is_punctuation(char32_t c) {
  // The ranges run from '!' to '/', ':' to '@', '[' to '`' and '{' to '~'. u_charType files '$'
  // and '+' under symbols, so the categories below alone would leave them inside words.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Decomposes each accented letter into base letter and mark, then drops the marks: U+00E9 becomes
// 'e' plus U+0301 and comes out as 'e'. A letter without a decomposition, such as U+00F8, stays.
// When ICU fails, the input is returned unchanged.
std::u32string nfd_without_marks(const std::u32string& in) {
  bool ascii = true;
  for (char32_t c : in) ascii = ascii && c < 0x80;
  // ASCII has neither decompositions nor marks, so the input is already the answer.
  if (ascii) return in;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return in;
  icu::UnicodeString src = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(in.data()),
                                                         static_cast<int32_t>(in.size()));
  icu::UnicodeString dst = nfd->normalize(src, status);
  if (U_FAILURE(status)) return in;
  std::u32string out;
  out.reserve(in.size());
  for (int32_t i = 0; i < dst.length();) {
    const UChar32 c = dst.char32At(i);
    // UnicodeString holds UTF-16: a character above U+FFFF takes two units, and stepping by one
    // would read its second half as another character.
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Full lower-casing of every character on its own (no context rules).
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // One character can become several, which is why the result is appended: U+0130 gives 'i' plus
  // U+0307. The root locale keeps this independent of the machine's language; Turkish rules would
  // give a plain 'i'.
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < u.length();) {
    const UChar32 l = u.char32At(i);
    i += U16_LENGTH(l);
    out.push_back(static_cast<char32_t>(l));
  }
}

Result<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error(fmt::format("Failed to read {}", p.string()), "No such file or it cannot be opened");
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on in, so it yields an empty string here and no
  // error.
  if (in.bad()) return Error(fmt::format("Failed to read {}", p.string()));
  return ss.str();
}

// A positive integer field of a JSON object, when present and sane.
std::optional<std::size_t> size_field(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Reading through double accepts 512.0 as well as 512. The upper bound also keeps the cast below
  // in range.
  if (!(v >= 1.0) || v > 1e9) return std::nullopt;  // "very large" sentinels mean no limit
  return static_cast<std::size_t>(v);
}

}  // namespace

// Fills a default-constructed Tokenizer section by section. An unsupported component type is
// refused, since carrying on without it would produce ids that do not fit the model.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    return Error("Invalid tokenizer.json", e.what());
  }
  if (!doc.is_object()) return Error("Invalid tokenizer.json", "not a JSON object");

  Tokenizer t;
  // The lookups below throw when a member has the wrong type, such as a string for an id. The
  // handler at the end turns that into an Error, so the fields need no checks of their own.
  try {
    const json& model = doc.value("model", json());
    if (!model.is_object() || model.value("type", "") != "WordPiece") {
      return Error("Unsupported tokenizer model", fmt::format("expected WordPiece, found {}",
                                                              model.is_object() ? model.value("type", "?") : "none"));
    }
    const json& vocab = model.value("vocab", json());
    if (!vocab.is_object()) return Error("Invalid tokenizer.json", "the WordPiece model has no vocabulary");
    t.vocab_.reserve(vocab.size());
    for (const auto& [tok, id] : vocab.items()) t.vocab_.emplace(tok, id.get<std::int64_t>());
    t.unk_token_ = model.value("unk_token", "[UNK]");
    t.prefix_ = model.value("continuing_subword_prefix", "##");
    t.max_chars_per_word_ = model.value("max_input_chars_per_word", std::size_t{100});
    // Resolved once here because wordpiece falls back to unk_id_ without any further check.
    auto unk = t.vocab_.find(t.unk_token_);
    if (unk == t.vocab_.end()) {
      return Error("Invalid tokenizer.json", fmt::format("unknown token '{}' is not in the vocabulary", t.unk_token_));
    }
    t.unk_id_ = unk->second;

    const json& norm = doc.value("normalizer", json());
    // With a missing or null normalizer normalize_ stays false, and encode_segment splits the text
    // as it stands.
    if (norm.is_object()) {
      if (norm.value("type", "") != "BertNormalizer") {
        return Error("Unsupported tokenizer normalizer", norm.value("type", "?"));
      }
      t.normalize_ = true;
      t.clean_text_ = norm.value("clean_text", true);
      t.chinese_chars_ = norm.value("handle_chinese_chars", true);
      t.lowercase_ = norm.value("lowercase", true);
      const json& strip = norm.value("strip_accents", json());
      // A null or missing strip_accents follows the lowercase setting.
      t.strip_accents_ = strip.is_boolean() ? strip.get<bool>() : t.lowercase_;
    } else if (!norm.is_null()) {
      return Error("Invalid tokenizer.json", "normalizer is not an object");
    }

    const json& pre = doc.value("pre_tokenizer", json());
    if (!pre.is_object() || pre.value("type", "") != "BertPreTokenizer") {
      return Error("Unsupported tokenizer pre-tokenizer", pre.is_object() ? pre.value("type", "?") : "none");
    }

    const json& post = doc.value("post_processor", json());
    if (post.is_object()) {
      const std::string type = post.value("type", "");
      if (type == "TemplateProcessing") {
        const json& specials = post.value("special_tokens", json::object());
        // The Sequence piece stands for the text and divides the template: [CLS], Sequence, [SEP]
        // puts [CLS] into before_ and [SEP] into after_.
        bool seen_sequence = false;
        for (const json& piece : post.value("single", json::array())) {
          if (piece.contains("Sequence")) {
            seen_sequence = true;
            t.sequence_type_id_ = piece["Sequence"].value("type_id", std::int64_t{0});
            continue;
          }
          const json& sp = piece.value("SpecialToken", json());
          if (!sp.is_object()) return Error("Invalid tokenizer.json", "unknown template piece");
          const std::string name = sp.value("id", "");
          const std::int64_t type_id = sp.value("type_id", std::int64_t{0});
          const json& def = specials.value(name, json());
          if (!def.is_object()) {
            return Error("Invalid tokenizer.json", fmt::format("special token '{}' is not defined", name));
          }
          const json& ids = def.value("ids", json::array());
          const json& toks = def.value("tokens", json::array());
          // One special token may expand to several ids, each with its own entry. Where the list
          // of texts is shorter than the ids, the token's name fills in.
          for (std::size_t i = 0; i < ids.size(); ++i) {
            Special s{i < toks.size() ? toks[i].get<std::string>() : name, ids[i].get<std::int64_t>(), type_id};
            (seen_sequence ? t.after_ : t.before_).push_back(std::move(s));
          }
        }
      } else if (type == "BertProcessing") {
        const json& cls = post.at("cls");
        const json& sep = post.at("sep");
        // cls and sep are pairs of text and id. at() throws on a missing member or a short list,
        // which ends in the handler below.
        t.before_.push_back({cls.at(0).get<std::string>(), cls.at(1).get<std::int64_t>(), 0});
        t.after_.push_back({sep.at(0).get<std::string>(), sep.at(1).get<std::int64_t>(), 0});
      } else {
        return Error("Unsupported tokenizer post-processor", type);
      }
    }

    for (const json& a : doc.value("added_tokens", json::array())) {
      if (a.value("normalized", true)) continue;  // those are matched as ordinary words
      std::string content = a.value("content", "");
      // An empty content would match at every position with length 0, and the loop in encode would
      // never advance.
      if (content.empty()) continue;
      t.added_.push_back({std::move(content), a.value("id", std::int64_t{0})});
    }

    const json& padding = doc.value("padding", json());
    // An explicit pad_id wins over the vocabulary's [PAD]; with neither, the id stays 0.
    if (padding.is_object() && padding.contains("pad_id")) {
      t.pad_id_ = padding["pad_id"].get<std::int64_t>();
    } else if (auto pad = t.vocab_.find("[PAD]"); pad != t.vocab_.end()) {
      t.pad_id_ = pad->second;
    }

    if (auto n = size_field(doc.value("truncation", json()), "max_length")) {
      t.max_length_ = *n;
      // Tells from_folder that model_max_length must not replace this length.
      t.has_truncation_ = true;
    }
  } catch (const json::exception& e) {
    return Error("Invalid tokenizer.json", e.what());
  }
  return t;
}

Result<Tokenizer> Tokenizer::from_folder(const std::filesystem::path& folder) {
  auto text = read_text(folder / "tokenizer.json");
  FENNOWL_TRY(text);
  auto tok = from_json(*text);
  FENNOWL_TRY(tok);
  // A missing, unreadable or malformed file gives a value that is not an object, which size_field
  // reads as no limit. Trouble with these optional files thus leaves the limit alone instead of
  // failing the load.
  auto read_json = [&](const char* name) -> json {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / name, ec)) return json();
    auto t = read_text(folder / name);
    if (!t) return json();
    return json::parse(*t, nullptr, /*allow_exceptions=*/false);
  };
  if (!tok->has_truncation_) {
    if (auto n = size_field(read_json("tokenizer_config.json"), "model_max_length")) tok->max_length_ = *n;
  }
  // Must follow the step above, which overwrites the limit; this one can only lower it. A
  // truncation length of 512 with 384 positions gives 384.
  if (auto n = size_field(read_json("config.json"), "max_position_embeddings")) {
    tok->max_length_ = std::min(tok->max_length_, *n);
  }
  return tok;
}


std::u32string Tokenizer::normalize_chars(std::u32string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (clean_text_) {
      // is_control lets tab, line feed and carriage return through, so the next line makes them
      // spaces. Dropping them here would fuse words across lines, "a\nb" into "ab".
      if (c == 0 || c == kReplacement || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    if (chinese_chars_ && is_chinese(c)) {
      // The spaces make encode_segment treat each ideograph as a word of its own.
      out.push_back(' ');
      out.push_back(c);
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (strip_accents_) out = nfd_without_marks(out);
  if (lowercase_) {
    std::u32string lower;
    lower.reserve(out.size());
    for (char32_t c : out) append_lower(lower, c);
    out = std::move(lower);
  }
  return out;
}

std::string Tokenizer::normalize(std::string_view text) const {
  const std::u32string chars = utf8_text::to_code_points(text);
  // Even without a normalizer the text passes through code points, so invalid bytes come back as
  // U+FFFD.
  if (!normalize_) return utf8_text::from_code_points(chars);
  return utf8_text::from_code_points(normalize_chars(chars));
}

// Greedy longest match: takes the longest vocabulary entry at start, then goes on behind it with
// the prefix. If "un", "##aff" and "##able" are the longest matches, "unaffable" gives these
// three. An earlier choice is never revisited, so a word can end up unknown although another split
// would fit.
void Tokenizer::wordpiece(std::u32string_view word, Encoding& out) const {
  // Counted in code points, not bytes; a word of exactly the limit is still matched.
  if (word.size() > max_chars_per_word_) {
    out.ids.push_back(unk_id_);
    out.tokens.push_back(unk_token_);
    return;
  }
  // out already holds the pieces of earlier words; first marks where this word's begin, so a
  // failure removes only those.
  const std::size_t first = out.ids.size();
  std::size_t start = 0;
  std::string candidate;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (start < end) {
      candidate = start > 0 ? prefix_ : std::string();
      candidate += utf8_text::from_code_points(word.substr(start, end - start));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.ids.push_back(it->second);
        out.tokens.push_back(candidate);
        found = true;
        break;
      }
      // Shortens by a whole code point, so the candidate never ends inside a UTF-8 sequence.
      --end;
    }
    if (!found) {
      // One piece that cannot be matched makes the whole word unknown.
      out.ids.resize(first);
      out.tokens.resize(first);
      out.ids.push_back(unk_id_);
      out.tokens.push_back(unk_token_);
      return;
    }
    start = end;
  }
}

void Tokenizer::encode_segment(std::u32string_view text, Encoding& out) const {
  // Normalizing happens per segment, after the added tokens were cut out, so their text is never
  // altered.
  const std::u32string norm = normalize_ ? normalize_chars(text) : std::u32string(text);
  const std::u32string_view s(norm);
  std::size_t word_start = 0;
  // Does nothing for an empty word, as between two spaces or after punctuation.
  auto flush = [&](std::size_t end) {
    if (end > word_start) wordpiece(s.substr(word_start, end - word_start), out);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (is_whitespace(c)) {
      flush(i);
      word_start = i + 1;
    } else if (is_punctuation(c)) {
      // The pending word goes out before the mark to keep text order: "don't" becomes "don", "'"
      // and "t".
      flush(i);
      wordpiece(s.substr(i, 1), out);
      word_start = i + 1;
    }
  }
  // The last word has no separator behind it to trigger a flush.
  flush(s.size());
}

Encoding Tokenizer::encode(std::string_view text) const {
  const std::u32string chars = utf8_text::to_code_points(text);
  std::vector<std::u32string> added;
  added.reserve(added_.size());
  // Decoded so that lengths and positions count code points, as in chars. The order matches
  // added_, so index k serves both lists.
  for (const auto& a : added_) added.push_back(utf8_text::to_code_points(a.content));

  Encoding body;
  std::size_t seg_start = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    // The longest added token that starts here.
    std::size_t best = added.size();
    // best equal to added.size() means no match yet. Of two equally long matches the earlier entry
    // stays, as only a longer one replaces it.
    for (std::size_t k = 0; k < added.size(); ++k) {
      const auto& a = added[k];
      if (a.size() <= chars.size() - i && std::u32string_view(chars).substr(i, a.size()) == a &&
          (best == added.size() || a.size() > added[best].size())) {
        best = k;
      }
    }
    if (best == added.size()) {
      ++i;
      continue;
    }
    // Without this cut, a token such as "[MASK]" would be split at its brackets and perhaps
    // lower-cased. The segment is empty when two added tokens touch, and then adds nothing.
    encode_segment(std::u32string_view(chars).substr(seg_start, i - seg_start), body);
    body.ids.push_back(added_[best].id);
    body.tokens.push_back(added_[best].content);
    i += added[best].size();
    seg_start = i;
  }
  encode_segment(std::u32string_view(chars).substr(seg_start), body);

  const std::size_t specials = before_.size() + after_.size();
  // Only the text is cut, so the closing special tokens survive: a limit of 512 with one token on
  // each side leaves 510. If the special tokens alone reach the limit, no text remains.
  const std::size_t room = max_length_ > specials ? max_length_ - specials : 0;
  if (body.ids.size() > room) {
    body.ids.resize(room);
    body.tokens.resize(room);
  }

  Encoding out;
  const std::size_t total = body.ids.size() + specials;
  out.ids.reserve(total);
  out.tokens.reserve(total);
  out.type_ids.reserve(total);
  for (const auto& s : before_) {
    out.ids.push_back(s.id);
    out.tokens.push_back(s.token);
    out.type_ids.push_back(s.type_id);
  }
  for (std::size_t k = 0; k < body.ids.size(); ++k) {
    out.ids.push_back(body.ids[k]);
    out.tokens.push_back(std::move(body.tokens[k]));
    // Type ids are assigned only now; body.type_ids was never filled, which is why the truncation
    // above leaves it out.
    out.type_ids.push_back(sequence_type_id_);
  }
  for (const auto& s : after_) {
    out.ids.push_back(s.id);
    out.tokens.push_back(s.token);
    out.type_ids.push_back(s.type_id);
  }
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

}  // namespace fennowl::tokenizer
