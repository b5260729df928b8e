#include "tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace fennowl::tokenizer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::filesystem::path kSnapshot = std::filesystem::path(FENNOWL_TEST_FIXTURES) / "embeddings" /
                                        "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" /
                                        "0123456789abcdef0123456789abcdef01234567";

const Tokenizer& fixture() {
  static const Tokenizer t = [] {
    auto r = Tokenizer::from_folder(kSnapshot);
    EXPECT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    return std::move(r).value();
  }();
  return t;
}

// A small tokenizer.json with the given normalizer and vocabulary.
std::string small_json(const nlohmann::json& normalizer, std::vector<std::string> words,
                       nlohmann::json truncation = nullptr) {
  nlohmann::json vocab = nlohmann::json::object();
  std::vector<std::string> all = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
  all.insert(all.end(), words.begin(), words.end());
  for (std::size_t i = 0; i < all.size(); ++i) vocab[all[i]] = i;
  nlohmann::json doc = {
      {"truncation", truncation},
      {"normalizer", normalizer},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                 {"max_input_chars_per_word", 10}, {"vocab", vocab}}},
  };
  return doc.dump();
}

nlohmann::json bert_normalizer(nlohmann::json strip_accents, bool lowercase) {
  return {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
          {"strip_accents", strip_accents}, {"lowercase", lowercase}};
}

std::vector<std::string> tokens(std::string_view text) { return fixture().encode(text).tokens; }

TEST(TokenizerTest, SplitsWordsPiecesAndPunctuation) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fix the bug", {"[CLS]", "fix", "the", "bug", "[SEP]"}},
      {"Hello, World!", {"[CLS]", "hello", ",", "w", "##o", "##r", "##l", "##d", "!", "[SEP]"}},
      {"fixing tests", {"[CLS]", "fix", "##ing", "tests", "[SEP]"}},
      // Every ASCII symbol stands alone, also those that are not Unicode punctuation.
      {"a+b=c$", {"[CLS]", "a", "+", "b", "=", "c", "$", "[SEP]"}},
      {"it's", {"[CLS]", "it", "'", "s", "[SEP]"}},
      // Unicode punctuation outside ASCII is split off too (and is unknown here).
      {"fix\xE2\x80\x94the", {"[CLS]", "fix", "[UNK]", "the", "[SEP]"}},
      {"   ", {"[CLS]", "[SEP]"}},
      {"", {"[CLS]", "[SEP]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(TokenizerTest, AccentsAreStrippedAndCaseFolded) {
  EXPECT_EQ(tokens("Caf\xC3\xA9 NA\xC3\x8FVE"), (std::vector<std::string>{"[CLS]", "cafe", "naive", "[SEP]"}));
  // Decomposed input (e + combining acute) gives the same result.
  EXPECT_EQ(tokens("cafe\xCC\x81"), (std::vector<std::string>{"[CLS]", "cafe", "[SEP]"}));
  EXPECT_EQ(fixture().normalize("R\xC3\xA9sum\xC3\xA9 \xC3\x85ngstr\xC3\xB6m"), "resume angstrom");
}

TEST(TokenizerTest, NormalizerFollowsTheFileSettings) {
  struct Case {
    nlohmann::json strip;
    bool lower;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, true, "cafe"},          // stripping follows lower-casing
      {nullptr, false, "Caf\xC3\xA9"},  // ... in both directions
      {true, false, "Cafe"},
      {false, true, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(small_json(bert_normalizer(c.strip, c.lower), {"cafe"}));
    ASSERT_TRUE(t.ok()) << fmt::format("{:#}", t.error());
    EXPECT_EQ(t->normalize("Caf\xC3\xA9"), c.want) << c.strip.dump() << " " << c.lower;
  }
}

TEST(TokenizerTest, ChineseCharactersStandAlone) {
  EXPECT_EQ(tokens("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\xAD\xE6\x96\x87"),  // 你好中文
            (std::vector<std::string>{"[CLS]", "\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE4\xB8\xAD", "\xE6\x96\x87", "[SEP]"}));
  // Inside a word they split it.
  EXPECT_EQ(tokens("a\xE4\xB8\xAD" "b"), (std::vector<std::string>{"[CLS]", "a", "\xE4\xB8\xAD", "b", "[SEP]"}));
  // Kana are not Chinese characters: the run stays one (unknown) word.
  EXPECT_EQ(tokens("\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA"), (std::vector<std::string>{"[CLS]", "[UNK]", "[SEP]"}));
}

TEST(TokenizerTest, UnknownWordsBecomeOneUnknownToken) {
  // "uber" could be matched piece by piece, but the trailing euro sign cannot:
  // the whole word is unknown, not just its last piece.
  EXPECT_EQ(tokens("\xC3\xBC" "ber\xE2\x82\xAC fix"), (std::vector<std::string>{"[CLS]", "[UNK]", "fix", "[SEP]"}));
  // Longer than max_input_chars_per_word (100 in the fixture).
  EXPECT_EQ(tokens(std::string(101, 'a')), (std::vector<std::string>{"[CLS]", "[UNK]", "[SEP]"}));
  EXPECT_EQ(fixture().encode(std::string(60, 'a')).ids.size(), 62U);
  auto t = Tokenizer::from_json(small_json(bert_normalizer(nullptr, true), {"a"}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->encode("b").ids, (std::vector<std::int64_t>{2, 1, 3}));
}

TEST(TokenizerTest, ControlCharactersAndBrokenUtf8AreCleaned) {
  // Tab and line feed separate words; zero-width space (format) and other
  // control characters vanish; ill-formed bytes are dropped.
  EXPECT_EQ(tokens("fix\t\xE2\x80\x8B" "bug\x01\n"), (std::vector<std::string>{"[CLS]", "fix", "bug", "[SEP]"}));
  EXPECT_EQ(tokens("fix\xFF" "the"), (std::vector<std::string>{"[CLS]", "fix", "##t", "##h", "##e", "[SEP]"}));
  EXPECT_EQ(tokens(std::string("fix\0bug", 7)), (std::vector<std::string>{"[CLS]", "fix", "##b", "##u", "##g", "[SEP]"}));
}

TEST(TokenizerTest, SpecialTokensInTheTextAreKept) {
  const auto e = fixture().encode("fix [SEP] bug");
  EXPECT_THAT(e.tokens, ElementsAre("[CLS]", "fix", "[SEP]", "bug", "[SEP]"));
  // Lower case is ordinary text.
  EXPECT_THAT(tokens("[sep]"), ElementsAre("[CLS]", "[", "s", "##e", "##p", "]", "[SEP]"));
}

TEST(TokenizerTest, TruncatesAtTheModelLength) {
  // The fixture's tokenizer.json names no length; tokenizer_config.json says 64.
  EXPECT_EQ(fixture().max_length(), 64U);
  std::string text;
  for (int i = 0; i < 100; ++i) text += "fix ";
  const auto e = fixture().encode(text);
  ASSERT_EQ(e.ids.size(), 64U);
  EXPECT_EQ(e.tokens.front(), "[CLS]");
  EXPECT_EQ(e.tokens.back(), "[SEP]");
  EXPECT_EQ(e.tokens[62], "fix");
  EXPECT_THAT(e.attention_mask, ::testing::Each(1));
  EXPECT_THAT(e.type_ids, ::testing::Each(0));

  // The file's own truncation wins; special tokens count towards it.
  auto t = Tokenizer::from_json(small_json(bert_normalizer(nullptr, true), {"a"}, {{"max_length", 4}}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->encode("a a a a a").ids, (std::vector<std::int64_t>{2, 4, 4, 3}));
}

TEST(TokenizerTest, MatchesTheReferenceTokenizerOfTheGenerator) {
  std::ifstream in(std::filesystem::path(FENNOWL_TEST_FIXTURES) / "embeddings" / "reference.json");
  ASSERT_TRUE(in);
  const auto refs = nlohmann::json::parse(in);
  ASSERT_FALSE(refs.empty());
  for (const auto& r : refs) {
    const auto want = r["ids"].get<std::vector<std::int64_t>>();
    EXPECT_THAT(fixture().encode(r["text"].get<std::string>()).ids, ElementsAreArray(want)) << r["text"];
  }
}

TEST(TokenizerTest, RejectsWhatItCannotRun) {
  struct Case {
    std::string json;
    std::string message;
    std::string cause;
  };
  auto doc = nlohmann::json::parse(small_json(bert_normalizer(nullptr, true), {"a"}));
  auto bpe = doc;
  bpe["model"]["type"] = "BPE";
  auto no_unk = doc;
  no_unk["model"]["unk_token"] = "<unk>";
  auto meta = doc;
  meta["pre_tokenizer"]["type"] = "Metaspace";
  const std::vector<Case> cases = {
      {"{not json", "Invalid tokenizer.json", "parse error"},
      {bpe.dump(), "Unsupported tokenizer model", "BPE"},
      {no_unk.dump(), "Invalid tokenizer.json", "'<unk>'"},
      {meta.dump(), "Unsupported tokenizer pre-tokenizer", "Metaspace"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_THAT(fmt::format("{:#}", t.error()), HasSubstr(c.cause));
  }
  test::TempDir dir;
  auto missing = Tokenizer::from_folder(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("tokenizer.json"));
}

}  // namespace
}  // namespace fennowl::tokenizer
