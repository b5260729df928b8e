// Whether a file is a model in the GGUF format, the only kind llama-server
// loads: checked before a server is started with a file the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fennowl::gguf_file {

// Nothing when `path` is a regular file that begins with the four bytes
// "GGUF"; otherwise the sentence that says what is wrong, naming the file
// (missing, a folder, unreadable, too short, or of another kind). Reads at
// most four bytes.
std::optional<std::string> problem(const std::filesystem::path& path);

// The context the model was trained for, as its GGUF header says it
// ("<architecture>.context_length"); none when the file is no GGUF model,
// its header does not say within its first 8 MiB, or is malformed. Reads
// no more of the file than the header up to that key.
std::optional<std::uint32_t> trained_context(const std::filesystem::path& path);

// The same from the first bytes of a file. `complete` tells whether the
// answer needed no more bytes than given: false when the header went on
// beyond them.
struct ContextAnswer {
  std::optional<std::uint32_t> context;
  bool complete = true;
};
ContextAnswer trained_context_in(std::string_view header);

// The most of a header read for the trained context.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024 * 1024;

}  // namespace fennowl::gguf_file
