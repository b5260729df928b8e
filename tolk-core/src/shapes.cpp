#include "shapes.h"

#include <algorithm>
#include <optional>

#include "paths.h"
#include "words.h"

namespace tolk::walker {

namespace {

// Shapes followed per word, and the nesting of ${...} read inside each other.
constexpr std::size_t kMaxShapes = 16;
constexpr int kShapeDepth = 8;

void shape_text(Shapes& s, std::string_view t) {
  if (t.empty()) return;
  for (Shape& sh : s.list) {
    sh.text += t;
    sh.trails = false;
  }
}

void shape_hole(Shapes& s) {
  for (Shape& sh : s.list) {
    if (sh.text.empty()) sh.leads = true;
    if (!sh.trails) sh.text += '*';  // two unknown parts in a row are one
    sh.trails = true;
  }
}

// Each shape continues with each of the alternatives.
void shape_choice(Shapes& s, const std::vector<Shapes>& alternatives) {
  std::vector<Shape> out;
  for (const Shape& head : s.list) {
    for (const Shapes& alt : alternatives) {
      s.names_secret = s.names_secret || alt.names_secret;
      s.too_many = s.too_many || alt.too_many;
      for (const Shape& tail : alt.list) {
        if (out.size() == kMaxShapes) {
          s.too_many = true;
          break;
        }
        Shape joined = head;
        std::string_view rest = tail.text;
        if (head.trails && tail.leads) rest.remove_prefix(1);
        if (head.text.empty()) joined.leads = tail.leads;
        joined.text += rest;
        if (!tail.text.empty()) joined.trails = tail.trails;
        out.push_back(std::move(joined));
      }
    }
  }
  s.list = std::move(out);
}

Shapes hole_shapes() {
  Shapes s;
  shape_hole(s);
  return s;
}

// The index of the character that closes what opens at `open` (one of "(",
// "{" or "`"), quotes and backslashes inside taken into account; npos when
// it stays open.
std::size_t closing(std::string_view w, std::size_t open) {
  const char o = w[open];
  const char c = o == '(' ? ')' : o == '{' ? '}' : '`';
  int level = 1;
  for (std::size_t i = open + 1; i < w.size(); ++i) {
    const char ch = w[i];
    if (ch == '\\') {
      ++i;
    } else if (o == '`') {
      if (ch == '`') return i;
    } else if (ch == '\'') {
      i = w.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (ch == '"') {
      for (++i; i < w.size() && w[i] != '"'; ++i) {
        if (w[i] == '\\') ++i;
      }
      if (i >= w.size()) return std::string_view::npos;
    } else if (ch == o) {
      ++level;
    } else if (ch == c && --level == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_special_parameter(char c) { return std::string_view("@*#?-$!0123456789").find(c) != std::string_view::npos; }

// The value of a variable as the path rules know it: HOME, and what `vars`
// holds (the working folder as PWD where the walker knows it).
std::optional<std::string> known_value(std::string_view name, const Context& ctx) {
  if (name == "HOME") return paths::path_text(ctx.home);
  auto it = ctx.vars.find(std::string(name));
  if (it == ctx.vars.end()) return std::nullopt;
  return it->second;
}

class ShapeReader {
 public:
  explicit ShapeReader(const Context& ctx) : ctx_(ctx) {}

  Shapes read(std::string_view w, int depth) {
    Shapes s;
    if (depth > kShapeDepth) {
      s.too_many = true;  // nested past what is followed: may name anything
      return s;
    }
    std::size_t i = tilde(w, s);
    bool in_double = false;
    while (i < w.size()) {
      const char c = w[i];
      if (c == '"') {
        in_double = !in_double;
        ++i;
      } else if (c == '\\') {
        if (i + 1 < w.size()) shape_text(s, w.substr(i + 1, 1));
        i += 2;
      } else if (c == '\'' && !in_double) {
        std::size_t end = w.find('\'', i + 1);
        if (end == std::string_view::npos) end = w.size();
        shape_text(s, w.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '`') {
        i = substitution(w, i, i + 1, s);
      } else if (c == '$') {
        i = dollar(w, i, in_double, depth, s);
      } else if ((c == '<' || c == '>') && !in_double && i + 1 < w.size() && w[i + 1] == '(') {
        i = substitution(w, i + 1, i + 2, s);
      } else {
        shape_text(s, w.substr(i, 1));
        ++i;
      }
    }
    return s;
  }

 private:
  // A leading "~" and its prefix (up to the first "/"); where the rest of
  // the word begins.
  std::size_t tilde(std::string_view w, Shapes& s) {
    if (w.empty() || w[0] != '~') return 0;
    const std::size_t end = std::min(w.find('/'), w.size());
    const std::string_view prefix = w.substr(1, end - 1);
    if (prefix.find_first_of("\"'\\$`") != std::string_view::npos) return 0;
    std::optional<std::string> value;
    if (prefix == "+") {
      value = known_value("PWD", ctx_);
    } else if (prefix == "-") {
      value = known_value("OLDPWD", ctx_);
    } else if (prefix.empty() || (prefix[0] != '+' && prefix[0] != '-' && (prefix[0] < '0' || prefix[0] > '9'))) {
      value = paths::path_text(ctx_.home);  // ours, or a user's who may be us
    }
    if (value) {
      shape_text(s, *value);
    } else {
      shape_hole(s);
    }
    return end;
  }

  // $(...), `...`, <(...): a part only run time knows. `inner` is where its
  // text begins, `open` the character that opens it.
  std::size_t substitution(std::string_view w, std::size_t open, std::size_t inner, Shapes& s) {
    std::size_t end = closing(w, open);
    if (end == std::string_view::npos) end = w.size();
    s.names_secret = s.names_secret || paths::may_name_secret(w.substr(inner, end - inner));
    shape_hole(s);
    return end + 1;
  }

  std::size_t dollar(std::string_view w, std::size_t i, bool in_double, int depth, Shapes& s) {
    if (i + 1 >= w.size()) {
      shape_text(s, "$");
      return i + 1;
    }
    const char n = w[i + 1];
    if (n == '(') return substitution(w, i + 1, i + 2, s);  // also $((...)): digits, but any
    if (n == '{') {
      std::size_t end = closing(w, i + 1);
      if (end == std::string_view::npos) end = w.size();
      parameter(w.substr(i + 2, end - i - 2), depth, s);
      return end + 1;
    }
    if (n == '\'' && !in_double) {
      std::size_t end = i + 2;
      while (end < w.size() && w[end] != '\'') end += w[end] == '\\' ? 2 : 1;
      end = std::min(end, w.size());
      if (auto v = unquote_ansi_c(w.substr(i, std::min(end + 1, w.size()) - i))) {
        shape_text(s, *v);
      } else {
        shape_hole(s);
      }
      return end + 1;
    }
    if (n == '"') return i + 1;  // $"..." is a double-quoted string
    if (is_special_parameter(n)) {
      shape_hole(s);
      return i + 2;
    }
    std::size_t j = i + 1;
    while (j < w.size()) {
      char32_t cp = 0;
      const std::size_t len = paths::decode_utf8(w, j, &cp);
      if (!paths::is_name_char(cp)) break;
      j += len;
    }
    if (j == i + 1) {
      shape_text(s, "$");
      return i + 1;
    }
    variable(w.substr(i + 1, j - i - 1), s);
    return j;
  }

  void variable(std::string_view name, Shapes& s) {
    if (auto v = known_value(name, ctx_)) {
      shape_text(s, *v);
    } else {
      shape_hole(s);
    }
  }

  // The inside of ${...}. A default or alternate value (":-", "-", ":=",
  // "=", ":+", "+") is text the word may become, and so is a replacement's
  // new text within the value; every other operation on a value gives one
  // only run time knows.
  void parameter(std::string_view inner, int depth, Shapes& s) {
    if (inner.empty() || inner[0] == '#' || inner[0] == '!') {
      shape_hole(s);
      return;
    }
    std::size_t j = 0;
    if (is_special_parameter(inner[0])) {
      j = 1;
    } else {
      while (j < inner.size()) {
        char32_t cp = 0;
        const std::size_t len = paths::decode_utf8(inner, j, &cp);
        if (!paths::is_name_char(cp)) break;
        j += len;
      }
    }
    const std::string_view name = inner.substr(0, j);
    std::string_view op = inner.substr(j);
    const std::optional<std::string> value =
        j == 0 || is_special_parameter(inner[0]) ? std::nullopt : known_value(name, ctx_);
    if (op.empty()) {
      value ? shape_text(s, *value) : shape_hole(s);
      return;
    }
    if (op[0] == '/') {
      // A replacement: the value with the new text somewhere in it.
      std::size_t sep = std::string_view::npos;
      for (std::size_t k = op.size() > 1 && op[1] == '/' ? 2 : 1; k < op.size(); ++k) {
        if (op[k] == '\\') {
          ++k;
        } else if (op[k] == '/') {
          sep = k;
          break;
        }
      }
      shape_hole(s);
      if (sep != std::string_view::npos) {
        shape_choice(s, {read(op.substr(sep + 1), depth + 1)});
        shape_hole(s);
      }
      return;
    }
    if (op[0] == ':') op.remove_prefix(1);
    if (op.empty() || std::string_view("-=+?").find(op[0]) == std::string_view::npos) {
      shape_hole(s);
      return;
    }
    const char kind = op[0];
    const std::string_view word = op.substr(1);
    if (kind == '?') {
      value ? shape_text(s, *value) : shape_hole(s);
    } else if (kind == '+') {
      if (value) {
        shape_choice(s, {read(word, depth + 1)});
      } else {
        shape_choice(s, {Shapes{}, read(word, depth + 1)});
      }
    } else if (value) {
      shape_text(s, *value);
    } else {
      shape_choice(s, {hole_shapes(), read(word, depth + 1)});
    }
  }

  const Context& ctx_;
};


}  // namespace

Shapes read_shapes(std::string_view word, const Context& ctx) {
  Shapes s = ShapeReader(ctx).read(word, 0);
  std::vector<Shape> out;
  for (const Shape& sh : s.list) {
    if (!paths::has_brace_alternatives(sh.text)) {
      out.push_back(sh);
      continue;
    }
    std::vector<std::string> words;
    expand_braces(sh.text, words, 0, kBraceDepth);
    for (auto& w : words) {
      if (paths::has_brace_alternatives(w) || out.size() == kMaxShapes * 4) s.too_many = true;
      out.push_back(Shape{std::move(w), sh.leads, sh.trails});
    }
  }
  s.list = std::move(out);
  return s;
}

}  // namespace tolk::walker
