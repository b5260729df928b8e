/*
 * Flattens a request's messages into one text for the route classifier; a missing field counts the
 * same as a blank one, and a request with nothing but blanks gives an empty text.
 */
#include "proxy/canonical.h"

#include "base/utf8_text.h"

namespace fennowl::proxy {

std::string CanonicalChatRequest::classification_text() const {
  std::string out;
  bool first = true;
  for (const auto& m : messages) {
    const std::string_view content = m.content ? utf8_text::trim(*m.content) : std::string_view();
    const std::string_view reasoning =
        m.reasoning_content ? utf8_text::trim(*m.reasoning_content) : std::string_view();
    // Skipped before the separator is written, so a blank message leaves no empty line: "a", " ",
    // "b" gives "a\nb".
    if (content.empty() && reasoning.empty()) continue;
    if (!first) out += '\n';
    first = false;
    if (!content.empty() && !reasoning.empty()) {
      out += content;
      out += '\n';
      out += reasoning;
    } else {
      out += content.empty() ? reasoning : content;
    }
  }
  return out;
}

}  // namespace fennowl::proxy
