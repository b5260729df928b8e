// The lines that scrolled off the top of a terminal screen, newest last, for
// scrolling back. Bounded both in lines and in stored cells, so a flood of
// long lines cannot take unbounded memory: the oldest lines go first. Cells
// are kept compact (one character, width, the attributes drawn, colours);
// trailing blank cells are not stored. Each line knows whether the terminal
// wrapped it into the next (its text reached the last column), so that the
// lines can be laid out again for another width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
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

  // A line leaves the top of the screen (libvterm's sb_pushline). Whether
  // the terminal wrapped it into the next: `wrapped` when known, else
  // whether its text reaches its last column.
  void push(int cols, const VTermScreenCell* cells, std::optional<bool> wrapped = std::nullopt);
  // The newest line comes back onto a taller screen (sb_popline): fills
  // `cols` cells, blanks past its stored end. False when none is stored.
  bool pop(int cols, VTermScreenCell* cells);
  void clear();

  // A place in the stored text: a line and a column of it.
  struct Place {
    std::size_t line = 0;
    int col = 0;
  };
  // Lays the stored lines out again `cols` columns wide: the lines that were
  // wrapped into one another are joined and split anew at the new width (a
  // wide character is not split; a line that ends wrapped is full). Each
  // of `marks` moves with the cell it names (a column past a line's text
  // stays that far past it). Linear in the stored cells; the bounds hold
  // afterwards (the oldest lines go, and a mark on them goes to line 0).
  void reflow(int cols, std::vector<Place*> marks = {});
  // Whether line `index` runs on into the next.
  bool wrapped(std::size_t index) const;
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
  struct Line {
    std::vector<Cell> cells;
    bool wrapped = false;
  };
  void store(Line line);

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
