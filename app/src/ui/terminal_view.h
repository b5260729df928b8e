// A terminal emulator widget: runs one child program under a pseudo-terminal
// (forkpty), feeds its output through libvterm and paints the screen's cells
// with QPainter. Keys go to the child through libvterm's keyboard encoder;
// Ctrl combinations reach the child instead of the app's shortcuts, so Ctrl+C
// interrupts it. Repaints are coalesced: output only marks the widget dirty.
// Lines that leave the top of the screen go to a bounded scrollback, scrolled
// by the wheel and Shift+PgUp/PgDn; output or a key returns to the bottom.
// Paste (the Edit menu, Ctrl+Shift+V, Shift+Insert) types the clipboard's
// text, bracketed when the program asked for it.
#pragma once

#include <QColor>
#include <array>
#include <QFont>
#include <QWidget>
#include <memory>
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
  // Pastes the clipboard's text (the Edit menu's Paste reaches it).
  void paste();

 Q_SIGNALS:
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
  void closeMaster();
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
  bool focused_ = false;
  QFont font_;
  QFont boldFont_;
  QColor fg_;
  QColor bg_;
};

}  // namespace fennowl::app
