#include "ui/terminal_scrollback.h"

#include <algorithm>
#include <cstring>

namespace fennowl::app {

namespace {

enum : std::uint8_t { kBold = 1, kUnderline = 2, kItalic = 4, kReverse = 8, kStrike = 16 };

bool isDefaultBackground(const VTermColor& c) { return VTERM_COLOR_IS_DEFAULT_BG(&c); }

}  // namespace

TerminalScrollback::TerminalScrollback(std::size_t maxLines, std::size_t maxCells)
    : maxLines_(std::max<std::size_t>(1, maxLines)), maxCells_(std::max<std::size_t>(1, maxCells)) {
  vterm_color_rgb(&defaultFg_, 0xE6, 0xE6, 0xE6);
  vterm_color_rgb(&defaultBg_, 0, 0, 0);
  defaultFg_.type |= VTERM_COLOR_DEFAULT_FG;
  defaultBg_.type |= VTERM_COLOR_DEFAULT_BG;
}

void TerminalScrollback::setDefaultColors(const VTermColor& fg, const VTermColor& bg) {
  defaultFg_ = fg;
  defaultBg_ = bg;
  defaultFg_.type |= VTERM_COLOR_DEFAULT_FG;
  defaultBg_.type |= VTERM_COLOR_DEFAULT_BG;
}

TerminalScrollback::Cell TerminalScrollback::compact(const VTermScreenCell& c) {
  Cell out;
  out.ch = c.chars[0];
  out.width = static_cast<std::uint8_t>(std::max(1, static_cast<int>(c.width)));
  out.attrs = static_cast<std::uint8_t>((c.attrs.bold ? kBold : 0) | (c.attrs.underline ? kUnderline : 0) |
                                        (c.attrs.italic ? kItalic : 0) | (c.attrs.reverse ? kReverse : 0) |
                                        (c.attrs.strike ? kStrike : 0));
  out.fg = c.fg;
  out.bg = c.bg;
  return out;
}

VTermScreenCell TerminalScrollback::blank() const {
  VTermScreenCell c;
  std::memset(&c, 0, sizeof c);
  c.width = 1;
  c.fg = defaultFg_;
  c.bg = defaultBg_;
  return c;
}

VTermScreenCell TerminalScrollback::expand(const Cell& in) const {
  VTermScreenCell c = blank();
  c.chars[0] = in.ch;
  c.width = static_cast<char>(in.width);
  c.attrs.bold = (in.attrs & kBold) != 0;
  c.attrs.underline = (in.attrs & kUnderline) != 0;
  c.attrs.italic = (in.attrs & kItalic) != 0;
  c.attrs.reverse = (in.attrs & kReverse) != 0;
  c.attrs.strike = (in.attrs & kStrike) != 0;
  c.fg = in.fg;
  c.bg = in.bg;
  return c;
}

void TerminalScrollback::push(int cols, const VTermScreenCell* cells) {
  if (cols < 0 || cells == nullptr) cols = 0;
  // Trailing blanks on the default background are what a line's end is.
  int used = cols;
  while (used > 0 && cells[used - 1].chars[0] == 0 && !cells[used - 1].attrs.reverse &&
         isDefaultBackground(cells[used - 1].bg))
    --used;
  // A line wider than the whole budget keeps what fits.
  used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(used), maxCells_));
  Line line;
  line.reserve(static_cast<std::size_t>(used));
  for (int i = 0; i < used; ++i) line.push_back(compact(cells[i]));
  cells_ += line.size();
  lines_.push_back(std::move(line));
  while (lines_.size() > maxLines_ || cells_ > maxCells_) {
    cells_ -= lines_.front().size();
    lines_.pop_front();
  }
}

bool TerminalScrollback::pop(int cols, VTermScreenCell* cells) {
  if (lines_.empty()) return false;
  Line line = std::move(lines_.back());
  lines_.pop_back();
  cells_ -= line.size();
  for (int i = 0; i < cols; ++i)
    cells[i] = static_cast<std::size_t>(i) < line.size() ? expand(line[static_cast<std::size_t>(i)]) : blank();
  return true;
}

void TerminalScrollback::clear() {
  lines_.clear();
  cells_ = 0;
}

VTermScreenCell TerminalScrollback::cell(std::size_t index, int col) const {
  if (index >= lines_.size() || col < 0) return blank();
  const Line& line = lines_[index];
  if (static_cast<std::size_t>(col) >= line.size()) return blank();
  return expand(line[static_cast<std::size_t>(col)]);
}

}  // namespace fennowl::app
