// A chat as a document a person reads: the exported transcript, in
// Markdown, and the name of its file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/messages.h"

namespace fennowl::app {

// How a chat is exported: the Markdown transcript a person reads, or the
// session file's JSON lines as they are (for the programs that read those).
enum class TranscriptFormat { markdown, jsonLines };

// The file name extension of `format`, with its dot.
std::string_view transcriptExtension(TranscriptFormat format);

// The transcript of a chat named `name`: a title, then each message under a
// heading of its speaker ("You", "Assistant" with the answer's model, "Tool
// result"), its text as written; thinking, tool calls and tool results in
// fenced blocks that nothing in them can close; an answer that failed with
// its reason. `header` is a line under the title (the export's date and
// folder), left out when empty.
std::string transcriptMarkdown(std::string_view name, const std::vector<ChatMessage>& messages,
                               std::string_view header = {});

// A file name for `name` (without an extension) that file managers and
// shells take as it is: no path separators, quotes, wildcards, control
// characters or other characters some file systems refuse; white space
// runs become one space; no doubled dots, no leading or trailing dots,
// spaces or dashes; at most 80 characters, cut after a whole word where
// there is one. `fallback` when nothing is left.
std::string cleanFileStem(std::string_view name, std::string_view fallback);

}  // namespace fennowl::app
