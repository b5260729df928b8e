/*
 * Builds a Markdown transcript from chat messages and a file stem from a free-form chat name.
 * transcriptMarkdown adds each piece to one output string; running text goes through appendText
 * and verbatim content through appendBlock, and both end with a blank line, so the next piece
 * starts a new Markdown block. cleanFileStem works apart from this in three steps whose order
 * matters: it filters code points, cuts to length, then trims the ends.
 */
#include "sessions/transcript.h"

#include <algorithm>

#include "base/utf8_text.h"
#include "tools/graphemes.h"

namespace fennowl::app {

namespace {

// A fence of backticks longer than any run of them in `text` (three at least).
std::string fenceFor(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Text whose longest run is three backticks gets a fence of four; text without any still gets
  // three, the fewest Markdown accepts.
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

void appendBlock(std::string& out, std::string_view info, std::string_view text) {
  const std::string fence = fenceFor(text);
  out += fence;
  out += info;
  out += '\n';
  out += text;
  // The closing fence has to start its own line. Empty text needs no extra line feed, because the
  // one after `info` already ends the line.
  if (!text.empty() && text.back() != '\n') out += '\n';
  out += fence;
  out += "\n\n";
}

// Strips line feeds from the end of `out`, not just of `text`, so an empty message after "##
// You\n\n" still leaves exactly one blank line after the heading.
void appendText(std::string& out, std::string_view text) {
  out += text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += "\n\n";
}

}  // namespace

std::string transcriptMarkdown(std::string_view name, const std::vector<ChatMessage>& messages,
                               std::string_view header) {
  std::string out = "# ";
  // A title is one line.
  for (const char c : name) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += "\n\n";
  if (!header.empty()) {
    out += '_';
    out += header;
    out += "_\n\n";
  }
  for (const ChatMessage& m : messages) {
    switch (m.role) {
      case ChatMessage::Role::user:
        out += "## You\n\n";
        appendText(out, m.text);
        if (!m.images.empty()) out += "_(" + std::to_string(m.images.size()) + " image(s) attached)_\n\n";
        break;
      case ChatMessage::Role::system:
        out += "## Note\n\n";
        appendText(out, m.text);
        break;
      case ChatMessage::Role::tool:
        out += "### Tool result\n\n";
        appendBlock(out, "text", m.text);
        break;
      case ChatMessage::Role::assistant: {
        // The mark a stopped turn leaves, with no text of its own: nothing
        // to write.
        if (m.text.empty() && (!m.toolCalls || m.toolCalls->empty()) && (!m.reasoning || m.reasoning->empty()) &&
            !(m.answer && m.answer->errorMessage))
          break;
        out += "## Assistant";
        if (m.answer && m.answer->model) out += " (" + *m.answer->model + ")";
        out += "\n\n";
        if (m.reasoning && !m.reasoning->empty()) {
          out += "Thinking:\n\n";
          appendBlock(out, "text", *m.reasoning);
        }
        if (!m.text.empty()) appendText(out, m.text);
        if (m.toolCalls) {
          for (const ToolCall& call : *m.toolCalls) {
            out += "Tool call `" + call.name + "`:\n\n";
            appendBlock(out, "json", call.arguments);
          }
        }
        if (m.answer && m.answer->errorMessage) out += "**Failed:** " + *m.answer->errorMessage + "\n\n";
        break;
      }
    }
  }
  while (out.size() > 1 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string_view transcriptExtension(TranscriptFormat format) {
  return format == TranscriptFormat::jsonLines ? ".jsonl" : ".md";
}

std::string cleanFileStem(std::string_view name, std::string_view fallback) {
  std::string out;
  // A separator still owed. It is written only before the next kept character, so "a / b" becomes
  // "a b" and separators at either end leave nothing.
  bool space = false;
  for (const char32_t c : utf8_text::to_code_points(utf8_text::to_lossy(name))) {
    const bool refused = c < 0x20 || c == 0x7F || c == 0xFFFD || std::u32string_view(U"/\\:*?\"<>|`$'!#;&{}[]").find(c) !=
                                                     std::u32string_view::npos;
    if (refused || utf8_text::is_white_space(c)) {
      space = true;
      continue;
    }
    // Looks at `out` before an owed space is written, so "a. .b" also loses its second dot and
    // becomes "a. b".
    if (c == '.' && !out.empty() && out.back() == '.') continue;  // no doubled dots
    if (space && !out.empty()) out += ' ';
    space = false;
    utf8_text::append(out, c);
  }
  // At most 80 characters; what could not be read as text is left out. A
  // longer name is cut after its last whole word, and only a single word
  // longer than that is cut inside it (between two characters).
  constexpr std::size_t kMaxChars = 80;
  if (graphemes::count(out, kMaxChars) > kMaxChars) {
    const std::string_view head = graphemes::prefix(out, kMaxChars);
    // The index is in range, since the count above showed that `out` goes on past `head`. A space
    // there means that `head` already ends with a whole word.
    const bool atWordEnd = out[head.size()] == ' ';
    const std::size_t lastSpace = head.rfind(' ');
    out = std::string(atWordEnd || lastSpace == std::string_view::npos ? head : head.substr(0, lastSpace));
  }
  // Trimming comes after the cut, which can leave a dot or dash at the new end. `fallback` is
  // returned as given, without this cleaning.
  auto trimmable = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  while (!out.empty() && trimmable(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && trimmable(out[start])) ++start;
  out.erase(0, start);
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace fennowl::app
