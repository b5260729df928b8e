#include "model_manifest.h"

#include "base/paths.h"
#include "base/utf8_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#ifndef FENNOWL_SOURCE_DIR
#define FENNOWL_SOURCE_DIR "."
#endif

namespace fennowl::model_manifest {

namespace fs = std::filesystem;

std::string default_min_macos() { return "15.0"; }
std::string default_arch() { return "arm64"; }
std::string default_cache_type() { return "f16"; }


namespace {

// ---------------------------------------------------------------------------
// A small strict JSON reader that deserialises straight into the manifest
// types and reports every fault with its line and column (the column is the
// count of bytes consumed on the current line).

struct ParseFail {
  std::string message;
};

constexpr int kMaxDepth = 128;

struct NumberToken {
  std::string text;
  bool negative = false;
  bool fractional = false;  // has a fraction or an exponent
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  [[noreturn]] void fail(const std::string& msg) const {
    throw ParseFail{fmt::format("{} at line {} column {}", msg, line_, col_)};
  }

  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  void bump() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        bump();
      else
        break;
    }
  }

  // Skips whitespace and returns the next byte; fails at the end of input.
  int peek_value() {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    return peek();
  }

  void expect_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (s_[i_] != c) {
        bump();
        fail("expected ident");
      }
      bump();
    }
  }

  std::string read_string() {
    // At the opening quote.
    bump();
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        bump();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        bump();
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        bump();
        continue;
      }
      bump();
      if (at_end()) fail("EOF while parsing a string");
      char e = s_[i_];
      bump();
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
          std::uint32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\') fail("unexpected end of hex escape");
            bump();
            if (peek() != 'u') fail("unexpected end of hex escape");
            bump();
            std::uint32_t lo = read_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8_text::append(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  NumberToken read_number() {
    NumberToken t;
    auto take = [&] {
      t.text += s_[i_];
      bump();
    };
    auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (peek() == '-') {
      t.negative = true;
      take();
    }
    if (!digit()) fail("invalid number");
    if (peek() == '0') {
      take();
      if (digit()) fail("invalid number");
    } else {
      while (digit()) take();
    }
    if (peek() == '.') {
      t.fractional = true;
      take();
      if (!digit()) fail("invalid number");
      while (digit()) take();
    }
    if (peek() == 'e' || peek() == 'E') {
      t.fractional = true;
      take();
      if (peek() == '+' || peek() == '-') take();
      if (!digit()) fail("invalid number");
      while (digit()) take();
    }
    return t;
  }

  // Consumes one value of any kind and describes it for a type error.
  std::string describe_and_skip() {
    int c = peek_value();
    switch (c) {
      case '"': return fmt::format("string {}", quote(read_string()));
      case 't': expect_literal("true"); return "boolean `true`";
      case 'f': expect_literal("false"); return "boolean `false`";
      case 'n': expect_literal("null"); return "null";
      case '[': skip_value(0); return "sequence";
      case '{': skip_value(0); return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          NumberToken t = read_number();
          return t.fractional ? fmt::format("floating point `{}`", t.text) : fmt::format("integer `{}`", t.text);
        }
        bump();
        fail("expected value");
    }
  }

  [[noreturn]] void type_error(std::string_view expected) {
    std::string what = describe_and_skip();
    fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  // Validates and skips any JSON value.
  void skip_value(int depth) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded");
    int c = peek_value();
    switch (c) {
      case '"': read_string(); return;
      case 't': expect_literal("true"); return;
      case 'f': expect_literal("false"); return;
      case 'n': expect_literal("null"); return;
      case '[': {
        bump();
        if (peek_value() == ']') {
          bump();
          return;
        }
        for (;;) {
          skip_value(depth + 1);
          int d = peek_value();
          bump();
          if (d == ']') return;
          if (d != ',') fail("expected `,` or `]`");
          if (peek_value() == ']') {
            bump();
            fail("trailing comma");
          }
        }
      }
      case '{': {
        bump();
        if (peek_value() == '}') {
          bump();
          return;
        }
        for (;;) {
          if (peek_value() != '"') {
            bump();
            fail("key must be a string");
          }
          read_string();
          if (peek_value() != ':') {
            bump();
            fail("expected `:`");
          }
          bump();
          skip_value(depth + 1);
          int d = peek_value();
          bump();
          if (d == '}') return;
          if (d != ',') fail("expected `,` or `}`");
          if (peek_value() == '}') {
            bump();
            fail("trailing comma");
          }
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          read_number();
          return;
        }
        bump();
        fail("expected value");
    }
  }

  // Typed readers -----------------------------------------------------------

  bool is_null_next() { return peek_value() == 'n'; }
  void read_null() { expect_literal("null"); }

  std::string read_str() {
    if (peek_value() != '"') type_error("a string");
    return read_string();
  }

  bool read_bool() {
    int c = peek_value();
    if (c == 't') {
      expect_literal("true");
      return true;
    }
    if (c == 'f') {
      expect_literal("false");
      return false;
    }
    type_error("a boolean");
  }

  // An integer in [min, max]; `ty` names the type in messages.
  template <class T>
  T read_int(std::string_view ty) {
    int c = peek_value();
    if (!(c == '-' || (c >= '0' && c <= '9'))) type_error(ty);
    NumberToken t = read_number();
    if (t.fractional) fail(fmt::format("invalid type: floating point `{}`, expected {}", t.text, ty));
    // Magnitude, saturating far beyond any accepted range.
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char ch : std::string_view(t.text).substr(t.negative ? 1 : 0)) {
      unsigned d = static_cast<unsigned>(ch - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    bool in_range;
    T value{};
    if constexpr (std::is_signed_v<T>) {
      const auto lim_neg = static_cast<std::uint64_t>(-static_cast<std::int64_t>(std::numeric_limits<T>::min()));
      const auto lim_pos = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      in_range = !overflow && (t.negative ? mag <= lim_neg : mag <= lim_pos);
      if (in_range) value = t.negative ? static_cast<T>(-static_cast<std::int64_t>(mag)) : static_cast<T>(mag);
    } else {
      in_range = !overflow && (!t.negative || mag == 0) && mag <= std::numeric_limits<T>::max();
      if (in_range) value = static_cast<T>(mag);
    }
    if (!in_range) fail(fmt::format("invalid value: integer `{}`, expected {}", t.text, ty));
    return value;
  }

  ModelTier read_tier() {
    if (peek_value() != '"') type_error("variant identifier");
    std::string w = read_string();
    static constexpr std::array<std::pair<std::string_view, ModelTier>, 4> kTiers{{
        {"tiny", ModelTier::Tiny},
        {"small", ModelTier::Small},
        {"default", ModelTier::Default},
        {"large", ModelTier::Large},
    }};
    for (const auto& [word, tier] : kTiers)
      if (w == word) return tier;
    fail(fmt::format("unknown variant `{}`, expected one of `tiny`, `small`, `default`, `large`", w));
  }

  // Reads an object, calling `on_key(key)` for every key that `known` accepts
  // with the reader placed before the value; the values of other keys are
  // skipped. A known key may occur once.
  void read_object(std::string_view what, const std::function<bool(const std::string&)>& known,
                   const std::function<void(const std::string&)>& on_key) {
    if (peek_value() != '{') type_error(what);
    bump();
    std::set<std::string> seen;
    if (peek_value() == '}') {
      bump();
      return;
    }
    for (;;) {
      if (peek_value() != '"') {
        bump();
        fail("key must be a string");
      }
      std::string key = read_string();
      if (peek_value() != ':') {
        bump();
        fail("expected `:`");
      }
      bool is_known = known(key);
      if (is_known && !seen.insert(key).second) fail(fmt::format("duplicate field `{}`", key));
      bump();
      if (is_known)
        on_key(key);
      else
        skip_value(1);
      int d = peek_value();
      bump();
      if (d == '}') return;
      if (d != ',') fail("expected `,` or `}`");
      if (peek_value() == '}') {
            bump();
            fail("trailing comma");
          }
    }
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

 private:
  std::uint32_t read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      char h = s_[i_];
      bump();
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        fail("invalid escape");
    }
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
};

// Field tables -------------------------------------------------------------

constexpr std::array<std::string_view, 25> kModelFields{
    "id",           "name",         "filename",       "quant",          "size_bytes",
    "sha256",       "url",          "min_ram_gb",     "min_macos",      "arch",
    "ctx_size",     "n_gpu_layers", "app_support_subdir", "tier",        "cache_type_k",
    "cache_type_v", "auto_select",  "bundled",        "spec_type",      "spec_draft_n_max",
    "n_slots",      "cache_type_k_draft", "cache_type_v_draft", "cache_ram_mib", "runtime_ram_gb"};

constexpr std::array<std::string_view, 11> kRequiredModelFields{
    "id",         "name",     "filename",     "quant",             "size_bytes", "sha256",
    "url",        "min_ram_gb", "ctx_size",   "n_gpu_layers",      "app_support_subdir"};

constexpr std::array<std::string_view, 3> kManifestFields{"version", "models", "default_model"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, const std::string& key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

ModelDef read_model(Reader& r) {
  ModelDef m;
  std::set<std::string> present;
  auto opt_str = [&]() -> std::optional<std::string> {
    if (r.is_null_next()) {
      r.read_null();
      return std::nullopt;
    }
    return r.read_str();
  };
  auto opt_u32 = [&]() -> std::optional<std::uint32_t> {
    if (r.is_null_next()) {
      r.read_null();
      return std::nullopt;
    }
    return r.read_int<std::uint32_t>("u32");
  };
  r.read_object(
      "struct ModelDef", [](const std::string& key) { return in(kModelFields, key); },
      [&](const std::string& key) {
        present.insert(key);
        if (key == "id") m.id = r.read_str();
        else if (key == "name") m.name = r.read_str();
        else if (key == "filename") m.filename = r.read_str();
        else if (key == "quant") m.quant = r.read_str();
        else if (key == "size_bytes") m.size_bytes = r.read_int<std::uint64_t>("u64");
        else if (key == "sha256") m.sha256 = r.read_str();
        else if (key == "url") m.url = r.read_str();
        else if (key == "min_ram_gb") m.min_ram_gb = r.read_int<std::uint32_t>("u32");
        else if (key == "min_macos") m.min_macos = r.read_str();
        else if (key == "arch") m.arch = r.read_str();
        else if (key == "ctx_size") m.ctx_size = r.read_int<std::uint32_t>("u32");
        else if (key == "n_gpu_layers") m.n_gpu_layers = r.read_int<std::int32_t>("i32");
        else if (key == "app_support_subdir") m.app_support_subdir = r.read_str();
        else if (key == "tier") m.tier = r.read_tier();
        else if (key == "cache_type_k") m.cache_type_k = r.read_str();
        else if (key == "cache_type_v") m.cache_type_v = r.read_str();
        else if (key == "auto_select") m.auto_select = r.read_bool();
        else if (key == "bundled") m.bundled = r.read_bool();
        else if (key == "spec_type") m.spec_type = opt_str();
        else if (key == "spec_draft_n_max") m.spec_draft_n_max = opt_u32();
        else if (key == "n_slots") m.n_slots = opt_u32();
        else if (key == "cache_type_k_draft") m.cache_type_k_draft = opt_str();
        else if (key == "cache_type_v_draft") m.cache_type_v_draft = opt_str();
        else if (key == "cache_ram_mib") m.cache_ram_mib = opt_u32();
        else if (key == "runtime_ram_gb") m.runtime_ram_gb = opt_u32();
      });
  for (auto f : kRequiredModelFields)
    if (!present.count(std::string(f))) r.fail(fmt::format("missing field `{}`", f));
  return m;
}

Manifest read_manifest(Reader& r) {
  Manifest out;
  std::set<std::string> present;
  r.read_object(
      "struct Manifest", [](const std::string& key) { return in(kManifestFields, key); },
      [&](const std::string& key) {
        present.insert(key);
        if (key == "version") {
          out.version = r.read_int<std::uint32_t>("u32");
        } else if (key == "default_model") {
          out.default_model_id = r.read_str();
        } else {  // models
          if (r.peek_value() != '[') r.type_error("a sequence");
          r.bump();
          std::vector<ModelDef> models;
          if (r.peek_value() == ']') {
            r.bump();
          } else {
            for (;;) {
              models.push_back(read_model(r));
              int d = r.peek_value();
              r.bump();
              if (d == ']') break;
              if (d != ',') r.fail("expected `,` or `]`");
              if (r.peek_value() == ']') {
                r.bump();
                r.fail("trailing comma");
              }
            }
          }
          out.models = std::move(models);
        }
      });
  for (auto f : kManifestFields)
    if (!present.count(std::string(f))) r.fail(fmt::format("missing field `{}`", f));
  return out;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text) {
  try {
    Reader r(text);
    Manifest m = read_manifest(r);
    r.skip_ws();
    if (!r.at_end()) {
      r.bump();
      r.fail("trailing characters");
    }
    return m;
  } catch (const ParseFail& f) {
    return Error("Failed to parse model manifest JSON", f.message);
  }
}

Result<Manifest> Manifest::from_file(const fs::path& path) {
  std::string context = fmt::format("Failed to read manifest: {}", path.string());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error(context, std::generic_category().message(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno) return Error(context, std::generic_category().message(read_errno));
  if (!utf8_text::is_valid(text)) return Error(context, "stream did not contain valid UTF-8");
  return parse(text);
}

Result<const ModelDef*> Manifest::default_model() const {
  for (const auto& m : models)
    if (m.id == default_model_id) return &m;
  return Error(fmt::format("Default model '{}' not found in manifest", default_model_id));
}

const ModelDef* Manifest::select_initial_model(std::uint32_t ram_gb) const {
  std::vector<const ModelDef*> fits;
  for (const auto& m : models)
    if (m.auto_select && m.min_ram_gb <= ram_gb) fits.push_back(&m);
  std::stable_sort(fits.begin(), fits.end(),
                   [](const ModelDef* a, const ModelDef* b) { return a->min_ram_gb > b->min_ram_gb; });
  return fits.empty() ? nullptr : fits.front();
}

Result<fs::path> ModelDef::model_path() const {
  const auto home = paths::home();
  if (!home) return Error("$HOME must be set");
  fs::path dir = fs::path(*home) / "Library/Application Support" / app_support_subdir;
  std::error_code ec;
  fs::create_directories(dir, ec);  // best effort: the existence check that follows reports the rest
  return dir / filename;
}

std::optional<fs::path> ModelDef::bundled_path() const { return bundled_path(running_program_path()); }

std::optional<fs::path> ModelDef::bundled_path(const std::optional<fs::path>& program) const {
  if (!program) return std::nullopt;
  fs::path macos = program->parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (!program->has_parent_path() || !macos.has_parent_path() || !contents.has_parent_path() ||
      macos.filename().empty() || contents.filename().empty() || bundle.filename().empty())
    return std::nullopt;
  std::string name = bundle.filename().string();
  if (!utf8_text::is_valid(name) || name.size() < 4 || name.substr(name.size() - 4) != ".app") return std::nullopt;
  fs::path candidate = contents / "Resources" / "Models" / filename;
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> running_program_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  auto p = fs::canonical(buf, ec);
  if (ec) return fs::path(buf);
  return p;
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

fs::path checkout_dir() { return fs::path(FENNOWL_SOURCE_DIR); }

Result<Manifest> find_manifest() { return find_manifest(running_program_path(), checkout_dir()); }

Result<Manifest> find_manifest(const std::optional<fs::path>& program, const fs::path& checkout) {
  if (program && program->has_parent_path() && program->parent_path().has_parent_path()) {
    fs::path grand = program->parent_path().parent_path();
    if (!grand.empty()) {
      fs::path candidate = grand / "Resources" / "model-manifest.json";
      if (path_exists(candidate)) return Manifest::from_file(candidate);
    }
  }
  fs::path dev = checkout / "model-manifest.json";
  if (path_exists(dev)) return Manifest::from_file(dev);
  return Error("model-manifest.json not found. Expected in app bundle (Contents/Resources/) or repo root.");
}

}  // namespace fennowl::model_manifest

namespace fennowl::orchestrator {

namespace fs = std::filesystem;

Result<fs::path> find_model_file(const model_manifest::ModelDef& model) {
  return find_model_file(model, model_manifest::running_program_path());
}

Result<fs::path> find_model_file(const model_manifest::ModelDef& model, const std::optional<fs::path>& program) {
  auto path = model.model_path();
  FENNOWL_TRY(path);
  std::error_code ec;
  if (fs::exists(*path, ec)) return *path;
  if (auto bundled = model.bundled_path(program)) return *bundled;
  return Error(fmt::format(
      "Model not found at {}.\nThe Fennowl app downloads the model on first launch.\nFor development: download {} "
      "and place it in ~/Library/Application Support/{}/",
      path->string(), model.filename, model.app_support_subdir));
}

}  // namespace fennowl::orchestrator
