/*
 * Turns a JSON tree into text by appending to one output string. Both dump() overloads start the
 * recursive write() at depth 0, and it sends keys and string values through append_string(). Valid
 * UTF-8 is copied there in runs between escapes, while invalid text goes to the library's own
 * writer. No state is kept between calls.
 */
#include "base/json_text.h"

#include "base/utf8_text.h"

#include <cstring>

namespace fennowl::json_text {

namespace {

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }


template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::object: {
      // Returning before any newline is added keeps an empty object as "{}" in indented output
      // too.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // An indent of 0 still breaks lines, just without spaces. With indent 2 at depth 1,
        // members get 4 spaces and the closing brace 2.
        if (indent >= 0) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
        }
        append_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
      }
      out += '}';
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) {
          out += '\n';
          out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
        }
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
      }
      out += ']';
      return;
    }
    case T::string:
      append_string(out, v.template get_ref<const typename J::string_t&>());
      return;
    default:
      // Numbers, booleans and null use the library's own formatting, so float digits match its
      // dump().
      out += v.dump();
      return;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (!utf8_text::is_valid(s)) {
    // The library's result already has its quotes, so nothing may be added around it.
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skip eight plain bytes at a time: no quote, no backslash, no control.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
      // Each term sets a byte's top bit on a match: a quote XORs to 0x00, and subtracting 1 gives
      // 0xFF. A borrow may also flag a higher neighbour, which is harmless because needs_escape()
      // decides byte by byte after the break.
      std::uint64_t special = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                              ((w - ones * 0x20) & ~w & highs);
      if (special) break;
      i += 8;
    }
    // The skip can land exactly on the end, where s[i] must not be read.
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    // For a"b this copies "a" at i = 1 and moves run to 2; the append after the loop copies "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string dump(const nlohmann::json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace fennowl::json_text
