// The command line of a llama-server the app launches for a manifest model,
// and its per-port log file with one previous generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/manifest.h"

namespace fennowl::app {

// The context a model runs with when its entry names none.
inline constexpr std::uint32_t kDefaultContextSize = 32768;

// ~/Library/Logs/Fennowl for `home`.
std::filesystem::path logDirectory(const std::string& home);

// <logDir>/llama-server-P.log after moving an existing one to
// llama-server-P.prev.log (replacing the older previous log). Creates the
// folder; file errors are ignored.
std::filesystem::path llamaLogPath(const std::filesystem::path& logDir, std::uint16_t port);

// The arguments (without the program) for `model` resolved for `ramGB`, its
// file at `modelPath`, on 127.0.0.1:`port`, logging into `logDir` (rotated
// as llamaLogPath says). Never fails: absent settings leave their arguments
// out or take the defaults (context 32768, all layers on the GPU).
std::vector<std::string> buildArguments(const ModelDefinition& model, const std::filesystem::path& modelPath,
                                        std::uint16_t port, std::int64_t ramGB,
                                        const std::filesystem::path& logDir);

}  // namespace fennowl::app
