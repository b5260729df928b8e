/*
 * Turns a JSON text into a tree of nodes by recursive descent. One cursor moves forward over the
 * bytes; the first byte of a value picks its reader, and the array and object readers call back
 * for their contents. The first problem ends the parse and is handed up through the levels
 * unchanged. Nodes carry byte offsets only; line and column are worked out by rescanning the text
 * when a message is built. For that a parsed document keeps a view of the text, not a copy, so the
 * text must outlive it while messages are still wanted.
 */
#include "proxy/json_doc.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::proxy::json_doc {

namespace {

// Counts open arrays and objects: the outermost one is level 1, so 128 nested brackets are read
// and the 129th is refused. Scalars add no level.
constexpr int kMaxDepth = 128;

// Offset of the last byte read before `offset` was reached: errors at the
// end of the text point at the last byte there is.
class DocParser {
 public:
  explicit DocParser(std::string_view text) : s_(text) {}

  Result<Node> run() {
    Node root;
    if (auto st = value(root, 0); !st) return std::move(st).error();
    skip_ws();
    if (pos_ < s_.size()) return fail("trailing characters", pos_);
    return root;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  Error fail(std::string_view message, std::size_t offset) const {
    return Error(ErrorKind::invalid_input, fmt::format("{} at {}", message, position_text(s_, offset)));
  }
  Error eof(std::string_view what) const {
    return Error(ErrorKind::invalid_input,
                 fmt::format("EOF while parsing {} at {}", what, position_text(s_, s_.size())));
  }

  // Takes only the four blanks JSON knows. Other bytes, such as a form feed or a byte order mark,
  // stay and fail as an unexpected value.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Needs a fresh node: the readers append to its text, items and members and set only the fields
  // of their own kind. On success the cursor stands just past the value.
  Status value(Node& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return eof("a value");
    const char c = s_[pos_];
    switch (c) {
      case 'n': return literal(out, "null", Node::Kind::null, false);
      case 't': return literal(out, "true", Node::Kind::boolean, true);
      case 'f': return literal(out, "false", Node::Kind::boolean, false);
      case '"':
        out.kind = Node::Kind::string;
        return string(out.text, out.end);
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expected value", pos_);
    }
  }

  // Compares byte by byte to tell a cut word from a wrong one: "tru" is an early end, "trux" fails
  // at the x. What follows the word is the caller's concern, so a top-level "nullx" fails as
  // trailing characters.
  Status literal(Node& out, std::string_view word, Node::Kind kind, bool b) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= s_.size()) return eof("a value");
      if (s_[pos_ + k] != word[k]) return fail("expected ident", pos_ + k);
    }
    pos_ += word.size();
    out.kind = kind;
    out.boolean = b;
    out.end = pos_ - 1;
    return {};
  }

  // Checks the grammar by hand before converting, because the strto functions also take forms JSON
  // forbids, such as hexadecimal or "inf". The spelling decides the kind: "5" is unsigned, "-5"
  // signed, and "5.0" or "5e0" floating.
  Status number(Node& out) {
    const std::size_t start = pos_;
    auto digit = [&](std::size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit(pos_)) return pos_ >= s_.size() ? eof("a value") : fail("invalid number", pos_);
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, while "01" fails at the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return fail("invalid number", pos_);
    } else {
      while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit(pos_)) return pos_ >= s_.size() ? eof("a value") : fail("invalid number", pos_);
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return pos_ >= s_.size() ? eof("a value") : fail("invalid number", pos_);
      while (digit(pos_)) ++pos_;
    }
    // The strto functions need a terminated string, which a slice of the body is not.
    const std::string text(s_.substr(start, pos_ - start));
    out.end = pos_ - 1;
    if (!is_float) {
      // The conversions set errno on overflow but never clear it, so an old value would look like
      // a failure. An integer that does not fit falls through to the double below:
      // 18446744073709551615 stays exact, 18446744073709551616 becomes floating.
      errno = 0;
      char* endp = nullptr;
      if (text[0] == '-') {
        const long long v = std::strtoll(text.c_str(), &endp, 10);
        if (errno == 0) {
          out.kind = Node::Kind::signed_integer;
          out.i = v;
          return {};
        }
      } else {
        const unsigned long long v = std::strtoull(text.c_str(), &endp, 10);
        if (errno == 0) {
          out.kind = Node::Kind::unsigned_integer;
          out.u = v;
          return {};
        }
      }
    }
    const double d = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused, as with "1e400"; a number too small for a double is accepted as
    // zero or nearly zero.
    if (!std::isfinite(d)) return fail("number out of range", pos_ - 1);
    out.kind = Node::Kind::floating;
    out.f = d;
    return {};
  }

  // The code point must not be a surrogate; the string reader rules that out first. Example: 0xE9
  // takes the two-byte form and gives C3 A9.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads four hex digits and leaves the cursor behind them; on a bad digit it stays there, so the
  // error points at it.
  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return eof("a string");
      const char c = s_[pos_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail("invalid escape", pos_);
      }
      v = v * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return v;
  }

  // Reads a string starting at the opening quote.
  Status string(std::string& out, std::size_t& end) {
    ++pos_;
    // Plain bytes are copied in runs: this marks the first byte not copied yet. The run is flushed
    // before the cursor passes a backslash and restarted after the escape, otherwise the raw
    // escape would land in the result too.
    std::size_t run = pos_;
    auto flush = [&] {
      out.append(s_.substr(run, pos_ - run));
    };
    while (true) {
      if (pos_ >= s_.size()) return eof("a string");
      // Unsigned, because where char is signed the bytes of non-ASCII text would be negative and
      // count as control characters.
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        flush();
        end = pos_;
        ++pos_;
        // Raw bytes are copied unchecked until here, so this one test covers the whole decoded
        // string. The error therefore points at the closing quote, not at the bad byte.
        if (!utf8_text::is_valid(out)) return fail("invalid unicode code point", end);
        return {};
      }
      if (b < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (b != '\\') {
        ++pos_;
        continue;
      }
      flush();
      ++pos_;
      if (pos_ >= s_.size()) return eof("a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::move(hi).error();
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape", pos_ < s_.size() ? pos_ : s_.size() - 1);
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", pos_ - 1);
      }
      run = pos_;
    }
  }

  Status array(Node& out, int depth) {
    // Checked before the cursor moves or a deeper call is made, so the error points at the bracket
    // that is one too many.
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    out.kind = Node::Kind::array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      out.end = pos_++;
      return {};
    }
    while (true) {
      // The element is read in place. The reference stays valid because nested reads grow only the
      // element's own lists, not this one.
      out.items.emplace_back();
      if (auto st = value(out.items.back(), depth); !st) return st;
      skip_ws();
      if (pos_ >= s_.size()) return eof("a list");
      if (s_[pos_] == ']') {
        out.end = pos_++;
        return {};
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      // Without this look ahead "[1,]" would still fail at the same byte, but with the vaguer
      // "expected value".
      if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma", pos_);
    }
  }

  Status object(Node& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    out.kind = Node::Kind::object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      out.end = pos_++;
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] != '"') return fail("key must be a string", pos_);
      // Members are appended without looking for an equal key, so {"a":1,"a":2} yields two entries
      // and the caller decides what a repeat means.
      Member m;
      if (auto st = string(m.key, m.key_end); !st) return st;
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      if (auto st = value(m.value, depth); !st) return st;
      out.members.push_back(std::move(m));
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] == '}') {
        out.end = pos_++;
        return {};
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma", pos_);
    }
  }
};

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  // The byte at `offset` counts; at the very end, the last byte read does.
  const std::size_t column = offset < text.size() ? offset - line_start + 1 : offset - line_start;
  return fmt::format("line {} column {}", line, column);
}

// Both integer kinds read the same in a message; they differ only in the field that holds the
// number.
std::string Node::describe() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", boolean);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", u);
    case Kind::signed_integer: return fmt::format("integer `{}`", i);
    case Kind::floating: return fmt::format("floating point `{}`", f);
    case Kind::string: {
      std::string out = "string ";
      json_text::append_string(out, text);
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Result<Document> Document::parse(std::string_view text) {
  DocParser p(text);
  auto root = p.run();
  FENNOWL_TRY(root);
  Document d;
  d.text_ = text;
  d.root_ = std::move(*root);
  return d;
}

std::string Document::at(std::string_view message, std::size_t offset) const {
  return fmt::format("{} at {}", message, position_text(text_, offset));
}

std::string Document::invalid_type(const Node& node, std::string_view expected) const {
  return at(fmt::format("invalid type: {}, expected {}", node.describe(), expected), node.end);
}

// Recurses once per level, so for parsed trees the parser's depth limit bounds this too.
nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return node.boolean;
    case Node::Kind::unsigned_integer: return node.u;
    case Node::Kind::signed_integer: return node.i;
    case Node::Kind::floating: return node.f;
    case Node::Kind::string: return node.text;
    case Node::Kind::array: {
      // Made an array explicitly, since a default JSON value is null and an empty list would turn
      // into null. The object case does the same.
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::object: {
      auto out = nlohmann::json::object();
      // Assigning by key overwrites an earlier equal one, so {"a":1,"a":2} becomes {"a":2}.
      // Document order is lost here, as nlohmann::json sorts its keys.
      for (const auto& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace fennowl::proxy::json_doc
