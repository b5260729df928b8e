// A terminal emulator widget: runs one child program under a pseudo-terminal
// (forkpty), feeds its output through libvterm and paints the screen's cells
// with QPainter. Keys go to the child through libvterm's keyboard encoder;
// while the child runs, the Ctrl combinations that make a control character
// reach it instead of the app's shortcuts, so Ctrl+C interrupts it; other
// combinations (Ctrl+1, Ctrl+,) and every key after it ended are the app's.
// Text is selected with the mouse (a drag, a double-click for a word) and
// copied with Ctrl+Shift+C, as in other terminals (Ctrl+C is the program's);
// Ctrl+Shift+A selects the whole screen. Paste (the Edit menu, Ctrl+Shift+V,
// Shift+Insert) types the clipboard's text, bracketed when the program asked
// for it. Lines that leave the top of the screen go to a bounded scrollback,
// scrolled by the wheel and Shift+PgUp/PgDn; output or a key returns to the
// bottom. A change of width lays the lines out again (the screen's and the
// scrollback's): a line the terminal wrapped is joined and wrapped anew, so
// narrowing does not cut text and widening brings it back together.
// Repaints are coalesced: output only marks the widget dirty.
#pragma once

#include <QColor>
#include <array>
#include <QFont>
#include <QWidget>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;
class QTimer;

struct VTerm;
struct VTermScreen;

namespace fennowl::app {

class TerminalScrollback;

class TerminalView : public QWidget {
  Q_OBJECT
 public:
  explicit TerminalView(QWidget* parent = nullptr);
  ~TerminalView() override;

  // Starts `program` with `argv` (argv[0] included), exactly `environment`
  // ("NAME=value" entries) and the working folder `cwd`. False with `error`
  // set when the pty cannot be made or a child is already running.
  bool start(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& environment, const std::string& cwd, std::string* error = nullptr);
  // Closes the pty and sends SIGTERM to the child; SIGKILL to its process
  // group when it has not ended `killAfterMs` later. Returns once the child
  // is reaped. Nothing is reported afterwards.
  void terminate();
  void setKillAfterMs(int ms) { killAfterMs_ = ms; }
  // Feeds bytes to the emulator as if the child had written them.
  void feed(const QByteArray& bytes);

  // The environment a child gets by default: TERM, COLORTERM and LANG, then
  // LOGNAME, USER, DISPLAY, LC_TYPE and HOME where the app has them.
  static std::vector<std::string> defaultEnvironment();
  // The 16 ANSI colours the view paints with: each but black (index 0, the
  // background's own) reads on the black background at a contrast of at
  // least 4.5:1.
  static const std::array<QColor, 16>& ansiPalette();

  bool isRunning() const { return pid_ > 0 && !exited_; }
  // A child was started and has ended since.
  bool hasEnded() const { return pid_ > 0 && exited_; }
  // The view's own keys, whatever runs in it: copy and select all.
  static constexpr QKeyCombination copyKey{Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C};
  static constexpr QKeyCombination selectAllKey{Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_A};

  // A place between two cells of the screen: a row and the column boundary
  // before cell `column` (0 .. columns()).
  struct CellEdge {
    int row = 0;
    int column = 0;
    auto operator<=>(const CellEdge&) const = default;
  };
  // The selection runs from one edge to the other along the rows; it is
  // empty while they are the same.
  bool hasSelection() const { return selectionFrom_ != selectionTo_; }
  // The selected text: each row's part with its trailing blanks removed, rows
  // joined with line feeds; empty without a selection.
  QString selectedText() const;
  // Selects from `from` to `to` (in either order), clamped to the screen.
  void select(CellEdge from, CellEdge to);
  void clearSelection();
  // The edge nearest to a point of the view.
  CellEdge edgeAt(const QPoint& point) const;
  // Whether a press of `key` goes to the child rather than to an app
  // shortcut of the same keys: a control character while the child runs.
  bool takesKey(const QKeyCombination& key) const;
  pid_t childPid() const { return pid_; }
  int rows() const { return rows_; }
  int columns() const { return cols_; }
  // The text of one screen row, trailing blanks removed.
  QString rowText(int row) const;
  // Every row, joined with line feeds.
  QString screenText() const;
  QSize cellSize() const { return {cellW_, cellH_}; }

  QColor defaultForeground() const { return fg_; }
  QColor defaultBackground() const { return bg_; }

  QSize sizeHint() const override;

  // Lines held for scrolling back, and how far the view is scrolled up from
  // the live screen (0: at the bottom).
  int scrollbackLines() const;
  int scrollOffset() const { return scrollOffset_; }
  // Scrolls up (positive) or down, within the scrollback.
  void scrollLines(int lines);
  void scrollToBottom();
  // The text of one row as shown (scrollback rows while scrolled up),
  // trailing blanks removed; every shown row joined with line feeds.
  QString visibleRowText(int row) const;
  QString visibleText() const;
  // Types `text` to the program as a paste: line breaks become carriage
  // returns, other control characters are dropped, and the text is wrapped
  // in bracketed-paste marks when the program turned that mode on.
  void pasteText(const QString& text);
  // Longest paste taken, in characters; the rest is dropped.
  static constexpr qsizetype kMaxPasteChars = 1 << 20;

 public Q_SLOTS:
  // The selection to the clipboard (nothing without one). Edit menus call
  // these on the focus widget.
  void copy();
  void selectAll();
  // Pastes the clipboard's text (the Edit menu's Paste reaches it).
  void paste();

 Q_SIGNALS:
  // Enter was pressed after the child had ended.
  void enterAfterEnd();
  // The child set a terminal title (possibly empty).
  void titleChanged(const QString& title);
  // The child ended (end of the pty's output, then its exit was collected).
  // `status` is waitpid's status, or -1 when it could not be collected.
  void processExited(int status);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend struct TerminalCallbacks;

  void scheduleRepaint();
  void readAvailable();
  void flushOutput();
  void reachedEnd();
  void collectExit();
  void applySize();
  // The screen laid out again after a change of width from `oldCols`, its
  // lines and the scrollback's reflowed.
  void relayout(int oldCols);
  void closeMaster();
  // The text of the cells [from, to) of `row`, a wide character once.
  QString cellsText(int row, int from, int to) const;
  std::pair<CellEdge, CellEdge> orderedSelection() const;
  void sendBytes(const QByteArray& bytes);

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int killAfterMs_ = 3000;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  QTimer* reapTimer_ = nullptr;
  QTimer* repaintTimer_ = nullptr;
  std::unique_ptr<TerminalScrollback> scrollback_;
  int scrollOffset_ = 0;
  QByteArray pendingOutput_;
  int rows_ = 24;
  int cols_ = 80;
  int cellW_ = 8;
  int cellH_ = 16;
  int ascent_ = 12;
  int cursorRow_ = 0;
  int cursorCol_ = 0;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  bool relayingOut_ = false;
  // What the last relayout drew on each screen row: whether the row runs on
  // into the next, and what it held then (the note holds while it still
  // does; rows move up with the screen).
  struct RowNote {
    bool known = false;
    bool wrapped = false;
    int cols = 0;
    std::uint64_t hash = 0;
  };
  std::vector<RowNote> rowNotes_;
  // The note of screen row `row` when it still holds what hashes to `hash`
  // over `cols` cells.
  std::optional<bool> knownWrap(int row, int cols, std::uint64_t hash) const;
  bool focused_ = false;
  CellEdge selectionFrom_;
  CellEdge selectionTo_;
  bool selecting_ = false;
  QFont font_;
  QFont boldFont_;
  QColor fg_;
  QColor bg_;
};

}  // namespace fennowl::app
