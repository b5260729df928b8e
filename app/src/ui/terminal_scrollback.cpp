/*
 * Keeps terminal rows in a deque, oldest first, packed into small cells and bounded by a line
 * count and a cell count. Rows enter at the back through push and store, fall off the front once a
 * bound is exceeded, and return from the back through pop, which expands them into libvterm cells
 * again. cells_ is a running sum of the stored cells, so code that adds or removes a line must
 * adjust it too. reflow takes the whole store apart and rebuilds both the lines and the sum for a
 * new width.
 */
#include "ui/terminal_scrollback.h"

#include <algorithm>
#include <cstring>

namespace fennowl::app {

namespace {

enum : std::uint8_t { kBold = 1, kUnderline = 2, kItalic = 4, kReverse = 8, kStrike = 16 };

// Tests the default flag, not the RGB value: a cell painted explicitly in the same black as the
// default does not count.
bool isDefaultBackground(const VTermColor& c) { return VTERM_COLOR_IS_DEFAULT_BG(&c); }

}  // namespace

TerminalScrollback::TerminalScrollback(std::size_t maxLines, std::size_t maxCells)
    : maxLines_(std::max<std::size_t>(1, maxLines)), maxCells_(std::max<std::size_t>(1, maxCells)) {
  vterm_color_rgb(&defaultFg_, 0xE6, 0xE6, 0xE6);
  vterm_color_rgb(&defaultBg_, 0, 0, 0);
  defaultFg_.type |= VTERM_COLOR_DEFAULT_FG;
  defaultBg_.type |= VTERM_COLOR_DEFAULT_BG;
}

// vterm_color_rgb yields a colour without the default flags, so they are added here. Cells already
// stored keep their own colours.
void TerminalScrollback::setDefaultColors(const VTermColor& fg, const VTermColor& bg) {
  defaultFg_ = fg;
  defaultBg_ = bg;
  defaultFg_.type |= VTERM_COLOR_DEFAULT_FG;
  defaultBg_.type |= VTERM_COLOR_DEFAULT_BG;
}

// Only the first code point survives, so combining marks are lost, and any underline style shrinks
// to one bit that expand turns back into 1.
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

void TerminalScrollback::push(int cols, const VTermScreenCell* cells, std::optional<bool> wrapped) {
  if (cols < 0 || cells == nullptr) cols = 0;
  // Trailing blanks on the default background are what a line's end is.
  int used = cols;
  // With 5 columns holding "ab" and three blanks, used ends at 2. A reversed or coloured blank
  // stops the trim because it is visible.
  while (used > 0 && cells[used - 1].chars[0] == 0 && !cells[used - 1].attrs.reverse &&
         isDefaultBackground(cells[used - 1].bg))
    --used;
  // The wrap guess compares used with cols, so it has to come before the cell budget shortens
  // used.
  Line line;
  // Text up to the last column: the terminal went on on the next line.
  line.wrapped = wrapped.value_or(used > 0 && used == cols && cells[used - 1].chars[0] != 0);
  // A line wider than the whole budget keeps what fits.
  used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(used), maxCells_));
  line.cells.reserve(static_cast<std::size_t>(used));
  for (int i = 0; i < used; ++i) line.cells.push_back(compact(cells[i]));
  store(std::move(line));
}

void TerminalScrollback::store(Line line) {
  cells_ += line.cells.size();
  lines_.push_back(std::move(line));
  // push cuts a line to maxCells_ and maxLines_ is at least 1, so the line just added survives and
  // front() has a line to read. With maxCells_ 10, lines of 4 and 4 plus a new 5 make 13; dropping
  // one leaves 9.
  while (lines_.size() > maxLines_ || cells_ > maxCells_) {
    cells_ -= lines_.front().cells.size();
    lines_.pop_front();
  }
}

bool TerminalScrollback::pop(int cols, VTermScreenCell* cells) {
  if (lines_.empty()) return false;
  // The wrap flag goes with the line, so a caller who needs it asks wrapped() first. Stored cells
  // beyond cols are discarded.
  Line line = std::move(lines_.back());
  lines_.pop_back();
  cells_ -= line.cells.size();
  for (int i = 0; i < cols; ++i)
    cells[i] = static_cast<std::size_t>(i) < line.cells.size() ? expand(line.cells[static_cast<std::size_t>(i)]) : blank();
  return true;
}

void TerminalScrollback::clear() {
  lines_.clear();
  cells_ = 0;
}

bool TerminalScrollback::wrapped(std::size_t index) const { return index < lines_.size() && lines_[index].wrapped; }

void TerminalScrollback::reflow(int cols, std::vector<Place*> marks) {
  // A width of 0 would divide by zero below.
  cols = std::max(1, cols);
  const std::size_t width = static_cast<std::size_t>(cols);
  std::deque<Line> out;
  // Each mark's offset within its joined line, once that line is reached,
  // and its new place (set on the marks at the end: the old line numbers
  // are read until then).
  std::vector<std::size_t> offsets(marks.size(), 0);
  std::vector<bool> pending(marks.size(), false);
  std::vector<Place> moved(marks.size());

  std::size_t index = 0;
  while (index < lines_.size()) {
    // One line as written: this line and those it wrapped into.
    std::vector<Cell> text;
    for (;;) {
      Line& part = lines_[index];
      // Runs before this part's cells are appended, while text.size() is still where the part
      // begins: after a part of 5 cells, column 2 of the next is offset 7.
      for (std::size_t m = 0; m < marks.size(); ++m) {
        if (marks[m] != nullptr && marks[m]->line == index) {
          offsets[m] = text.size() + static_cast<std::size_t>(std::max(0, marks[m]->col));
          pending[m] = true;
        }
      }
      const bool more = part.wrapped && index + 1 < lines_.size();
      text.insert(text.end(), std::make_move_iterator(part.cells.begin()), std::make_move_iterator(part.cells.end()));
      part.cells = {};
      ++index;
      if (!more) break;
    }
    // Split anew; `starts` holds where each new line begins in `text`.
    const std::size_t first = out.size();
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    // The body runs once even for empty text, so an empty line stays a line.
    do {
      starts.push_back(at);
      Line line;
      std::size_t used = 0;
      while (at < text.size()) {
        // A wide character and the cell its right half takes go together.
        std::size_t unit = 1;
        if (text[at].width > 1 && at + 1 < text.size() && text[at + 1].ch == 0xFFFFFFFFu) unit = 2;
        // A pair that would cross the edge moves down whole. The used > 0 test lets a pair
        // overfill a one-column line; without it nothing would be taken and the loop would not
        // end.
        if (used + unit > width && used > 0) break;
        for (std::size_t k = 0; k < unit; ++k) line.cells.push_back(text[at + k]);
        used += unit;
        at += unit;
      }
      line.wrapped = at < text.size();
      out.push_back(std::move(line));
    } while (at < text.size());
    for (std::size_t m = 0; m < marks.size(); ++m) {
      if (!pending[m]) continue;
      pending[m] = false;
      // The new line holding the offset; past the text, counted on from the
      // last line's start in whole widths.
      std::size_t row = starts.size() - 1;
      while (row > 0 && starts[row] > offsets[m]) --row;
      // At width 4, ten cells start lines at 0, 4 and 8, so offset 5 becomes row 1, column 1.
      std::size_t col = offsets[m] - starts[row];
      if (row == starts.size() - 1 && col >= width) {
        const std::size_t extra = col / width;
        out.back().wrapped = true;
        for (std::size_t k = 0; k < extra; ++k) out.push_back(Line{{}, k + 1 < extra});
        row += extra;
        col %= width;
      }
      moved[m] = Place{first + row, static_cast<int>(std::min(col, width - 1))};
    }
  }
  lines_.clear();
  cells_ = 0;
  std::size_t dropped = 0;
  for (auto& line : out) {
    cells_ += line.cells.size();
    lines_.push_back(std::move(line));
  }
  // Splitting adds no cells, so only the line bound can be exceeded: with maxLines_ 100, 60
  // unwrapped lines of 80 cells become 120 at width 40, and 20 are dropped.
  while (lines_.size() > maxLines_ || cells_ > maxCells_) {
    cells_ -= lines_.front().cells.size();
    lines_.pop_front();
    ++dropped;
  }
  for (std::size_t m = 0; m < marks.size(); ++m) {
    if (marks[m] == nullptr) continue;
    marks[m]->line = moved[m].line >= dropped ? moved[m].line - dropped : 0;
    marks[m]->col = moved[m].col;
  }
}

VTermScreenCell TerminalScrollback::cell(std::size_t index, int col) const {
  if (index >= lines_.size() || col < 0) return blank();
  const Line& line = lines_[index];
  if (static_cast<std::size_t>(col) >= line.cells.size()) return blank();
  return expand(line.cells[static_cast<std::size_t>(col)]);
}

}  // namespace fennowl::app
