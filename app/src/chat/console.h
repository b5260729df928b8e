// Diagnostic lines of the chat engine ("[CV] ..."): they go to the
// program's standard error only, never to the user. Tests catch them with
// a sink of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QStringList>

namespace fennowl::app {

void consoleLine(std::string_view line);

// `format` with each "%@" replaced by the next of `args`, in order.
std::string consoleFormat(const char* format, const QStringList& args);

// Replaces where the lines go (none: standard error again). Returns the
// previous sink.
using ConsoleSink = std::function<void(const std::string&)>;
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace fennowl::app
