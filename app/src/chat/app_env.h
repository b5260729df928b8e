// The app-support environment file's pairs as the chat router reads them:
// ~/Library/Application Support/Fennowl/.env, in file order with
// duplicates kept, read afresh on every call.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fennowl::app {

std::vector<std::pair<std::string, std::string>> loadAppSupportEnvPairs();
// The same rules for a given file (empty when missing or not UTF-8).
std::vector<std::pair<std::string, std::string>> loadEnvPairsFrom(const std::filesystem::path& file);

}  // namespace fennowl::app
