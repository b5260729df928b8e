#include "chatui/markdown_runs.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>

namespace fennowl::app::markdown {

// ---------------------------------------------------------------------------
// StyledText

std::size_t StyledText::intern(const Attributes& attributes) {
  for (std::size_t i = 0; i < recentCount_; ++i) {
    if (styles_[recent_[i]] == attributes) return recent_[i];
  }
  styles_.push_back(attributes);
  const std::size_t index = styles_.size() - 1;
  constexpr std::size_t slots = sizeof(recent_) / sizeof(recent_[0]);
  recent_[recentNext_] = index;
  recentNext_ = (recentNext_ + 1) % slots;
  recentCount_ = std::min(recentCount_ + 1, slots);
  return index;
}

const std::vector<Run>& StyledText::runs() const {
  if (!runsMade_) {
    runs_.clear();
    runs_.reserve(spans_.size());
    for (const auto& span : spans_) runs_.push_back(Run{span.length, styles_[span.style]});
    runsMade_ = true;
  }
  return runs_;
}

void StyledText::append(std::u16string_view text, const Attributes& attributes) {
  if (text.empty()) return;
  changed();
  text_.append(text);
  if (!spans_.empty() && styles_[spans_.back().style] == attributes) {
    spans_.back().length += text.size();
  } else {
    spans_.push_back(Span{text.size(), intern(attributes)});
  }
}

void StyledText::append(const StyledText& other) {
  std::size_t pos = 0;
  for (const auto& span : other.spans_) {
    append(std::u16string_view(other.text_).substr(pos, span.length), other.styles_[span.style]);
    pos += span.length;
  }
}

void StyledText::split(std::size_t pos) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (pos == at) return;
    if (pos < at + spans_[i].length) {
      changed();
      Span tail{at + spans_[i].length - pos, spans_[i].style};
      spans_[i].length = pos - at;
      spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
      return;
    }
    at += spans_[i].length;
  }
}

void StyledText::normalize() {
  changed();
  std::vector<Span> merged;
  merged.reserve(spans_.size());
  for (const auto& span : spans_) {
    if (span.length == 0) continue;
    if (!merged.empty() && (merged.back().style == span.style || styles_[merged.back().style] == styles_[span.style])) {
      merged.back().length += span.length;
    } else {
      merged.push_back(span);
    }
  }
  spans_ = std::move(merged);
}

void StyledText::replace(std::size_t start, std::size_t length, std::u16string_view text,
                         const Attributes& attributes) {
  start = std::min(start, text_.size());
  length = std::min(length, text_.size() - start);
  split(start);
  split(start + length);
  const Span added{text.size(), intern(attributes)};
  std::vector<Span> out;
  out.reserve(spans_.size() + 1);
  std::size_t pos = 0;
  bool placed = false;
  for (const auto& span : spans_) {
    if (pos >= start && pos < start + length) {
      pos += span.length;
      continue;
    }
    if (!placed && pos >= start) {
      out.push_back(added);
      placed = true;
    }
    pos += span.length;
    out.push_back(span);
  }
  if (!placed) out.push_back(added);
  spans_ = std::move(out);
  text_.replace(start, length, text);
  normalize();
}

void StyledText::removeLast() {
  if (text_.empty()) return;
  changed();
  text_.pop_back();
  if (--spans_.back().length == 0) spans_.pop_back();
}

const Attributes* StyledText::attributesAt(std::size_t pos) const {
  std::size_t at = 0;
  for (const auto& span : spans_) {
    if (pos < at + span.length) return &styles_[span.style];
    at += span.length;
  }
  return nullptr;
}

bool StyledText::hasCodeSpan(long start, long length) const {
  if (start < 0 || length <= 0) return false;
  auto s = static_cast<std::size_t>(start);
  auto e = s + static_cast<std::size_t>(length);
  if (e > text_.size()) return false;
  std::size_t at = 0;
  for (const auto& span : spans_) {
    std::size_t runEnd = at + span.length;
    if (runEnd > s && at < e && styles_[span.style].codeSpan) return true;
    if (at >= e) break;
    at = runEnd;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text helpers

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  if (utf8.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(needed));
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), needed, nullptr, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(needed));
  u_strToUTF8WithSub(out.data(), needed, nullptr, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

std::size_t graphemeCount(std::u16string_view text) {
  // Plain text below the combining marks is one character per code unit
  // (a carriage return before a line feed cannot occur: lines are split).
  bool simple = std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x20 && c < 0x300; });
  if (simple) return text.size();
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, reinterpret_cast<const UChar*>(text.data()),
                                 static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) || it == nullptr) return text.size();
  std::size_t count = 0;
  ubrk_first(it);
  while (ubrk_next(it) != UBRK_DONE) ++count;
  ubrk_close(it);
  return count;
}

namespace {

bool isHorizontalSpace(char16_t c) { return c == u'\t' || u_isblank(c); }

// Characters that the regular expressions' "." does not match.
bool isLineTerminator(char16_t c) {
  return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// "\s" of the regular expressions.
bool isPatternSpace(char16_t c) { return c == u'\t' || c == u'\n' || c == 0x0B || c == u'\f' || c == u'\r' || u_isUWhiteSpace(c); }

}  // namespace

std::u16string_view trimHorizontal(std::u16string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isHorizontalSpace(text[b])) ++b;
  while (e > b && isHorizontalSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// ---------------------------------------------------------------------------
// Fonts and paragraph styles

Font body(Weight weight) { return Font{false, bodySize, weight, false}; }
Font mono(double size) { return Font{true, size, Weight::regular, false}; }

double headerSize(int level) {
  static constexpr double sizes[] = {22, 19, 17, 15.5, 14.5, 14};
  level = std::clamp(level, 1, 6);
  return sizes[level - 1];
}

Font headerFont(int level) { return Font{false, headerSize(level), Weight::semibold, false}; }

Paragraph headerParagraph() {
  Paragraph p;
  p.spacingBefore = 6;
  p.spacingAfter = 2;
  return p;
}

Paragraph listParagraph(double indent) {
  Paragraph p;
  p.headIndent = indent;
  p.firstLineHeadIndent = indent - 18;
  return p;
}

Paragraph codeBlockParagraph() {
  Paragraph p;
  p.firstLineHeadIndent = 10;
  p.headIndent = 10;
  p.spacingBefore = 4;
  p.spacingAfter = 4;
  p.breakByCharacters = true;
  p.background = ColorRole::codeBlockBg;
  return p;
}

namespace {

Attributes bodyAttributes() {
  Attributes a;
  a.font = body();
  a.color = ColorRole::textPrimary;
  return a;
}

// ---------------------------------------------------------------------------
// Inline passes. Each finder is the hand-written equivalent of the pass's
// regular expression: the leftmost match at or after `from`. A pass calls its
// finder with ever larger `from`; what a finder learns about the text beyond
// (where the next bracket closes, say) it keeps for the next call, so that a
// pass costs time linear in the line whatever its shape. `before` is the
// character in front of `from` in the text as the pass has made it so far
// (none at the start).

struct Match {
  std::size_t start = 0, end = 0;
  std::size_t captureStart = 0, captureEnd = 0;
  std::size_t urlStart = 0, urlEnd = 0;
};

// "`([^`\n]+)`"
struct FindCodeSpan {
  std::optional<Match> operator()(const std::u16string& t, std::size_t from, std::optional<char16_t>) const {
    for (std::size_t i = from; i < t.size(); ++i) {
      if (t[i] != u'`') continue;
      std::size_t k = i + 1;
      while (k < t.size() && t[k] != u'`' && t[k] != u'\n') ++k;
      if (k > i + 1 && k < t.size() && t[k] == u'`') return Match{i, k + 1, i + 1, k, 0, 0};
      // No backtick before k: the next candidate is k itself or beyond.
      if (k > i + 1) i = k - 1;
    }
    return std::nullopt;
  }
};

// The first position at or after `from` whose character satisfies `stop`
// (the text's size when none), for calls with `from` that never decrease.
template <class Stop>
class NextStop {
 public:
  explicit NextStop(Stop stop) : stop_(stop) {}
  std::size_t at(const std::u16string& t, std::size_t from) {
    if (!known_ || found_ < from) {
      std::size_t k = std::max(from, scanned_);
      while (k < t.size() && !stop_(t[k])) ++k;
      found_ = k;
      scanned_ = k;
      known_ = true;
    }
    return found_;
  }

 private:
  Stop stop_;
  bool known_ = false;
  std::size_t found_ = 0;
  std::size_t scanned_ = 0;
};

bool isClosingBracket(char16_t c) { return c == u']'; }
bool endsAddress(char16_t c) { return c == u')' || isPatternSpace(c); }

// "\[([^\]]+)\]\(([^)\s]+)\)"
class FindLink {
 public:
  std::optional<Match> operator()(const std::u16string& t, std::size_t from, std::optional<char16_t>) {
    for (std::size_t i = from; i < t.size(); ++i) {
      if (t[i] != u'[') continue;
      const std::size_t k = close_.at(t, i + 1);
      if (k >= t.size()) return std::nullopt;  // no "]" from here on
      if (k == i + 1 || k + 1 >= t.size() || t[k + 1] != u'(') {
        i = k - 1;  // every "[" before k closes at k as well, and fails as this one
        continue;
      }
      const std::size_t m = addressEnd_.at(t, k + 2);
      if (m == k + 2 || m >= t.size() || t[m] != u')') {
        i = k - 1;
        continue;
      }
      return Match{i, m + 1, i + 1, k, k + 2, m};
    }
    return std::nullopt;
  }

 private:
  NextStop<bool (*)(char16_t)> close_{isClosingBracket};
  NextStop<bool (*)(char16_t)> addressEnd_{endsAddress};
};

// delimiter + "(.+?)" + delimiter, for a two-character delimiter.
struct FindDelimited {
  std::u16string_view d;
  std::optional<Match> operator()(const std::u16string& t, std::size_t from, std::optional<char16_t>) const {
    for (std::size_t i = from; i + 1 < t.size(); ++i) {
      if (t.compare(i, d.size(), d) != 0) continue;
      std::size_t contentStart = i + d.size();
      std::size_t k = contentStart;
      for (; k < t.size(); ++k) {
        if (k > contentStart && t.compare(k, d.size(), d) == 0) return Match{i, k + d.size(), contentStart, k, 0, 0};
        if (isLineTerminator(t[k])) break;
      }
      // No delimiter starts after contentStart before k (a line terminator
      // or the end): every start before k fails as this one.
      i = k;
    }
    return std::nullopt;
  }
};

// "(?<!d)d(?!d)([^d\n]+?)d(?!d)" for a one-character delimiter d.
struct FindEmphasis {
  char16_t d;
  std::optional<Match> operator()(const std::u16string& t, std::size_t from, std::optional<char16_t> before) const {
    for (std::size_t i = from; i < t.size(); ++i) {
      if (t[i] != d) continue;
      const bool afterDelimiter = i == from ? before == d : t[i - 1] == d;
      if (afterDelimiter) continue;
      if (i + 1 >= t.size() || t[i + 1] == d) continue;
      std::size_t k = i + 1;
      while (k < t.size() && t[k] != d && t[k] != u'\n') ++k;
      if (k >= t.size() || t[k] != d) {
        i = k;  // no d up to k (a line feed or the end)
        continue;
      }
      if (k + 1 < t.size() && t[k + 1] == d) {
        i = k - 1;  // the next candidate is k
        continue;
      }
      return Match{i, k + 1, i + 1, k, 0, 0};
    }
    return std::nullopt;
  }
};

// Addresses that may be opened by a click.
bool isClickableAddress(std::u16string_view url) {
  std::size_t colon = url.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return false;
  auto isAlpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (!isAlpha(url[0])) return false;
  std::u16string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char16_t c = url[i];
    bool ok = isAlpha(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    if (!ok) return false;
    scheme.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  // An address must be printable ASCII or beyond (no control characters).
  for (char16_t c : url) {
    if (c < 0x21 || c == 0x7F) return false;
  }
  return scheme == u"http" || scheme == u"https" || scheme == u"mailto" || scheme == u"file";
}

// Reads a styled text's runs front to back: copies ranges with their
// attributes and tells whether a range holds code-span text. Each call
// starts at or after where the previous one started.
class RunReader {
 public:
  explicit RunReader(const StyledText& st) : st_(st) {}

  // Appends [from, to) with its attributes to `out`.
  void copy(StyledText& out, std::size_t from, std::size_t to) {
    seek(from);
    std::size_t run = run_, at = runStart_;
    while (from < to && run < st_.runCount()) {
      const std::size_t end = std::min(to, at + st_.runLength(run));
      if (end > from) out.append(std::u16string_view(st_.text()).substr(from, end - from), st_.runAttributes(run));
      from = std::max(from, end);
      at += st_.runLength(run);
      ++run;
    }
  }

  bool hasCodeSpan(std::size_t from, std::size_t to) {
    if (from >= to || to > st_.size()) return false;
    seek(from);
    for (std::size_t run = run_, at = runStart_; run < st_.runCount() && at < to; at += st_.runLength(run), ++run) {
      if (st_.runAttributes(run).codeSpan) return true;
    }
    return false;
  }

 private:
  // Moves to the run that holds `pos`.
  void seek(std::size_t pos) {
    while (run_ < st_.runCount() && runStart_ + st_.runLength(run_) <= pos) runStart_ += st_.runLength(run_++);
  }

  const StyledText& st_;
  std::size_t run_ = 0;
  std::size_t runStart_ = 0;
};

// One pass of the inline rules over a line, front to back: each match is
// replaced by its captured text with the pass's attributes only, and the
// search goes on after it; a match holding code-span text (when skipped)
// stays as it is. Time linear in the line with the finders above. False
// (and `st` left as it was) as soon as the result holds more than `limit`
// runs.
template <class Find, class Make>
bool applyPass(StyledText& st, std::size_t limit, bool skipCodeSpans, Find find, Make make) {
  const std::u16string& t = st.text();
  auto m = find(t, 0, std::nullopt);
  if (!m) return true;  // the common case: nothing to do
  RunReader reader(st);
  StyledText out;
  std::size_t p = 0;  // in `st`; `out` holds the text before it, as made so far
  for (; m; m = find(t, p, out.empty() ? std::nullopt : std::optional<char16_t>(out.text().back()))) {
    reader.copy(out, p, m->start);
    if (skipCodeSpans && reader.hasCodeSpan(m->start, m->end)) {
      reader.copy(out, m->start, m->end);
      p = m->end;
      continue;
    }
    out.append(std::u16string_view(t).substr(m->captureStart, m->captureEnd - m->captureStart), make(*m, t));
    p = m->end;
    if (out.runCount() > limit) return false;
  }
  reader.copy(out, p, t.size());
  if (out.runCount() > limit) return false;
  st = std::move(out);
  return true;
}

StyledText codeBlock(const std::vector<std::u16string_view>& lines) {
  std::u16string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back(u'\n');
    text.append(lines[i]);
  }
  if (text.empty()) text = u" ";
  Attributes a;
  a.font = mono(codeSize);
  a.color = ColorRole::textPrimary;
  a.background = ColorRole::codeBlockBg;
  a.paragraph = codeBlockParagraph();
  StyledText out(text, a);
  out.append(u"\n", Attributes{});
  return out;
}

struct Fence {
  std::u16string marker;
};

std::optional<Fence> fenceMarker(std::u16string_view line) {
  auto t = trimHorizontal(line);
  if (t.substr(0, 3) == u"```" || t.substr(0, 3) == u"~~~") return Fence{std::u16string(t.substr(0, 3))};
  return std::nullopt;
}

bool isHorizontalRule(std::u16string_view line) {
  auto t = trimHorizontal(line);
  if (graphemeCount(t) < 3) return false;
  for (char16_t c : {u'-', u'*', u'_'}) {
    if (std::all_of(t.begin(), t.end(), [c](char16_t x) { return x == c; })) return true;
  }
  return false;
}

struct HeaderParts {
  int level;
  std::u16string_view text;
};

std::optional<HeaderParts> headerParts(std::u16string_view line) {
  if (line.empty() || line[0] != u'#') return std::nullopt;
  std::size_t n = 0;
  while (n < line.size() && line[n] == u'#') ++n;
  if (n > 6 || n >= line.size() || line[n] != u' ') return std::nullopt;
  return HeaderParts{static_cast<int>(n), trimHorizontal(line.substr(n))};
}

struct ListItem {
  std::u16string marker;
  std::u16string_view text;
  int depth;
};

bool isNumeric(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

std::optional<ListItem> listItem(std::u16string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && (line[lead] == u' ' || line[lead] == u'\t')) ++lead;
  int depth = static_cast<int>(std::min<std::size_t>(lead / 2, 3));
  auto t = trimHorizontal(line);
  for (std::u16string_view bullet : {u"- ", u"* ", u"+ "}) {
    if (t.substr(0, 2) == bullet) return ListItem{u"\u2022", t.substr(2), depth};
  }
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t next = i;
    UChar32 c;
    U16_NEXT(t.data(), next, t.size(), c);
    if (!isNumeric(c)) break;
    i = next;
  }
  if (i == 0) return std::nullopt;
  auto rest = t.substr(i);
  if (rest.substr(0, 2) != u". " && rest.substr(0, 2) != u") ") return std::nullopt;
  std::u16string marker(t.substr(0, i));
  marker.push_back(u'.');
  return ListItem{std::move(marker), rest.substr(2), depth};
}

void setParagraph(StyledText& st, std::size_t start, std::size_t length, const Paragraph& p) {
  st.modify(start, length, [&](Attributes& a) { a.paragraph = p; });
}

}  // namespace

namespace {

// inlineText, or nothing when the line comes to more than `limit` runs on
// the way (its passes are then not all made).
std::optional<StyledText> inlineWithin(std::u16string_view line, std::size_t limit) {
  StyledText st(line, bodyAttributes());
  if (!applyPass(st, limit, false, FindCodeSpan{}, [](const Match&, const std::u16string&) {
    Attributes a;
    a.font = mono(codeSize);
    a.color = ColorRole::codeInlineFg;
    a.background = ColorRole::codeBlockBg;
    a.codeSpan = true;
    return a;
  })) {
    return std::nullopt;
  }
  if (!applyPass(st, limit, true, FindLink{}, [](const Match& m, const std::u16string& t) {
    Attributes a;
    a.font = body();
    a.color = ColorRole::link;
    a.underline = true;
    auto url = std::u16string_view(t).substr(m.urlStart, m.urlEnd - m.urlStart);
    if (isClickableAddress(url)) a.link = std::u16string(url);
    return a;
  })) {
    return std::nullopt;
  }
  auto bold = [](const Match&, const std::u16string&) {
    Attributes a;
    a.font = body(Weight::bold);
    a.color = ColorRole::textPrimary;
    return a;
  };
  auto italic = [](const Match&, const std::u16string&) {
    Attributes a;
    a.font = Font{false, bodySize, Weight::regular, true};
    a.color = ColorRole::textPrimary;
    return a;
  };
  auto strike = [](const Match&, const std::u16string&) {
    Attributes a = bodyAttributes();
    a.strikethrough = true;
    return a;
  };
  if (!applyPass(st, limit, true, FindDelimited{u"**"}, bold) ||
      !applyPass(st, limit, true, FindDelimited{u"__"}, bold) ||
      !applyPass(st, limit, true, FindEmphasis{u'*'}, italic) ||
      !applyPass(st, limit, true, FindEmphasis{u'_'}, italic) ||
      !applyPass(st, limit, true, FindDelimited{u"~~"}, strike)) {
    return std::nullopt;
  }
  return st;
}

}  // namespace

StyledText inlineText(std::u16string_view line) { return *inlineWithin(line, SIZE_MAX); }



StyledText render(std::u16string_view source) {
  std::vector<std::u16string_view> lines;
  {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = source.find(u'\n', start);
      if (nl == std::u16string_view::npos) {
        lines.push_back(source.substr(start));
        break;
      }
      lines.push_back(source.substr(start, nl - start));
      start = nl + 1;
    }
  }
  StyledText out;
  bool nothingYet = true;
  const Attributes none;
  // Past so many runs a line is shown as written (see mostRuns).
  auto inlineOf = [&](std::u16string_view text) {
    if (out.runCount() < mostRuns) {
      const std::size_t limit = std::min(mostRunsPerLine, mostRuns - out.runCount());
      if (auto styled = inlineWithin(text, limit)) return std::move(*styled);
    }
    return StyledText(text, bodyAttributes());
  };
  auto separator = [&] {
    if (!nothingYet) out.append(u"\n", none);
  };
  // Most lines of a long text hold none of the characters that open an
  // inline construct: they go in as they are, in the body style (what the
  // inline passes would make of them), without a styled text of their own.
  const Attributes plainBody = bodyAttributes();
  auto hasInlineMarks = [](std::u16string_view text) {
    for (const char16_t c : text) {
      if (c == u'`' || c == u'[' || c == u'*' || c == u'_' || c == u'~') return true;
    }
    return false;
  };

  std::size_t i = 0;
  while (i < lines.size()) {
    std::u16string_view line = lines[i];
    if (auto fence = fenceMarker(line)) {
      std::vector<std::u16string_view> body;
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        auto t = trimHorizontal(lines[j]);
        if (t.substr(0, 3) == fence->marker) break;
        body.push_back(lines[j]);
      }
      separator();
      out.append(codeBlock(body));
      nothingYet = false;
      i = j < lines.size() ? j + 1 : j;
      continue;
    }
    if (isHorizontalRule(line)) {
      separator();
      Attributes a;
      a.font = markdown::body();
      a.color = ColorRole::separator;
      out.append(u"\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n", a);
      nothingYet = false;
      ++i;
      continue;
    }
    if (auto header = headerParts(line)) {
      separator();
      StyledText h = inlineOf(header->text);
      int level = header->level;
      h.modify(0, h.size(), [level](Attributes& a) {
        if (a.font && a.font->monospaced) {
          a.font = mono(0.9 * headerSize(level));
        } else {
          a.font = headerFont(level);
        }
      });
      setParagraph(h, 0, h.size(), headerParagraph());
      out.append(h);
      out.append(u"\n", none);
      nothingYet = false;
      ++i;
      continue;
    }
    if (!line.empty() && line[0] == u'>') {
      StyledText q;
      Attributes bar;
      bar.font = markdown::body();
      bar.color = ColorRole::separator;
      bar.paragraph = listParagraph(18);
      q.append(u"\u2503 ", bar);
      StyledText text = inlineOf(trimHorizontal(line.substr(1)));
      text.modify(0, text.size(), [](Attributes& a) {
        a.color = ColorRole::textQuiet;
        a.paragraph = listParagraph(18);
      });
      q.append(text);
      out.append(q);
      out.append(u"\n", none);
      nothingYet = false;
      ++i;
      continue;
    }
    if (auto item = listItem(line)) {
      if (!hasInlineMarks(item->text)) {
        Attributes a = plainBody;
        a.paragraph = listParagraph(18.0 * (item->depth + 1));
        out.append(item->marker + u" ", a);
        out.append(item->text, a);
        out.append(u"\n", none);
        nothingYet = false;
        ++i;
        continue;
      }
      StyledText li(item->marker + u" ", bodyAttributes());
      li.append(inlineOf(item->text));
      setParagraph(li, 0, li.size(), listParagraph(18.0 * (item->depth + 1)));
      out.append(li);
      out.append(u"\n", none);
      nothingYet = false;
      ++i;
      continue;
    }
    if (!trimHorizontal(line).empty()) {
      if (!hasInlineMarks(line)) {
        out.append(line, plainBody);
      } else {
        out.append(inlineOf(line));
      }
      out.append(u"\n", none);
      nothingYet = false;
      ++i;
      continue;
    }
    if (!out.empty()) out.append(u"\n", none);
    while (i < lines.size() && trimHorizontal(lines[i]).empty()) ++i;
  }
  if (!out.empty() && out.text().back() == u'\n') out.removeLast();
  return out;
}

StyledText render(std::string_view utf8Source) { return render(toUtf16(utf8Source)); }

}  // namespace fennowl::app::markdown
