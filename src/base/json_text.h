// Fast serialisation of JSON values, byte-identical to nlohmann's dump()
// (compact or indented, invalid UTF-8 replaced by U+FFFD). Request bodies of
// long conversations are serialised on every model request; nlohmann's
// writer walks every character of every string through its UTF-8 decoder,
// this one copies runs of plain characters at once.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fennowl::json_text {

// indent < 0: compact; otherwise pretty with `indent` spaces per level.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

}  // namespace fennowl::json_text
