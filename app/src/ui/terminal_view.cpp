#include "ui/terminal_view.h"

#include <QDeadlineTimer>
#include <algorithm>

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QWheelEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/terminal_scrollback.h"

namespace fennowl::app {

namespace {

// What a row holds, in short (its characters).
std::uint64_t rowHash(int cols, const VTermScreenCell* cells) {
  std::uint64_t h = 1469598103934665603ull;
  for (int c = 0; c < cols; ++c) {
    h ^= cells[c].chars[0];
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

struct TerminalCallbacks {
  static int damage(VTermRect rect, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    // Output over the selected cells ends the selection: what it named is
    // gone.
    if (v->hasSelection()) {
      const auto [from, to] = v->orderedSelection();
      if (rect.start_row <= to.row && rect.end_row > from.row) v->clearSelection();
    }
    v->scheduleRepaint();
    return 1;
  }
  static int moveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    v->cursorRow_ = pos.row;
    v->cursorCol_ = pos.col;
    v->cursorVisible_ = visible != 0;
    v->scheduleRepaint();
    return 1;
  }
  static int setTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    switch (prop) {
      case VTERM_PROP_TITLE:
        Q_EMIT v->titleChanged(QString::fromUtf8(val->string != nullptr ? val->string : ""));
        return 1;
      case VTERM_PROP_CURSORVISIBLE:
        v->cursorVisible_ = val->boolean != 0;
        v->update();
        return 1;
      case VTERM_PROP_ALTSCREEN:
        v->altScreen_ = val->boolean != 0;
        return 1;
      default:
        return 0;
    }
  }
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    if (v->relayingOut_) return 1;  // the screen's rows are in the scrollback already
    v->scrollback_->push(cols, cells, v->knownWrap(0, cols, rowHash(cols, cells)));
    // The rows moved up by one.
    if (!v->rowNotes_.empty()) {
      v->rowNotes_.erase(v->rowNotes_.begin());
      v->rowNotes_.emplace_back();
    }
    // The screen moved up under the selection.
    v->clearSelection();
    return 1;
  }
  static int popLine(int cols, VTermScreenCell* cells, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    if (v->relayingOut_) return 0;  // the rows are drawn afresh
    if (!v->scrollback_->pop(cols, cells)) return 0;
    v->rowNotes_.insert(v->rowNotes_.begin(), TerminalView::RowNote{});  // the rows moved down by one
    v->scrollOffset_ = std::min(v->scrollOffset_, v->scrollbackLines());
    return 1;
  }
  // The cell shown at `row` of the view: from the scrollback while scrolled
  // up, else from the screen.
  static bool visibleCell(const TerminalView& v, int row, int col, VTermScreenCell* cell) {
    const int line = row - v.scrollOffset_;
    if (line >= 0) return vterm_screen_get_cell(v.screen_, VTermPos{line, col}, cell) != 0;
    const int index = static_cast<int>(v.scrollback_->size()) + line;
    if (index < 0 || col < 0 || col >= v.cols_) return false;
    *cell = v.scrollback_->cell(static_cast<std::size_t>(index), col);
    return true;
  }
  static void output(const char* bytes, size_t len, void* user) {
    auto* v = static_cast<TerminalView*>(user);
    v->pendingOutput_.append(bytes, static_cast<qsizetype>(len));
    v->flushOutput();
  }
};

namespace {

const VTermScreenCallbacks kScreenCallbacks = {
    TerminalCallbacks::damage,
    nullptr,  // moverect: damage covers it
    TerminalCallbacks::moveCursor,
    TerminalCallbacks::setTermProp,
    nullptr,  // bell
    nullptr,  // resize
    TerminalCallbacks::pushLine,
    TerminalCallbacks::popLine,
};

QColor toQColor(const VTermScreen* screen, VTermColor c) {
  vterm_screen_convert_color_to_rgb(screen, &c);
  return QColor(c.rgb.red, c.rgb.green, c.rgb.blue);
}

VTermColor toVTermColor(const QColor& c) {
  VTermColor v;
  vterm_color_rgb(&v, static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                  static_cast<uint8_t>(c.blue()));
  return v;
}

VTermModifier modifiersOf(Qt::KeyboardModifiers m) {
  int mod = VTERM_MOD_NONE;
  if (m & Qt::ShiftModifier) mod |= VTERM_MOD_SHIFT;
  if (m & Qt::AltModifier) mod |= VTERM_MOD_ALT;
  if (m & Qt::ControlModifier) mod |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(mod);
}

VTermKey vtermKeyOf(int key) {
  switch (key) {
    case Qt::Key_Return: return VTERM_KEY_ENTER;
    case Qt::Key_Enter: return VTERM_KEY_KP_ENTER;
    case Qt::Key_Tab: return VTERM_KEY_TAB;
    case Qt::Key_Backtab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default:
      if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
      return VTERM_KEY_NONE;
  }
}

// How much output one read notification takes before the event loop gets
// its turn again (the notifier fires again while more is waiting).
constexpr qsizetype kReadBudget = 64 * 1024;
// Output repaints at most this often; a flood is drawn a frame at a time.
constexpr int kRepaintIntervalMs = 16;

}  // namespace

TerminalView::TerminalView(QWidget* parent) : QWidget(parent) {
  // First: the emulator reports damage from its first reset on.
  repaintTimer_ = new QTimer(this);
  repaintTimer_->setSingleShot(true);
  repaintTimer_->setInterval(kRepaintIntervalMs);
  connect(repaintTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));

  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  font_ = QFont(QStringLiteral("DejaVu Sans Mono"));
  font_.setPixelSize(13);  // 13 points of the original design: logical pixels
  font_.setStyleHint(QFont::Monospace);
  font_.setFixedPitch(true);
  font_.setKerning(false);
  const QFontMetrics fm(font_);
  cellW_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  // Each glyph advances exactly one cell: a long run of text drawn at once
  // stays on the grid (the font's own advance is a fraction off).
  font_.setLetterSpacing(QFont::AbsoluteSpacing, cellW_ - QFontMetricsF(font_).horizontalAdvance(QLatin1Char('M')));
  boldFont_ = font_;
  boldFont_.setBold(true);
  cellH_ = std::max(1, fm.height());
  ascent_ = fm.ascent();
  fg_ = QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f);
  bg_ = Qt::black;

  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, TerminalCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen_, 1);
  const VTermColor fg = toVTermColor(fg_);
  const VTermColor bg = toVTermColor(bg_);
  vterm_state_set_default_colors(vterm_obtain_state(vt_), &fg, &bg);
  scrollback_ = std::make_unique<TerminalScrollback>();
  scrollback_->setDefaultColors(fg, bg);
  for (int i = 0; i < 16; ++i) {
    const VTermColor c = toVTermColor(ansiPalette()[static_cast<std::size_t>(i)]);
    vterm_state_set_palette_color(vterm_obtain_state(vt_), i, &c);
  }
  vterm_screen_reset(screen_, 1);

  reapTimer_ = new QTimer(this);
  reapTimer_->setInterval(50);
  connect(reapTimer_, &QTimer::timeout, this, &TerminalView::collectExit);
}

void TerminalView::scheduleRepaint() {
  if (!repaintTimer_->isActive()) repaintTimer_->start();
}

TerminalView::~TerminalView() {
  terminate();
  vterm_free(vt_);
}

const std::array<QColor, 16>& TerminalView::ansiPalette() {
  // The usual hues, lightened where the classic ones (dark blue, dark red,
  // dark grey) are hard to read on black.
  static const std::array<QColor, 16> colors = {
      QColor(0x00, 0x00, 0x00), QColor(0xFF, 0x6B, 0x6B), QColor(0x5F, 0xD7, 0x5F), QColor(0xE5, 0xC0, 0x7B),
      QColor(0x6C, 0xA0, 0xFF), QColor(0xD7, 0x87, 0xFF), QColor(0x56, 0xD6, 0xD6), QColor(0xD0, 0xD0, 0xD0),
      QColor(0x8A, 0x8A, 0x8A), QColor(0xFF, 0x87, 0x87), QColor(0x87, 0xFF, 0x87), QColor(0xFF, 0xFF, 0x87),
      QColor(0x87, 0xAF, 0xFF), QColor(0xFF, 0x87, 0xFF), QColor(0x87, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF)};
  return colors;
}

std::vector<std::string> TerminalView::defaultEnvironment() {
  std::vector<std::string> env = {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"};
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

bool TerminalView::start(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment, const std::string& cwd, std::string* error) {
  // A child that ended (and was collected) leaves room for the next.
  if (isRunning() || (pid_ > 0 && master_ >= 0)) {
    if (error) *error = "a program is already running";
    return false;
  }
  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows_);
  ws.ws_col = static_cast<unsigned short>(cols_);
  ws.ws_xpixel = static_cast<unsigned short>(cols_ * cellW_);
  ws.ws_ypixel = static_cast<unsigned short>(rows_ * cellH_);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    if (error) *error = std::string("forkpty failed: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The app blocks its termination signals to read them itself: the child
    // starts with none blocked and every disposition at its default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  exited_ = false;
  master_ = master;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  readNotifier_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
  connect(readNotifier_, &QSocketNotifier::activated, this, &TerminalView::readAvailable);
  writeNotifier_ = new QSocketNotifier(master_, QSocketNotifier::Write, this);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_, &QSocketNotifier::activated, this, &TerminalView::flushOutput);
  return true;
}

void TerminalView::readAvailable() {
  char buffer[65536];
  qsizetype taken = 0;
  while (master_ >= 0 && taken < kReadBudget) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      scrollToBottom();  // new output is shown where it arrives
      vterm_input_write(vt_, buffer, static_cast<size_t>(n));
      taken += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // 0 or EIO: the child side of the pty is closed.
    reachedEnd();
    break;
  }
  vterm_screen_flush_damage(screen_);
}

void TerminalView::feed(const QByteArray& bytes) {
  scrollToBottom();
  vterm_input_write(vt_, bytes.constData(), static_cast<size_t>(bytes.size()));
  vterm_screen_flush_damage(screen_);
}

void TerminalView::flushOutput() {
  while (master_ >= 0 && !pendingOutput_.isEmpty()) {
    const ssize_t n = ::write(master_, pendingOutput_.constData(), static_cast<size_t>(pendingOutput_.size()));
    if (n > 0) {
      pendingOutput_.remove(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    pendingOutput_.clear();  // the pty is gone
    break;
  }
  if (writeNotifier_ != nullptr) writeNotifier_->setEnabled(master_ >= 0 && !pendingOutput_.isEmpty());
}

void TerminalView::reachedEnd() {
  closeMaster();
  collectExit();
  if (!exited_) reapTimer_->start();
}

void TerminalView::collectExit() {
  if (pid_ <= 0 || exited_) {
    reapTimer_->stop();
    return;
  }
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return;  // still running: the timer asks again
  reapTimer_->stop();
  exited_ = true;
  Q_EMIT processExited(r == pid_ ? status : -1);
}

void TerminalView::closeMaster() {
  delete readNotifier_;
  readNotifier_ = nullptr;
  delete writeNotifier_;
  writeNotifier_ = nullptr;
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  pendingOutput_.clear();
}

void TerminalView::terminate() {
  closeMaster();
  reapTimer_->stop();
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    // A child that ignores SIGTERM (and the hang-up of its terminal) gets
    // SIGKILL, its process group with it, once its time is up: nothing is
    // left running when the view goes. Nothing more is reported after a
    // terminate.
    int status = 0;
    const QDeadlineTimer deadline(killAfterMs_);
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && !deadline.hasExpired()) ::usleep(10000);
    if (r == 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    exited_ = true;
  }
}

QSize TerminalView::sizeHint() const { return {80 * cellW_, 24 * cellH_}; }

void TerminalView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  applySize();
}

void TerminalView::applySize() {
  const int cols = std::max(2, width() / cellW_);
  const int rows = std::max(1, height() / cellH_);
  if (cols == cols_ && rows == rows_) return;
  clearSelection();  // the cells under it move
  const int oldCols = cols_;
  cols_ = cols;
  rows_ = rows;
  // A program on the other screen draws it anew for the new size itself.
  if (cols != oldCols && !altScreen_) {
    relayout(oldCols);
  } else {
    vterm_set_size(vt_, rows_, cols_);
  }
  vterm_screen_flush_damage(screen_);
  if (master_ >= 0) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    ws.ws_xpixel = static_cast<unsigned short>(cols_ * cellW_);
    ws.ws_ypixel = static_cast<unsigned short>(rows_ * cellH_);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  update();
}

namespace {

// The SGR parameters of a pen (after a reset: only what differs from the
// default).
QByteArray sgrOf(bool bold, int underline, bool italic, bool reverse, bool strike, const VTermColor& fg,
                 const VTermColor& bg) {
  QByteArray out = "\x1b[0";
  if (bold) out += ";1";
  if (underline == 2) out += ";21";
  else if (underline != 0) out += ";4";
  if (italic) out += ";3";
  if (reverse) out += ";7";
  if (strike) out += ";9";
  auto colour = [&out](const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
    out += foreground ? ";38" : ";48";
    if (VTERM_COLOR_IS_INDEXED(&c)) out += ";5;" + QByteArray::number(c.indexed.idx);
    else out += ";2;" + QByteArray::number(c.rgb.red) + ";" + QByteArray::number(c.rgb.green) + ";" +
                QByteArray::number(c.rgb.blue);
  };
  colour(fg, true);
  colour(bg, false);
  out += 'm';
  return out;
}

QByteArray sgrOf(const VTermScreenCell& c) {
  return sgrOf(c.attrs.bold, c.attrs.underline, c.attrs.italic, c.attrs.reverse, c.attrs.strike, c.fg, c.bg);
}

QByteArray cursorTo(int row, int col) {
  return "\x1b[" + QByteArray::number(row + 1) + ";" + QByteArray::number(col + 1) + "H";
}

}  // namespace

std::optional<bool> TerminalView::knownWrap(int row, int cols, std::uint64_t hash) const {
  if (row < 0 || static_cast<std::size_t>(row) >= rowNotes_.size()) return std::nullopt;
  const RowNote& note = rowNotes_[static_cast<std::size_t>(row)];
  if (!note.known || note.cols != cols || note.hash != hash) return std::nullopt;
  return note.wrapped;
}

void TerminalView::relayout(int oldCols) {
  // libvterm here cuts the screen's rows at a new width: the rows (down to
  // the cursor or the last one written) join the scrollback, the whole text
  // is laid out again for the new width, and the lines that fit go back on
  // the screen, drawn afresh, with the cursor where its text went.
  VTermState* state = vterm_obtain_state(vt_);
  VTermPos cursor{0, 0};
  vterm_state_get_cursorpos(state, &cursor);
  int oldRows = 0;
  vterm_get_size(vt_, &oldRows, nullptr);
  std::vector<VTermScreenCell> row(static_cast<std::size_t>(std::max(1, oldCols)));
  auto blankRow = [&](int r) {
    VTermScreenCell cell;
    for (int c = 0; c < oldCols; ++c) {
      if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) continue;
      if (cell.chars[0] != 0 || cell.attrs.reverse || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) return false;
    }
    return true;
  };
  int last = std::clamp(cursor.row, 0, std::max(0, oldRows - 1));
  for (int r = oldRows - 1; r > last; --r) {
    if (!blankRow(r)) {
      last = r;
      break;
    }
  }
  for (int r = 0; r <= last; ++r) {
    for (int c = 0; c < oldCols; ++c) {
      if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &row[static_cast<std::size_t>(c)])) {
        std::memset(&row[static_cast<std::size_t>(c)], 0, sizeof(VTermScreenCell));
      }
    }
    scrollback_->push(oldCols, row.data(), knownWrap(r, oldCols, rowHash(oldCols, row.data())));
  }
  const std::size_t stored = scrollback_->size();
  const std::size_t onScreen = static_cast<std::size_t>(last + 1);
  TerminalScrollback::Place top{stored >= onScreen ? stored - onScreen : 0, 0};
  TerminalScrollback::Place at{top.line + static_cast<std::size_t>(std::max(0, cursor.row)), cursor.col};
  scrollback_->reflow(cols_, {&top, &at});

  // The screen shows from the first line that was on it, or lower so that
  // the cursor's line is on it, or higher, as far as the scrollback has
  // lines, when what is left would not fill it (as when it grows taller).
  std::size_t first = std::min(top.line, at.line);
  if (at.line >= first + static_cast<std::size_t>(rows_)) first = at.line - static_cast<std::size_t>(rows_) + 1;
  const std::size_t used = std::max(scrollback_->size(), at.line + 1) - first;
  if (used < static_cast<std::size_t>(rows_)) first -= std::min(first, static_cast<std::size_t>(rows_) - used);
  // Lines below the screen's last row (after the cursor) are not kept.
  while (scrollback_->size() > first + static_cast<std::size_t>(rows_)) {
    std::vector<VTermScreenCell> dropped(static_cast<std::size_t>(cols_));
    scrollback_->pop(cols_, dropped.data());
  }
  std::vector<std::vector<VTermScreenCell>> screenRows;
  std::vector<bool> screenWrapped;
  while (scrollback_->size() > first) {
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols_));
    screenWrapped.push_back(scrollback_->wrapped(scrollback_->size() - 1));
    scrollback_->pop(cols_, cells.data());
    screenRows.push_back(std::move(cells));
  }
  std::reverse(screenRows.begin(), screenRows.end());
  std::reverse(screenWrapped.begin(), screenWrapped.end());

  relayingOut_ = true;
  vterm_set_size(vt_, rows_, cols_);
  relayingOut_ = false;

  // The program's pen, to be set again after the drawing.
  VTermValue v;
  auto penBool = [&](VTermAttr a) { return vterm_state_get_penattr(state, a, &v) && v.boolean != 0; };
  const bool bold = penBool(VTERM_ATTR_BOLD);
  const bool italic = penBool(VTERM_ATTR_ITALIC);
  const bool reverse = penBool(VTERM_ATTR_REVERSE);
  const bool strike = penBool(VTERM_ATTR_STRIKE);
  const int underline = vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v) ? v.number : 0;
  VTermColor fg{};
  VTermColor bg{};
  if (vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v)) fg = v.color;
  if (vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v)) bg = v.color;

  QByteArray draw = "\x1b[0m\x1b[H\x1b[2J";
  for (std::size_t r = 0; r < screenRows.size(); ++r) {
    draw += cursorTo(static_cast<int>(r), 0);
    QByteArray pen = "\x1b[0m";
    int skip = 0;
    for (int c = 0; c < cols_; ++c) {
      const VTermScreenCell& cell = screenRows[r][static_cast<std::size_t>(c)];
      if (cell.chars[0] == 0xFFFFFFFFu) continue;  // the right half of a wide character
      const bool blank = cell.chars[0] == 0 && !cell.attrs.reverse && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
      if (blank) {
        ++skip;
        continue;
      }
      if (skip > 0) draw += "\x1b[" + QByteArray::number(skip) + "C";
      skip = 0;
      const QByteArray cellPen = sgrOf(cell);
      if (cellPen != pen) draw += cellPen;
      pen = cellPen;
      if (cell.chars[0] == 0) draw += ' ';
      else draw += QString::fromUcs4(reinterpret_cast<const char32_t*>(cell.chars), 1).toUtf8();
    }
  }
  const int cursorRow = static_cast<int>(at.line - first);
  draw += sgrOf(bold, underline, italic, reverse, strike, fg, bg);
  draw += cursorTo(std::clamp(cursorRow, 0, rows_ - 1), std::clamp(at.col, 0, cols_ - 1));
  vterm_input_write(vt_, draw.constData(), static_cast<size_t>(draw.size()));
  scrollOffset_ = std::min(scrollOffset_, scrollbackLines());

  // Which rows run on into the next, for the next time they move: a full row
  // need not be a wrapped one. Known while a row holds what was drawn.
  rowNotes_.assign(static_cast<std::size_t>(rows_), RowNote{});
  std::vector<VTermScreenCell> shown(static_cast<std::size_t>(cols_));
  for (std::size_t r = 0; r < screenRows.size() && r < rowNotes_.size(); ++r) {
    for (int c = 0; c < cols_; ++c) {
      if (!vterm_screen_get_cell(screen_, VTermPos{static_cast<int>(r), c}, &shown[static_cast<std::size_t>(c)]))
        std::memset(&shown[static_cast<std::size_t>(c)], 0, sizeof(VTermScreenCell));
    }
    rowNotes_[r] = RowNote{true, screenWrapped[r], cols_, rowHash(cols_, shown.data())};
  }
}

QString TerminalView::rowText(int row) const {
  QString text = cellsText(row, 0, cols_);
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

QString TerminalView::cellsText(int row, int from, int to) const {
  if (row < 0 || row >= rows_) return {};
  QString text;
  VTermScreenCell cell;
  for (int col = std::max(0, from); col < std::min(to, cols_); ++col) {
    if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell)) break;
    if (cell.chars[0] == 0) {
      text.append(QLatin1Char(' '));
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        const char32_t c = cell.chars[i];
        text.append(QString::fromUcs4(&c, 1));
      }
    }
    if (cell.width > 1) col += cell.width - 1;
  }
  return text;
}

std::pair<TerminalView::CellEdge, TerminalView::CellEdge> TerminalView::orderedSelection() const {
  return selectionFrom_ < selectionTo_ ? std::pair(selectionFrom_, selectionTo_)
                                       : std::pair(selectionTo_, selectionFrom_);
}

QString TerminalView::selectedText() const {
  if (!hasSelection()) return {};
  const auto [from, to] = orderedSelection();
  QStringList lines;
  for (int row = from.row; row <= to.row; ++row) {
    QString line = cellsText(row, row == from.row ? from.column : 0, row == to.row ? to.column : cols_);
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

void TerminalView::select(CellEdge from, CellEdge to) {
  const auto clamp = [this](CellEdge e) {
    return CellEdge{std::clamp(e.row, 0, rows_ - 1), std::clamp(e.column, 0, cols_)};
  };
  selectionFrom_ = clamp(from);
  selectionTo_ = clamp(to);
  update();
}

void TerminalView::clearSelection() {
  if (!hasSelection()) return;
  selectionFrom_ = selectionTo_ = CellEdge{};
  update();
}

TerminalView::CellEdge TerminalView::edgeAt(const QPoint& point) const {
  // The boundary nearest to the point: a press on a cell's right half starts
  // after it.
  return CellEdge{std::clamp(point.y() / cellH_, 0, rows_ - 1),
                  std::clamp((point.x() + cellW_ / 2) / cellW_, 0, cols_)};
}

void TerminalView::copy() {
  if (hasSelection()) QGuiApplication::clipboard()->setText(selectedText());
}

void TerminalView::selectAll() { select({0, 0}, {rows_ - 1, cols_}); }

void TerminalView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  const CellEdge at = edgeAt(event->position().toPoint());
  selecting_ = true;
  selectionFrom_ = selectionTo_ = at;
  update();
  event->accept();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  select(selectionFrom_, edgeAt(event->position().toPoint()));
  event->accept();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !selecting_) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  selecting_ = false;
  // Where the system has a selection clipboard, a selection fills it.
  if (hasSelection() && QGuiApplication::clipboard()->supportsSelection())
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  event->accept();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseDoubleClickEvent(event);
    return;
  }
  // The word under the pointer: the run of non-blank cells around it.
  const QPoint p = event->position().toPoint();
  const int row = std::clamp(p.y() / cellH_, 0, rows_ - 1);
  const int col = std::clamp(p.x() / cellW_, 0, cols_ - 1);
  const auto blank = [this, row](int c) {
    VTermScreenCell cell;
    return !vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell) || cell.chars[0] == 0 || cell.chars[0] == ' ';
  };
  if (blank(col)) return;
  int from = col;
  while (from > 0 && !blank(from - 1)) --from;
  int to = col + 1;
  while (to < cols_ && !blank(to)) ++to;
  selecting_ = false;
  select({row, from}, {row, to});
  event->accept();
}

int TerminalView::scrollbackLines() const { return static_cast<int>(scrollback_->size()); }

void TerminalView::scrollLines(int lines) {
  const int offset = std::clamp(scrollOffset_ + lines, 0, scrollbackLines());
  if (offset == scrollOffset_) return;
  // A selection is of the live screen's cells.
  clearSelection();
  scrollOffset_ = offset;
  update();
}

void TerminalView::scrollToBottom() { scrollLines(-scrollOffset_); }

QString TerminalView::visibleRowText(int row) const {
  if (row < 0 || row >= rows_) return {};
  if (row >= scrollOffset_) return rowText(row - scrollOffset_);
  const std::size_t index = scrollback_->size() - static_cast<std::size_t>(scrollOffset_ - row);
  QString text;
  for (int col = 0; col < cols_; ++col) {
    const VTermScreenCell cell = scrollback_->cell(index, col);
    const char32_t c = cell.chars[0] == 0 ? U' ' : cell.chars[0];
    text.append(QString::fromUcs4(&c, 1));
    if (cell.width > 1) col += cell.width - 1;
  }
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

QString TerminalView::visibleText() const {
  QStringList lines;
  for (int r = 0; r < rows_; ++r) lines << visibleRowText(r);
  return lines.join(QLatin1Char('\n'));
}

QString TerminalView::screenText() const {
  QStringList lines;
  for (int r = 0; r < rows_; ++r) lines << rowText(r);
  return lines.join(QLatin1Char('\n'));
}

void TerminalView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), bg_);
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    const int y = row * cellH_;
    int col = 0;
    while (col < cols_) {
      if (!TerminalCallbacks::visibleCell(*this, row, col, &cell)) break;
      // A run of cells with the same look is drawn as one text.
      const VTermScreenCellAttrs attrs = cell.attrs;
      QColor fg = toQColor(screen_, cell.fg);
      QColor bg = toQColor(screen_, cell.bg);
      if (attrs.reverse) std::swap(fg, bg);
      const int start = col;
      QString text;
      VTermScreenCell next = cell;
      while (true) {
        if (next.chars[0] == 0) {
          text.append(QLatin1Char(' '));
        } else {
          for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && next.chars[i] != 0; ++i) {
            const char32_t c = next.chars[i];
            text.append(QString::fromUcs4(&c, 1));
          }
        }
        const int w = std::max(1, static_cast<int>(next.width));
        col += w;
        if (w > 1 || col >= cols_) break;
        if (!TerminalCallbacks::visibleCell(*this, row, col, &next)) break;
        if (next.width > 1 || next.attrs.bold != attrs.bold || next.attrs.underline != attrs.underline ||
            next.attrs.reverse != attrs.reverse || next.attrs.italic != attrs.italic)
          break;
        QColor nfg = toQColor(screen_, next.fg);
        QColor nbg = toQColor(screen_, next.bg);
        if (next.attrs.reverse) std::swap(nfg, nbg);
        if (nfg != fg || nbg != bg) break;
      }
      const QRect cells(start * cellW_, y, (col - start) * cellW_, cellH_);
      if (bg != bg_) p.fillRect(cells, bg);
      if (!text.trimmed().isEmpty()) {
        QFont f = attrs.bold ? boldFont_ : font_;
        f.setUnderline(attrs.underline != 0);
        f.setItalic(attrs.italic != 0);
        p.setFont(f);
        p.setPen(fg);
        if (col - start == static_cast<int>(text.size())) {
          // One character per cell: draw at the grid, so glyphs stay aligned.
          p.drawText(QPoint(start * cellW_, y + ascent_), text);
        } else {
          p.drawText(cells, Qt::AlignLeft | Qt::AlignVCenter, text);
        }
      } else if (attrs.underline != 0) {
        p.setPen(fg);
        p.drawLine(cells.left(), y + ascent_ + 1, cells.right(), y + ascent_ + 1);
      }
    }
  }
  if (hasSelection() && scrollOffset_ == 0) {
    // Selected cells show inverted, whatever their colours.
    const auto [from, to] = orderedSelection();
    p.setCompositionMode(QPainter::CompositionMode_Difference);
    for (int row = from.row; row <= to.row; ++row) {
      const int left = row == from.row ? from.column : 0;
      const int right = row == to.row ? to.column : cols_;
      if (right > left) p.fillRect(QRect(left * cellW_, row * cellH_, (right - left) * cellW_, cellH_), Qt::white);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  if (cursorVisible_ && master_ >= 0 && cursorRow_ + scrollOffset_ < rows_) {
    const QRect cursor(cursorCol_ * cellW_, (cursorRow_ + scrollOffset_) * cellH_, cellW_, cellH_);
    if (focused_) {
      p.fillRect(cursor, fg_);
      if (vterm_screen_get_cell(screen_, VTermPos{cursorRow_, cursorCol_}, &cell) && cell.chars[0] != 0) {
        const char32_t c = cell.chars[0];
        p.setFont(cell.attrs.bold ? boldFont_ : font_);
        p.setPen(bg_);
        p.drawText(QPoint(cursor.left(), cursor.top() + ascent_), QString::fromUcs4(&c, 1));
      }
    } else {
      p.setPen(fg_);
      p.drawRect(cursor.adjusted(0, 0, -1, -1));
    }
  }
}

bool TerminalView::takesKey(const QKeyCombination& combination) const {
  if (master_ < 0 || !isRunning()) return false;
  if (combination == copyKey || combination == selectAllKey) return false;  // the view's own
  if (!(combination.keyboardModifiers() & Qt::ControlModifier)) return false;
  // The keys that make a C0 control character with Ctrl: the letters and
  // @ [ \ ] ^ _ ? and the space bar.
  const int key = combination.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return true;
  switch (key) {
    case Qt::Key_At: case Qt::Key_BracketLeft: case Qt::Key_Backslash: case Qt::Key_BracketRight:
    case Qt::Key_AsciiCircum: case Qt::Key_Underscore: case Qt::Key_Question: case Qt::Key_Space:
      return true;
    default:
      return false;
  }
}

bool TerminalView::event(QEvent* event) {
  // Control characters belong to the program in the terminal: the app's
  // shortcuts on the same keys do not fire while it runs.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (takesKey(key->keyCombination()) || key->keyCombination() == copyKey ||
        key->keyCombination() == selectAllKey) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

bool TerminalView::focusNextPrevChild(bool) { return false; }  // Tab goes to the program

void TerminalView::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  update();
  QWidget::focusInEvent(event);
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  update();
  QWidget::focusOutEvent(event);
}

void TerminalView::paste() {
  if (const QClipboard* clipboard = QGuiApplication::clipboard()) pasteText(clipboard->text());
}

void TerminalView::pasteText(const QString& text) {
  if (text.isEmpty() || master_ < 0) return;
  // Line breaks are typed as Return; other controls (an escape that would
  // end a bracketed paste early among them) are not the paste's to send.
  QString clean;
  clean.reserve(std::min(text.size(), kMaxPasteChars));
  for (qsizetype i = 0; i < text.size() && clean.size() < kMaxPasteChars; ++i) {
    const QChar c = text.at(i);
    const char16_t u = c.unicode();
    if (u == u'\r') {
      if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ++i;
      clean.append(QLatin1Char('\r'));
    } else if (u == u'\n') {
      clean.append(QLatin1Char('\r'));
    } else if (u == u'\t' || (u >= 0x20 && u != 0x7f && (u < 0x80 || u > 0x9f))) {
      clean.append(c);
    }
  }
  if (clean.isEmpty()) return;
  scrollToBottom();
  // libvterm writes the bracket marks only when the program set the mode.
  vterm_keyboard_start_paste(vt_);
  sendBytes(clean.toUtf8());
  vterm_keyboard_end_paste(vt_);
}

void TerminalView::sendBytes(const QByteArray& bytes) {
  pendingOutput_.append(bytes);
  flushOutput();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y() / 40;  // three lines a notch
  if (steps != 0) scrollLines(steps);
  event->accept();
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
  if (event->keyCombination() == copyKey) {
    copy();
    event->accept();
    return;
  }
  if (event->keyCombination() == selectAllKey) {
    selectAll();
    event->accept();
    return;
  }
  const VTermModifier mod = modifiersOf(event->modifiers());
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if ((key == Qt::Key_V && mods == (Qt::ControlModifier | Qt::ShiftModifier)) ||
      (key == Qt::Key_Insert && mods == Qt::ShiftModifier)) {
    paste();
    event->accept();
    return;
  }
  if ((key == Qt::Key_PageUp || key == Qt::Key_PageDown) && mods == Qt::ShiftModifier) {
    const int page = std::max(1, rows_ - 1);
    scrollLines(key == Qt::Key_PageUp ? page : -page);
    event->accept();
    return;
  }
  if (hasEnded()) {
    // Nothing reads the keys now; Enter may start what comes next.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
      event->accept();
      Q_EMIT enterAfterEnd();
      return;
    }
    QWidget::keyPressEvent(event);
    return;
  }
  // What the program is sent replaces what was selected (a modifier key
  // alone sends nothing).
  if (vtermKeyOf(key) != VTERM_KEY_NONE || !event->text().isEmpty() ||
      ((event->modifiers() & Qt::ControlModifier) && key >= 0x20 && key < 0x7f))
    clearSelection();
  // Modifier keys alone leave the view where it is; any other key is typed
  // at the bottom.
  if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Alt && key != Qt::Key_Meta) scrollToBottom();
  if (const VTermKey vk = vtermKeyOf(key); vk != VTERM_KEY_NONE) {
    VTermModifier m = mod;
    if (key == Qt::Key_Backtab) m = static_cast<VTermModifier>(m | VTERM_MOD_SHIFT);
    vterm_keyboard_key(vt_, vk, m);
  } else if ((event->modifiers() & Qt::ControlModifier) && key >= 0x20 && key < 0x7f) {
    // Ctrl+letter and friends: the key's plain character with the modifier;
    // libvterm makes the control code.
    uint32_t c = static_cast<uint32_t>(key);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    vterm_keyboard_unichar(vt_, c, static_cast<VTermModifier>(mod & ~VTERM_MOD_SHIFT));
  } else if (!event->text().isEmpty()) {
    const VTermModifier m = static_cast<VTermModifier>(mod & ~VTERM_MOD_SHIFT);
    for (char32_t c : event->text().toUcs4()) {
      if (c < 0x20 || c == 0x7f) {
        const char byte = static_cast<char>(c);
        pendingOutput_.append(&byte, 1);
        flushOutput();
      } else {
        vterm_keyboard_unichar(vt_, c, m);
      }
    }
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

}  // namespace fennowl::app
