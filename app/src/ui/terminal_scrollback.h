// The lines that scrolled off the top of a terminal screen, newest last, for
// scrolling back. Bounded both in lines and in stored cells, so a flood of
// long lines cannot take unbounded memory: the oldest lines go first. Cells
// are kept compact (one character, width, the attributes drawn, colours);
// trailing blank cells are not stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

extern "C" {
#include <vterm.h>
}

namespace fennowl::app {

class TerminalScrollback {
 public:
  static constexpr std::size_t kDefaultMaxLines = 10000;
  static constexpr std::size_t kDefaultMaxCells = 2'000'000;

  explicit TerminalScrollback(std::size_t maxLines = kDefaultMaxLines, std::size_t maxCells = kDefaultMaxCells);

  // A line leaves the top of the screen (libvterm's sb_pushline).
  void push(int cols, const VTermScreenCell* cells);
  // The newest line comes back onto a taller screen (sb_popline): fills
  // `cols` cells, blanks past its stored end. False when none is stored.
  bool pop(int cols, VTermScreenCell* cells);
  void clear();
  // The colours of blank cells (the screen's defaults).
  void setDefaultColors(const VTermColor& fg, const VTermColor& bg);

  std::size_t size() const { return lines_.size(); }
  std::size_t storedCells() const { return cells_; }
  // The cell `col` of line `index` (0 = oldest); a blank default cell past
  // the line's end or for an index out of range.
  VTermScreenCell cell(std::size_t index, int col) const;

 private:
  struct Cell {
    std::uint32_t ch = 0;
    std::uint8_t width = 1;
    std::uint8_t attrs = 0;  // bold, underline, italic, reverse, strike
    VTermColor fg;
    VTermColor bg;
  };
  using Line = std::vector<Cell>;

  static Cell compact(const VTermScreenCell& c);
  VTermScreenCell expand(const Cell& c) const;
  VTermScreenCell blank() const;

  std::deque<Line> lines_;
  std::size_t cells_ = 0;
  std::size_t maxLines_;
  std::size_t maxCells_;
  VTermColor defaultFg_;
  VTermColor defaultBg_;
};

}  // namespace fennowl::app
