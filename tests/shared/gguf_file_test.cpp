// The trained context read from a GGUF model's header: found where the
// header puts it, and nothing (quickly, within bounds) from a header that
// lies about its sizes.
#include "gguf_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"

namespace fennowl::gguf_file {
namespace {

// Little-endian pieces of a header.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string u64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string str(const std::string& s) { return u64(s.size()) + s; }
std::string header(std::uint64_t keys) { return "GGUF" + u32(3) + u64(0) + u64(keys); }
std::string stringKey(const std::string& key, const std::string& value) { return str(key) + u32(8) + str(value); }
std::string u32Key(const std::string& key, std::uint32_t value) { return str(key) + u32(4) + u32(value); }

TEST(GgufContext, IsReadWhereverTheHeaderPutsIt) {
  const std::string arch = stringKey("general.architecture", "llama");
  const std::string ctx = u32Key("llama.context_length", 4096);
  // A tokenizer's list of strings and an array of numbers before the key.
  const std::string tokens = str("tokenizer.ggml.tokens") + u32(9) + u32(8) + u64(3) + str("<s>") + str("a") + str("b");
  const std::string scores = str("tokenizer.ggml.scores") + u32(9) + u32(6) + u64(3) + std::string(12, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint32_t> context;
  };
  const std::vector<Case> cases = {
      {"architecture first", header(2) + arch + ctx, 4096},
      {"context first", header(2) + ctx + arch, 4096},
      {"after arrays", header(4) + arch + tokens + scores + ctx, 4096},
      {"another architecture's context", header(2) + arch + u32Key("phi3.context_length", 128), std::nullopt},
      {"64-bit value", header(2) + arch + str("llama.context_length") + u32(10) + u64(8192), 8192},
      {"zero", header(2) + arch + u32Key("llama.context_length", 0), std::nullopt},
      {"no context", header(1) + arch, std::nullopt},
      {"version 1", "GGUF" + u32(1) + u64(0) + u64(2) + arch + ctx, std::nullopt},
      {"not GGUF", "GGML" + u32(3) + u64(0) + u64(2) + arch + ctx, std::nullopt},
      {"unknown value type", header(3) + arch + str("x") + u32(99) + ctx, std::nullopt},
      {"arrays nested too deep", header(3) + arch + str("x") + u32(9) + u32(9) + u64(1) + u32(9) + u64(1) + u32(4) +
                                     u64(0) + ctx,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = trained_context_in(c.bytes);
    EXPECT_EQ(answer.context, c.context);
    EXPECT_TRUE(answer.complete);
  }
}

// Sizes that point past the end ask for more bytes (up to the bound), and
// never make the reader read or loop beyond what it holds.
TEST(GgufContext, HeadersThatClaimMoreThanTheyHoldEndTheRead) {
  const std::string arch = stringKey("general.architecture", "llama");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a key longer than the file", header(1) + u64(~std::uint64_t{0}) + "general"},
      {"a string value past the end", header(1) + str("general.architecture") + u32(8) + u64(1u << 30) + "ll"},
      {"an array of 2^60 numbers", header(2) + arch + str("x") + u32(9) + u32(4) + u64(std::uint64_t{1} << 60)},
      {"an array of 2^60 strings", header(2) + arch + str("x") + u32(9) + u32(8) + u64(std::uint64_t{1} << 60) +
                                       str("a")},
      {"2^63 keys", header(std::uint64_t{1} << 63) + arch},
      {"cut in the middle", (header(2) + arch + u32Key("llama.context_length", 4096)).substr(0, 40)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto answer = trained_context_in(bytes);
    EXPECT_EQ(answer.context, std::nullopt);
    EXPECT_FALSE(answer.complete);
  }
}

TEST(GgufContext, FromAFileReadsOnlyAsFarAsTheHeaderNeeds) {
  test::TempDir dir;
  // The key after 1 MiB of tokenizer strings: found by reading further.
  std::string tokens = str("tokenizer.ggml.tokens") + u32(9) + u32(8) + u64(100000);
  for (int i = 0; i < 100000; ++i) tokens += str("token");
  const std::string bytes = header(3) + stringKey("general.architecture", "llama") + tokens +
                            u32Key("llama.context_length", 2048) + std::string(1 << 20, '\0');
  test::write_file(dir / "model.gguf", bytes);
  EXPECT_EQ(trained_context(dir / "model.gguf"), 2048u);
  EXPECT_EQ(trained_context(dir / "missing.gguf"), std::nullopt);
  EXPECT_EQ(trained_context(dir.path()), std::nullopt);
  // A header of endless keys: nothing, within the bounds.
  std::string endless = header(~std::uint64_t{0});
  while (endless.size() < kMaxHeaderBytes + 1024) endless += u32Key("x.y", 1);
  test::write_file(dir / "endless.gguf", endless);
  EXPECT_EQ(trained_context(dir / "endless.gguf"), std::nullopt);
}

}  // namespace
}  // namespace fennowl::gguf_file
