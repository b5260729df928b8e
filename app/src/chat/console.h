// Diagnostic lines of the chat engine ("[CV] ..."): they go to the
// program's standard error only, never to the user. Tests catch them with
// a sink of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fennowl::app {

void consoleLine(std::string_view line);

// Replaces where the lines go (none: standard error again). Returns the
// previous sink.
using ConsoleSink = std::function<void(const std::string&)>;
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace fennowl::app
