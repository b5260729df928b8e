// Whether a file is a model in the GGUF format, the only kind llama-server
// loads: checked before a server is started with a file the user chose.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fennowl::gguf_file {

// Nothing when `path` is a regular file that begins with the four bytes
// "GGUF"; otherwise the sentence that says what is wrong, naming the file
// (missing, a folder, unreadable, too short, or of another kind). Reads at
// most four bytes.
std::optional<std::string> problem(const std::filesystem::path& path);

}  // namespace fennowl::gguf_file
