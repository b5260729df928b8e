/*
 * Drives the setup window's controller against fake model server, proxy and downloader objects,
 * and checks what its cards and rows show and what it asks of those fakes. A test sets the
 * fixture's fields, calls make() to build the window from them, then presses a button or reports a
 * state and reads widgets, recorded calls and log lines. The window is told of server changes by
 * hand: the fake is updated first, then the matching notification method is called. Geometry tests
 * also show the window and let posted layout events run before measuring. Two tests at the end
 * work on a single card without the controller.
 */
#include <QScrollArea>
#include <QScrollBar>
#include "setup/onboarding_window.h"

#include <gtest/gtest.h>

#include "model_manifest.h"
#include <sys/resource.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "fake_services.h"
#include "test_support.h"
#include "ui/action_texts.h"
#include "ui/clamped_label.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelDownloaderFactory;
using fakes::FakeModelServerSupervisor;
using fakes::FakeProxySupervisor;
using fakes::makeModel;

// Ids as they stand in the manifest. They serve as keys everywhere here: for cards, fake
// downloaders, the on-disk set and the expected log fields.
constexpr const char* k35 = "qwen3.6-35b-a3b-mtp-q4";
constexpr const char* k9 = "qwen3.5-9b-mtp-q4";
constexpr const char* k4 = "qwen3.5-4b-mtp-iq4xs";

// The last argument of makeModel is the least RAM in GB a model needs, so the three listed models
// appear from 32, 16 and 8 GB. The order in the returned list matters: one test removes the 9B by
// its index, 2.
ModelManifest setupManifest() {
  ModelManifest m;
  m.version = 1;
  m.default_model = k9;
  auto big = makeModel(k35, "Qwen3.6 35B A3B MTP", 32);
  // Exactly 21 × 1024³ bytes, which the card shows as "21.0 GB download.": sizes are counted in
  // units of 1024³.
  big.size_bytes = 22548578304;
  big.runtime_ram_gb = 24;
  auto mid = makeModel(k9, "Qwen3.5 9B MTP", 16);
  // 4.7 × 1024³ rounded to a whole byte; the download test expects this total as "4.7 GB".
  mid.size_bytes = 5046586573;
  mid.runtime_ram_gb = 9;
  auto small = makeModel(k4, "Qwen3.5 4B MTP", 8);
  small.size_bytes = 2576980378;
  // Makes the card's note read BUNDLED; a downloaded model that is not bundled gets DOWNLOADED.
  small.bundled = true;
  // Fits in 4 GB, yet no test expects a card for it: it shows that the window offers its own list
  // of ids and not whatever the manifest holds.
  auto extra = makeModel("tiny-router", "Tiny Router", 4);
  return ModelManifest{1, {extra, big, mid, small}, k9};
}

// One recorded log call. The defaulted comparison lets a test compare the whole log at once, so an
// extra, missing or reordered line fails it.
struct LogLine {
  std::string event;
  std::map<std::string, std::string> fields;
  bool operator==(const LogLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch, so it has to
// stay in the namespace of LogLine.
void PrintTo(const LogLine& l, std::ostream* os) {
  *os << l.event;
  for (const auto& [k, v] : l.fields) *os << " " << k << "=" << v;
}

// Fresh for each test. The manifest, RAM size and chip name are handed over when make() runs, so a
// later change needs another make(). The on-disk set and file sizes are read through callbacks, so
// a change to them reaches the existing window at its next refresh.
class OnboardingWindow : public ::testing::Test {
 protected:
  FakeModelServerSupervisor server;
  FakeProxySupervisor proxy;
  FakeModelDownloaderFactory downloads;
  // Ids whose model file counts as present. No model file is written; the window learns of one
  // only through the modelOnDisk callback.
  std::set<std::string> onDisk;
  // Actual file sizes by id. An id without an entry gives nullopt, meaning that the size on disk
  // is not known.
  std::map<std::string, std::int64_t> fileBytes;
  std::vector<LogLine> logLines;
  // Each model choice passed to the supervisor, in order. A cleared choice (nullopt) is recorded
  // as an empty string.
  std::vector<std::string> overrides;
  // Stands for the home folder, so registering the program writes a .claude.json in here and
  // leaves the user's own file alone.
  test::TempDir home;
  std::optional<ModelManifest> manifest = setupManifest();
  // Enough for all three listed models, which makes the 35B the recommended one unless a test
  // changes this.
  std::int64_t ramGB = 36;
  std::string chip = "AMD Ryzen 7 7840U w/ Radeon 780M Graphics";
  // Declared last so that it is destroyed first: the controller holds pointers to the fakes above
  // and callbacks that use this fixture.
  std::unique_ptr<OnboardingWindowController> window;

  // The bundle's program exists: a registration of it is complete.
  fs::path mcpProgram() const {
    // Creates the program as an empty file at first use. A registration counts as complete only if
    // its program exists, so without the file the row would report it as not found.
    const fs::path p = home / "Fennowl.app/Contents/MacOS/fennowl-mcp";
    if (!fs::exists(p)) test::write_file(p, "");
    return p;
  }
  // A new installer over the same file and program on each call. Tests use it to check or change
  // the registration behind the window's back.
  MCPInstaller installer() const { return MCPInstaller(home / ".claude.json", mcpProgram().string()); }

  // Builds the window from the fixture's current fields and replaces any earlier one. Cards and
  // rows fetched before a second call belong to the destroyed window and must be fetched again.
  OnboardingWindowController& make() {
    SetupServices s;
    s.server = &server;
    s.proxy = &proxy;
    s.manifest = manifest;
    s.ramGB = ramGB;
    s.chipName = chip;
    // Looks the id up at each call, so a test can put a model on disk while the window is open.
    s.modelOnDisk = [this](const ModelDefinition& m) { return onDisk.count(m.id) > 0; };
    s.modelFileBytes = [this](const ModelDefinition& m) -> std::optional<std::int64_t> {
      const auto it = fileBytes.find(m.id);
      return it == fileBytes.end() ? std::nullopt : std::optional(it->second);
    };
    s.modelFilePlace = [this](const ModelDefinition& m) -> std::optional<std::string> {
      return (home.path() / "Library/Application Support" / m.app_support_subdir / m.filename).string();
    };
    // The supervisor's choice: the largest that fits and can be had.
    s.recommendedModelId = [this](const ModelManifest& mf, std::int64_t ram) -> std::optional<std::string> {
      // Keeps the fitting model with the highest RAM need; with equal needs the earlier one stays,
      // as the comparison is strict. For setupManifest at 36 GB the result is the 35B, since 32 is
      // the highest need that fits. The pointer refers into the manifest passed in, so the id is
      // copied out before returning.
      const ModelDefinition* best = nullptr;
      for (const auto& m : mf.models)
        if (m.isAutoSelectable() && m.min_ram_gb <= ram && (m.isDownloadable() || onDisk.count(m.id) > 0) &&
            (best == nullptr || m.min_ram_gb > best->min_ram_gb))
          best = &m;
      return best != nullptr ? std::optional(best->id) : std::nullopt;
    };
    s.setOverrideModelId = [this](const std::optional<std::string>& id) { overrides.push_back(id.value_or("")); };
    s.makeDownloader = downloads.factory();
    s.log = [this](const std::string& e, const std::map<std::string, std::string>& f) { logLines.push_back({e, f}); };
    s.installer = installer();
    window = std::make_unique<OnboardingWindowController>(std::move(s));
    return *window;
  }

  // The id must have a card at the current RAM size and manifest, since the result is a reference.
  ModelCardView& card(const char* id) {
    ModelCardView* c = window->card(id);
    EXPECT_NE(c, nullptr) << id;
    return *c;
  }
};

QString text(QLabel* l) { return l->text(); }

// The sizes sit on both sides of each limit: 31 GB still gives two cards, 32 GB gives three, and 4
// GB gives none although the tiny router would fit.
TEST_F(OnboardingWindow, ShowsTheMachineAndOnlyTheListedModelsThatFit) {
  const std::vector<std::pair<std::int64_t, std::vector<std::string>>> cases{
      {4, {}}, {8, {k4}}, {16, {k9, k4}}, {31, {k9, k4}}, {32, {k35, k9, k4}}, {128, {k35, k9, k4}},
  };
  for (const auto& [ram, ids] : cases) {
    ramGB = ram;
    make();
    EXPECT_EQ(window->cardIds(), ids) << ram << " GB";
    // Counts the card widgets themselves, so a card left in the window but absent from cardIds()
    // would fail here.
    EXPECT_EQ(window->window()->findChildren<ModelCardView*>().size(), ids.size());
  }
  // The window is still the one from the last case, hence 128 GB.
  EXPECT_EQ(text(window->headerLabel()), "AMD Ryzen 7 7840U w/ Radeon 780M Graphics. 128 GB RAM.");
  EXPECT_EQ(window->window()->windowTitle(), "Fennowl Setup");
  EXPECT_GE(window->window()->minimumSize().width(), 460) << "wider when the pill needs it";
  EXPECT_EQ(window->window()->minimumSize().height(), 420);
  EXPECT_EQ(window->window()->size(), QSize(520, 640));

  // With an empty chip name the header falls back to a fixed text instead of starting with a bare
  // full stop.
  chip.clear();
  ramGB = 16;
  make();
  EXPECT_EQ(text(window->headerLabel()), "Apple Silicon. 16 GB RAM.");
  // Cards and their buttons carry object names made of a fixed prefix and the model id, so they
  // can be found without the controller.
  EXPECT_NE(window->window()->findChild<ModelCardView*>("model-card-qwen3.5-9b-mtp-q4"), nullptr);
  EXPECT_NE(window->window()->findChild<QPushButton*>("model-action-qwen3.5-9b-mtp-q4"), nullptr);
}

// The terminal's /model names the same models as these cards: one list,
// read by each program's manifest reader from the shipped manifest.
TEST_F(OnboardingWindow, OffersTheModelsTheTerminalsModelListNames) {
  const fs::path shipped = model_manifest::checkout_dir() / "model-manifest.json";
  const auto terminal = model_manifest::Manifest::from_file(shipped);
  ASSERT_TRUE(terminal) << terminal.error().message();
  manifest = ModelManifest::fromFile(shipped);
  ASSERT_TRUE(manifest);
  ASSERT_GT(terminal->models.size(), 2u) << "a manifest with models Setup does not show";
  // Several sizes, because both lists are filtered by RAM: agreeing at one size would not show
  // that the limits agree.
  for (const std::int64_t ram : {4, 8, 16, 24, 32, 64}) {
    ramGB = ram;
    make();
    std::vector<std::string> named;
    for (const auto* m : terminal->offered_models(ram)) named.push_back(m->id);
    EXPECT_EQ(window->cardIds(), named) << ram << " GB";
  }
}

TEST_F(OnboardingWindow, WithoutAManifestThereAreNoCardsAndNothingToStart) {
  // Having no manifest at all is a valid start: the window opens, and Start is disabled with the
  // reason as the row's tool tip.
  manifest.reset();
  make();
  EXPECT_TRUE(window->cardIds().empty());
  EXPECT_FALSE(window->serverRow()->actionButton()->isEnabled());
  EXPECT_EQ(window->serverRow()->toolTip(), "Download a model first.");

  // A manifest lacking a listed id: no card for it.
  manifest = setupManifest();
  manifest->models.erase(manifest->models.begin() + 2);  // the 9B
  make();
  EXPECT_EQ(window->cardIds(), (std::vector<std::string>{k35, k4}));
}

TEST_F(OnboardingWindow, CardsFollowTheModelsAndTheServer) {
  onDisk = {k4};
  // 1.5 × 1024³ bytes, while the manifest says about 2.4 GB. The two differ so that the "1.5 GB on
  // disk." below can only come from the file's size.
  fileBytes[k4] = 3 * 1024LL * 1024 * 1024 / 2;  // a file placed by hand, not the manifest's size
  // Set before make(), so the card has to read the running instance while the window is being
  // built, without a notification.
  server.putInstance({k4, "Qwen3.5 4B MTP", 8787, ServerState::running()});
  make();
  // The recommended (largest that fits) model: accent, pill, primary Download.
  ModelCardView& big = card(k35);
  EXPECT_EQ(text(big.titleLabel()), "Qwen3.6 35B A3B");
  EXPECT_EQ(text(big.sizeLabel()), "21.0 GB download.");
  EXPECT_EQ(text(big.ramLabel()), "Uses about 24 GB of RAM. Recommended on 32 GB+ RAM computers.");
  // The three marks of a recommended card go together: accent border, pill and a primary Download
  // that answers Return. The next card that fits gets none of them.
  EXPECT_FALSE(big.accentBorder()->isHidden());
  EXPECT_FALSE(big.recommendedPill()->isHidden());
  EXPECT_EQ(big.recommendedPill()->text(), "BEST FOR YOUR 36 GB COMPUTER");
  EXPECT_EQ(big.actionButton()->text(), "Download");
  EXPECT_TRUE(big.answersReturn());
  EXPECT_EQ(big.actionButton()->accessibleName(), "Download Qwen3.6 35B A3B");

  ModelCardView& mid = card(k9);
  EXPECT_TRUE(mid.recommendedPill()->isHidden());
  EXPECT_TRUE(mid.accentBorder()->isHidden());
  EXPECT_FALSE(mid.answersReturn());
  // Trailing values compare as a whole. The flag of download() says whether the button is the
  // primary one, so this also checks that the 9B's is not.
  EXPECT_EQ(mid.currentAction(), Trailing::download(false));

  ModelCardView& small = card(k4);
  EXPECT_EQ(small.currentAction(), Trailing::active());
  // What is on disk, not a download.
  EXPECT_EQ(text(small.sizeLabel()), "1.5 GB on disk.");
  EXPECT_EQ(text(small.statusNoteLabel()), "BUNDLED");
  EXPECT_FALSE(small.activeLabel()->isHidden());
  EXPECT_TRUE(small.actionButton()->isHidden());

  // A starting instance, then a failed one with the file on disk.
  server.pushInstanceState(k4, ServerState::starting());
  // The fake already holds this state, so the value passed in and the value the window may look up
  // agree.
  window->instanceStateDidChange(k4, ServerState::starting());
  EXPECT_EQ(text(small.statusNoteLabel()), "STARTING...");
  // Not active until its server answers.
  EXPECT_EQ(small.currentAction(), Trailing::starting());
  EXPECT_TRUE(small.activeLabel()->isHidden());
  EXPECT_FALSE(small.startingLabel()->isHidden());
  EXPECT_EQ(small.startingLabel()->text(), QString::fromUtf8("Starting\u2026"));
  // A failed instance leaves the file usable, so the card goes back to Load. That button is not
  // the primary one and does not answer Return.
  server.putInstance({k4, "Qwen3.5 4B MTP", 8787, ServerState::failed("crashed")});
  window->instanceStateDidChange(k4, ServerState::failed("crashed"));
  EXPECT_EQ(small.currentAction(), Trailing::load());
  EXPECT_EQ(small.actionButton()->text(), "Load");
  EXPECT_FALSE(small.answersReturn());
}

// Runs the event loop several times: handling one layout request can post another, as when a
// wrapped label's new width changes its height. Measuring without this could read sizes from
// before the layout.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The widget's rectangle in the coordinates of `in`, comparable with in->rect(). `in` must be an
// ancestor of the widget, as mapTo() requires.
QRect rectIn(const QWidget* w, const QWidget* in) { return QRect(w->mapTo(in, QPoint(0, 0)), w->size()); }

// With no download address, a card says where the model's file goes, as a
// path the user can select and copy; at the window's minimum width it wraps
// inside the card. Once the file is there, the card offers Load instead.
TEST_F(OnboardingWindow, ACardThatCannotBeDownloadedSaysWhereItsFileGoes) {
  for (auto& m : manifest->models)
    if (m.id == k9) m.url = "TODO";
  make();
  QWidget* w = window->window();
  w->resize(w->minimumSize());
  w->show();
  settle();

  ModelCardView& mid = card(k9);
  // Built here from its parts, while the modelFilePlace callback joins the manifest's subfolder
  // and file name; the two must give the same path.
  const QString place = QString::fromStdString(
      (home.path() / "Library/Application Support/Fennowl/models" / (std::string(k9) + ".gguf")).string());
  EXPECT_EQ(mid.currentAction(), Trailing::comingSoon());
  EXPECT_TRUE(mid.filePlaceView()->isVisibleTo(w));
  EXPECT_EQ(mid.filePlaceView()->path(), place);
  EXPECT_EQ(text(mid.filePlaceCaption()), "Place the model file here, then restart Fennowl:");
  EXPECT_TRUE(mid.filePlaceView()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Whole, wrapped inside the card's left column.
  FilePathView* path = mid.filePlaceView();
  const QRect inCard = rectIn(path, &mid);
  EXPECT_TRUE(mid.rect().contains(inCard));
  // The right-hand part of a card, kTrailingWidth wide, is kept for the button or state, so the
  // path must end before it.
  EXPECT_LE(inCard.right(), mid.width() - ModelCardView::kTrailingWidth);
  // The text's ideal width must fit the visible area, so nothing is cut at the side. One pixel is
  // allowed for rounding.
  EXPECT_LE(path->document()->idealWidth(), path->viewport()->width() + 1);
  EXPECT_GE(path->height(), path->heightForWidth(path->width()));
  EXPECT_GT(path->height(), path->fontMetrics().lineSpacing()) << "a long path wraps";
  // Wrapping is only for display: the copied text must be the path on one line, with no breaks put
  // in, or it could not be pasted as a path.
  path->selectAll();
  path->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), place);

  // A downloadable card has no such line.
  EXPECT_FALSE(card(k35).filePlaceView()->isVisibleTo(w));

  // The set alone changes nothing on screen. The server notification that follows makes the window
  // refresh its cards, which then ask modelOnDisk again.
  onDisk.insert(k9);
  window->serverStateDidChange(ServerState::notRunning());
  EXPECT_EQ(mid.currentAction(), Trailing::load());
  EXPECT_FALSE(mid.filePlaceView()->isVisibleTo(w));
}

// At the window's minimum width the recommendation pill is whole (on a line
// of its own under the title when both do not fit side by side), clear of
// the trailing column; no button text marks a mnemonic.
TEST_F(OnboardingWindow, AtItsMinimumWidthThePillIsWhole) {
  // The pill's text contains the RAM size, so 128 makes it one digit longer than 36 and the
  // minimum width has to allow for that.
  for (const std::int64_t ram : {36, 128}) {
    ramGB = ram;
    make();
    QWidget* w = window->window();
    w->resize(w->minimumSize());
    EXPECT_EQ(w->size(), w->minimumSize());
    w->show();
    settle();
    ModelCardView& big = card(k35);
    PillBadge* pill = big.recommendedPill();
    ASSERT_FALSE(pill->isHidden());
    // The shown text equals the full text only if the pill did not have to shorten it.
    EXPECT_EQ(pill->shownText(), pill->text()) << ram;
    const QRect pillRect = rectIn(pill, &big);
    const QRect titleRect = rectIn(big.titleLabel(), &big);
    EXPECT_FALSE(pillRect.intersects(titleRect)) << ram;
    EXPECT_LE(pillRect.right(), big.width() - ModelCardView::kTrailingWidth) << ram;
    EXPECT_LE(rectIn(big.ramLabel(), &big).top(), big.height()) << ram;
    EXPECT_TRUE(big.rect().contains(rectIn(big.ramLabel(), &big))) << ram;
    EXPECT_EQ(testing::mnemonicTexts(w), std::vector<std::string>{});
    w->hide();
  }
  // With room, the pill stands beside the title.
  window->window()->resize(900, 700);
  window->window()->show();
  settle();
  ModelCardView& big = card(k35);
  const QRect pill = rectIn(big.recommendedPill(), &big);
  const QRect title = rectIn(big.titleLabel(), &big);
  EXPECT_GT(pill.left(), title.right());
  // Two vertical spans overlap when each starts no later than the other ends. This allows the pill
  // and title different heights on the same line.
  EXPECT_TRUE(pill.top() <= title.bottom() && pill.bottom() >= title.top()) << "on the title's line";
}

// A long failure text wraps in full (no "…"), and shows whole as a tool tip.
TEST_F(OnboardingWindow, ALongFailureShowsWholeAsAToolTip) {
  make();
  QWidget* w = window->window();
  w->resize(w->minimumSize());
  w->show();
  std::string message = "llama-server exited:";
  // Forty repeats make the text far longer than three lines at the minimum width, which the check
  // on displayedLines() relies on.
  for (int i = 0; i < 40; ++i) message += " error loading model tensor blk." + std::to_string(i);
  server.setState(ServerState::failed(message));
  window->serverStateDidChange(ServerState::failed(message));
  settle();
  auto* error = qobject_cast<ClampedLabel*>(window->serverRow()->errorLabel());
  ASSERT_NE(error, nullptr);
  EXPECT_GT(error->displayedLines().size(), 3);
  EXPECT_FALSE(error->isCut());
  // Spaces are removed on both sides because a line break may take the place of one. All other
  // characters must be there, in order.
  EXPECT_EQ(error->displayedLines().join(QString()).remove(u' '), QString::fromStdString(message).remove(u' '));
  EXPECT_GE(error->height(), error->heightForWidth(error->width())) << "laid out whole";
  EXPECT_EQ(error->toolTipText(), QString::fromStdString(message));
}

TEST_F(OnboardingWindow, DownloadsOneModelAtATimeThenLoadsIt) {
  make();
  window->handleDownload(k9);
  ASSERT_EQ(window->downloadingModelId(), k9);
  auto* dl = downloads.last(k9);
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->startCalls(), 1);
  // Before the first progress report the fraction is 0 and the text says that the download is
  // starting.
  EXPECT_EQ(card(k9).currentAction(), Trailing::downloading(0, "Starting\xE2\x80\xA6"));
  EXPECT_FALSE(card(k35).actionButton()->isEnabled()) << "every other card waits";
  EXPECT_FALSE(card(k4).actionButton()->isEnabled());

  // A second request while one runs is ignored, also through the button.
  window->handleDownload(k4);
  // Calls the card's handler directly, past the disabled button, so it is the controller that has
  // to refuse the second download.
  card(k35).actionClicked();
  EXPECT_EQ(downloads.made().size(), 1u);
  EXPECT_EQ(window->downloadingModelId(), k9);

  // 1288490189 bytes are 1.2 GB and the total is 4.7 GB. The fraction is about 0.2553, shown as
  // 25% in the text and as 255 on the bar, which counts in thousandths.
  dl->progress(1288490189, 5046586573);
  EXPECT_EQ(card(k9).currentAction(), Trailing::downloading(1288490189.0 / 5046586573.0, "1.2 / 4.7 GB (25%)"));
  EXPECT_EQ(card(k9).progressBar()->value(), 255);
  EXPECT_EQ(text(card(k9).progressLabel()), "1.2 / 4.7 GB (25%)");
  // A total of -1 means that the size is unknown. The received 1.0 GB is still shown, while total,
  // percentage and bar stay at 0 rather than being worked out from a negative number.
  dl->progress(1073741824, -1);
  EXPECT_EQ(text(card(k9).progressLabel()), "1.0 / 0.0 GB (0%)");
  EXPECT_EQ(card(k9).progressBar()->value(), 0);

  dl->beginVerification();
  EXPECT_EQ(card(k9).currentAction(), Trailing::verifying());
  EXPECT_EQ(card(k9).progressBar()->maximum(), 0) << "indeterminate while verifying";
  EXPECT_EQ(text(card(k9).progressLabel()), QString::fromUtf8("Verifying…"));

  // Has to come before finish(): completion goes straight on to loading, and a load is ignored for
  // a model that is not on disk.
  onDisk.insert(k9);  // the downloader moved the file into place
  ASSERT_TRUE(dl->finish());
  EXPECT_FALSE(window->downloadingModelId().has_value());
  // Loading means storing the model as the choice, stopping every running server and starting
  // once. The start names no model (nullopt), so the stored choice is what tells the supervisor
  // which one to run.
  EXPECT_EQ(overrides, std::vector<std::string>{k9});
  EXPECT_EQ(server.stopAllCalls(), 1);
  EXPECT_EQ(server.startCalls().size(), 1u);
  EXPECT_EQ(server.startCalls()[0], std::nullopt);
  EXPECT_EQ(logLines, (std::vector<LogLine>{{"model_download_start", {{"model", k9}}},
                                            {"model_download_complete", {{"model", k9}}},
                                            {"model_load", {{"model", k9}}}}));
  EXPECT_TRUE(window->serverRow()->actionButton()->isEnabled());
  // Still Load and not active: the fake server has reported no instance yet, and asking for a
  // start does not count as running.
  EXPECT_EQ(card(k9).currentAction(), Trailing::load());
  EXPECT_EQ(text(card(k9).statusNoteLabel()), "DOWNLOADED");
  EXPECT_TRUE(card(k35).actionButton()->isEnabled());

  // Once the server reports it, the card is active.
  server.pushPrimary({k9, "Qwen3.5 9B MTP", 8788, ServerState::running()});
  window->instanceStateDidChange(k9, ServerState::running());
  EXPECT_EQ(card(k9).currentAction(), Trailing::active());
}

TEST_F(OnboardingWindow, AFailedDownloadStaysOnItsCardUntilTheNextOne) {
  make();
  card(k9).actionClicked();
  downloads.last(k9)->progress(10, 100);
  ASSERT_TRUE(downloads.last(k9)->fail("SHA-256 mismatch"));
  EXPECT_FALSE(window->downloadingModelId().has_value());
  EXPECT_EQ(text(card(k9).errorLabel()), "SHA-256 mismatch");
  EXPECT_FALSE(card(k9).errorLabel()->isHidden());
  EXPECT_EQ(card(k9).currentAction(), Trailing::download(false));
  EXPECT_EQ(logLines.back(), (LogLine{"model_download_failed", {{"model", k9}, {"error", "SHA-256 mismatch"}}}));
  // A failed download must leave a running server alone; only a load stops it.
  EXPECT_EQ(server.stopAllCalls(), 0);

  // A failure reported from inside startDownload.
  downloads.failOnStart = "Not enough free disk space";
  card(k4).actionClicked();
  EXPECT_FALSE(window->downloadingModelId().has_value());
  EXPECT_EQ(text(card(k4).errorLabel()), "Not enough free disk space");
  EXPECT_TRUE(card(k9).actionButton()->isEnabled());

  // The next download of the model clears its text.
  downloads.failOnStart.reset();
  // Starting a download clears the error of that model only, so the reason on the 4B card remains
  // readable.
  card(k9).actionClicked();
  EXPECT_TRUE(card(k9).errorLabel()->isHidden());
  EXPECT_EQ(text(card(k4).errorLabel()), "Not enough free disk space") << "another card's text stays";
}

TEST_F(OnboardingWindow, LoadAsksForAModelOnDiskOnly) {
  onDisk = {k4};
  make();
  // Both requests are dropped without a trace: no choice stored, no server stopped. Stopping first
  // and checking later would end a working server for nothing.
  window->handleLoad(k9);  // not on disk
  window->handleLoad("unknown");
  EXPECT_TRUE(overrides.empty());
  EXPECT_EQ(server.stopAllCalls(), 0);
  card(k4).actionClicked();
  EXPECT_EQ(overrides, std::vector<std::string>{k4});
  EXPECT_EQ(server.stopAllCalls(), 1);
  EXPECT_EQ(server.startCalls().size(), 1u);
  EXPECT_EQ(logLines, (std::vector<LogLine>{{"model_load", {{"model", k4}}}}));
}

TEST_F(OnboardingWindow, TheServerRowFollowsTheServer) {
  onDisk = {k4};
  make();
  SetupRow* row = window->serverRow();
  // With no primary instance the row shows the default port, 8787. Once one is running it shows
  // that instance's own port, 8789 below.
  EXPECT_EQ(text(row->detailLabel()), "llama-server — Port 8787");
  EXPECT_TRUE(row->actionButton()->isEnabled());
  EXPECT_TRUE(row->toolTip().isEmpty());

  window->serverStateDidChange(ServerState::starting());
  EXPECT_EQ(text(row->detailLabel()), QString::fromUtf8("Starting…"));

  server.pushPrimary({k4, "Qwen3.5 4B MTP", 8789, ServerState::running()});
  window->serverStateDidChange(ServerState::running());
  EXPECT_EQ(text(row->detailLabel()), "llama-server — Port 8789");
  EXPECT_TRUE(row->isComplete());
  EXPECT_TRUE(row->checkmarkShown());
  EXPECT_FALSE(row->actionShown());

  // With a second running instance a single port would mislead, so the row shows the count. Either
  // notification, for an instance or for the whole server, must give the same line.
  server.putInstance({k9, "Qwen3.5 9B MTP", 8790, ServerState::running()});
  window->instanceStateDidChange(k9, ServerState::running());
  EXPECT_EQ(text(row->detailLabel()), "llama-server — 2 models running");
  window->serverStateDidChange(ServerState::running());
  EXPECT_EQ(text(row->detailLabel()), "llama-server — 2 models running");

  window->serverStateDidChange(ServerState::failed("No model fits this machine's RAM"));
  EXPECT_FALSE(row->isComplete());
  EXPECT_TRUE(row->actionShown());
  EXPECT_TRUE(row->errorShown());
  EXPECT_EQ(text(row->errorLabel()), "No model fits this machine's RAM");

  // A stop after the failure: the port line is back, the text stays.
  server.setInstances({});
  server.setPrimaryModelId(std::nullopt);
  window->serverStateDidChange(ServerState::notRunning());
  EXPECT_EQ(text(row->detailLabel()), "llama-server — Port 8787");
  EXPECT_TRUE(row->errorShown());

  // Start clears it and asks the supervisor.
  row->actionButton()->click();
  EXPECT_FALSE(row->errorShown());
  EXPECT_EQ(server.startCalls().size(), 1u);

  // One line per starting, running or failed report of the whole server, hence server_running
  // twice. The instance notification, the stop and the press on Start add none.
  EXPECT_EQ(logLines, (std::vector<LogLine>{{"server_starting", {}},
                                            {"server_running", {}},
                                            {"server_running", {}},
                                            {"server_failed", {{"error", "No model fits this machine's RAM"}}}}));
}

// The three states the window can open on or come back to: a server the app
// started at launch and still starting, its card not yet active, and an
// entry removed from ~/.claude.json while the window was away.
TEST_F(OnboardingWindow, OpensOnAServerStillStarting) {
  onDisk = {k4};
  // Set up before make() and with no notification afterwards: the row and the card must take the
  // state from the server when the window is built.
  server.pushPrimary({k4, "Qwen3.5 4B MTP", 8787, ServerState::starting()});
  server.setState(ServerState::starting());
  make();
  EXPECT_EQ(text(window->serverRow()->detailLabel()), QString::fromUtf8("Starting…"));
  EXPECT_FALSE(window->serverRow()->isComplete());
  EXPECT_EQ(card(k4).currentAction(), Trailing::starting());
  EXPECT_TRUE(card(k4).activeLabel()->isHidden());
}

TEST_F(OnboardingWindow, ShowingTheWindowReadsTheMcpEntryAgain) {
  make();
  window->mcpRow()->actionButton()->click();
  ASSERT_EQ(text(window->mcpRow()->detailLabel()), "Configured");
  window->window()->show();
  window->window()->hide();

  // Removed by hand meanwhile.
  test::write_file(home / ".claude.json", "{}\n");
  window->window()->show();
  EXPECT_FALSE(window->mcpRow()->isComplete());
  EXPECT_EQ(text(window->mcpRow()->detailLabel()), "Not configured");
  EXPECT_TRUE(window->mcpRow()->actionShown());

  // And back.
  window->window()->hide();
  // install() returns a value that is true on failure, so false here means that the entry was
  // written. It goes through a separate installer, so the window does not see it happen.
  ASSERT_FALSE(installer().install());
  window->window()->show();
  EXPECT_TRUE(window->mcpRow()->isComplete());
  EXPECT_EQ(text(window->mcpRow()->detailLabel()), "Configured");
  window->window()->hide();
}

// Opened after a relaunch, nothing started yet: the Server row tells the
// remembered failure of the model a start would run, as its card does.
TEST_F(OnboardingWindow, TheServerRowTellsARememberedFailure) {
  // The reported state is set without any instance or notification. Only the part before the line
  // break belongs on the row.
  server.setReportedState(ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited"));
  make();
  // Asks whether the label would show if the window did, since the window itself is not shown in
  // this test.
  EXPECT_TRUE(window->serverRow()->errorLabel()->isVisibleTo(window->window()));
  EXPECT_EQ(text(window->serverRow()->errorLabel()), "The model file is corrupted or incomplete.");
}

TEST_F(OnboardingWindow, TheProxyRowFollowsTheProxy) {
  proxy.setState(ServerState::starting());
  make();
  SetupRow* row = window->proxyRow();
  EXPECT_EQ(text(row->detailLabel()), QString::fromUtf8("Starting on port 8800…"));
  EXPECT_FALSE(row->actionShown()) << "the proxy row never has a button";
  // A running proxy is done only while the model server behind it runs.
  window->updateProxyRow(ServerState::running());
  EXPECT_EQ(text(row->detailLabel()),
            "Running on port 8800, but the local model is not running: local requests cannot be answered");
  EXPECT_FALSE(row->checkmarkShown());
  server.setState(ServerState::starting());
  // A server notification has to refresh the proxy row too, because that row's text and checkmark
  // depend on both states.
  window->serverStateDidChange(ServerState::starting());
  EXPECT_EQ(text(row->detailLabel()), QString::fromUtf8("Running on port 8800; waiting for the local model to start…"));
  EXPECT_FALSE(row->checkmarkShown());
  server.setState(ServerState::running());
  window->serverStateDidChange(ServerState::running());
  EXPECT_EQ(text(row->detailLabel()), "Healthy on port 8800");
  EXPECT_TRUE(row->checkmarkShown());
  server.setState(ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited with code 1"));
  window->serverStateDidChange(server.state());
  EXPECT_EQ(text(row->detailLabel()),
            "Running on port 8800, but the local model failed: local requests cannot be answered");
  EXPECT_FALSE(row->checkmarkShown());
  // The server row: the reason in words, the server's own lines as its tool tip.
  EXPECT_EQ(text(window->serverRow()->errorLabel()), "The model file is corrupted or incomplete.");
  EXPECT_EQ(window->serverRow()->errorLabel()->toolTip(),
            "The model file is corrupted or incomplete.\nllama-server exited with code 1");
  // A failed proxy gets its own text whatever the model server does, and the reason goes to the
  // error label. Not running, below, clears that label again.
  window->updateProxyRow(ServerState::failed("address in use"));
  EXPECT_EQ(text(row->detailLabel()), "Not healthy on port 8800");
  EXPECT_FALSE(row->checkmarkShown());
  EXPECT_FALSE(row->actionShown());
  EXPECT_EQ(text(row->errorLabel()), "address in use");
  window->updateProxyRow(ServerState::notRunning());
  EXPECT_EQ(text(row->detailLabel()), "Not running (port 8800)");
  EXPECT_FALSE(row->errorShown());
}

// Scrolled to its end, the window shows the proxy row's long line whole
// (wrapped), at its first size and at its smallest.
TEST_F(OnboardingWindow, TheProxyRowsLongLineWrapsAndShowsWhole) {
  proxy.setState(ServerState::running());
  server.setState(ServerState::failed("The model file is corrupted or incomplete."));
  make();
  QWidget* w = window->window();
  w->show();
  window->serverStateDidChange(server.state());
  auto* detail = qobject_cast<ClampedLabel*>(window->proxyRow()->detailLabel());
  ASSERT_NE(detail, nullptr);
  const QString line = QStringLiteral("Running on port 8800, but the local model failed: local requests cannot be answered");
  // Both sizes are read when the list is built, before the first resize, so the first is the size
  // the window opened with.
  for (const QSize size : {w->size(), w->minimumSize()}) {
    SCOPED_TRACE(size.width());
    w->resize(size);
    settle();
    auto* scroll = w->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Set after settle(), because the scroll range depends on the wrapped heights at the new
    // width; an earlier maximum could stop short of the end.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    EXPECT_EQ(text(detail), line);
    EXPECT_EQ(detail->toolTipText(), line);
    EXPECT_FALSE(detail->isCut());
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
    // Inside its row, and the row inside the scrolled document and in view.
    EXPECT_TRUE(window->proxyRow()->rect().contains(rectIn(detail, window->proxyRow())));
    const QRect inViewport = rectIn(detail, scroll->viewport());
    // Fitting in its row is not enough: the row could still be cut off by the scroll area, so the
    // line must also lie inside the viewport.
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport))
        << inViewport.y() << "+" << inViewport.height() << " in " << scroll->viewport()->height();
  }
}

TEST_F(OnboardingWindow, InstallRegistersTheServerWithClaudeCode) {
  make();
  SetupRow* row = window->mcpRow();
  EXPECT_EQ(text(row->detailLabel()), "Not configured");
  EXPECT_FALSE(row->isComplete());
  row->actionButton()->click();
  // Checked through a separate installer, which reads the file, so the row cannot merely claim
  // success.
  EXPECT_TRUE(installer().isInstalled());
  EXPECT_TRUE(row->isComplete());
  EXPECT_EQ(text(row->detailLabel()), "Configured");

  // Already registered when the window opens.
  make();
  EXPECT_TRUE(window->mcpRow()->isComplete());
  EXPECT_EQ(text(window->mcpRow()->detailLabel()), "Configured");
}

TEST_F(OnboardingWindow, AFailedInstallIsNeverShownAsDone) {
  // An older entry of a program that exists, so the file already counts
  // as registered.
  const std::string old = R"({"mcpServers": {"fennowl": {"command": ")" + (home / "old-fennowl-mcp").string() + R"("}}})";
  // The old program must exist, or the row would open as incomplete and the failed install would
  // have nothing to undo.
  test::write_file(home / "old-fennowl-mcp", "");
  test::write_file(home / ".claude.json", old);
  make();
  SetupRow* row = window->mcpRow();
  ASSERT_TRUE(row->isComplete());

  // The write fails (a file-size limit stands in for a full disk).
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above because its default action ends the process when a write passes the
  // limit. Ignored, the write fails with EFBIG instead, whose text is "File too large".
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // 16 bytes are less than any entry needs. Only the soft limit is lowered; the hard one is kept,
  // so that the old value can be set again without special rights.
  const rlimit tight{16, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tight);
  // The limit holds for the whole process, output of the test run to a file included, so nothing
  // but the install happens before it is restored.
  window->handleMCPInstall();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(row->isComplete());
  EXPECT_FALSE(row->checkmarkShown());
  EXPECT_TRUE(row->actionShown());
  EXPECT_TRUE(row->errorShown());
  EXPECT_EQ(text(row->errorLabel()),
            QString::fromStdString("Failed to write " + (home / ".claude.json").string() + ": File too large"));
  // The failed write must leave the earlier registration byte for byte, so the new content cannot
  // have been written over it in place.
  EXPECT_EQ(test::read_file(home / ".claude.json"), old);

  // The next attempt succeeds and shows it.
  window->handleMCPInstall();
  EXPECT_TRUE(row->isComplete());
  EXPECT_FALSE(row->errorShown());
  EXPECT_EQ(text(row->detailLabel()), "Configured");
}

// A registration whose program is gone (a build folder cleaned, a copy
// removed) is not shown as done: the row names the missing program and
// Install registers this copy's.
TEST_F(OnboardingWindow, ARegistrationOfAMissingProgramIsOfferedAgain) {
  // A long path without a space: it wraps, and the window stays as narrow.
  const std::string gone =
      (home / "build/a-very-long-folder-name-that-goes-on-and-on-and-on-without-any-space-at-all-in-it/"
              "Fennowl.app/Contents/MacOS/fennowl-mcp")
          .string();
  // The folder and program in this path are not created, so the entry is well formed but points at
  // nothing.
  test::write_file(home / ".claude.json", R"({"mcpServers": {"fennowl": {"command": ")" + gone + R"("}}})");
  make();
  // The path has no space to break at, so a label that wraps only at spaces would push the minimum
  // width past the 520 the window opens with.
  EXPECT_LE(window->window()->minimumSizeHint().width(), 520);
  EXPECT_LE(window->window()->minimumWidth(), 520);
  SetupRow* row = window->mcpRow();
  EXPECT_FALSE(row->isComplete());
  EXPECT_TRUE(row->actionShown());
  EXPECT_EQ(text(row->detailLabel()), QString::fromStdString("Registered program not found: " + gone));
  row->actionButton()->click();
  EXPECT_TRUE(row->isComplete());
  EXPECT_EQ(text(row->detailLabel()), "Configured");
  // Read from the file itself: the command must now be this copy's program, replacing the missing
  // one.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(home / ".claude.json"))["mcpServers"]["fennowl"]["command"],
            mcpProgram().string());
}

TEST(ModelCardView, APressActsOnlyInTheDownloadAndLoadStates) {
  ModelCardView view("m");
  std::vector<std::string> calls;
  view.onDownload = [&](const std::string& id) { calls.push_back("download " + id); };
  view.onLoad = [&](const std::string& id) { calls.push_back("load " + id); };
  view.actionClicked();  // before the first configure: coming soon
  // A model that does not fit but is recommended, without a note, and with its button disabled.
  // Each of these shows in one of the checks below.
  ModelCardState s{"m", "M", "1.0 GB download.", "Recommended on 8 GB+ RAM computers.", false, std::nullopt, true,
                   std::nullopt, Trailing::download(true), false, std::nullopt, std::nullopt};
  view.configure(s);
  EXPECT_FALSE(view.actionButton()->isEnabled());
  EXPECT_TRUE(view.answersReturn()) << "disabled, still the Return button";
  EXPECT_FALSE(view.accentBorder()->isHidden());
  EXPECT_TRUE(view.recommendedPill()->isHidden()) << "no note, no pill";
  EXPECT_NE(view.ramLabel()->palette().color(QPalette::WindowText),
            style::Colors::textSecondary.resolve(view.palette()))
      << "a model that does not fit is shown in the warning colour";
  // Counts as the first "download m" although the button is disabled: actionClicked() goes by the
  // trailing state, and the enabled flag only holds back the button itself.
  view.actionClicked();
  // Of the six states only download and load add a call, which with the press before the loop
  // gives the three entries expected below.
  for (const Trailing& t : {Trailing::downloading(0.5, "x"), Trailing::verifying(), Trailing::active(),
                            Trailing::comingSoon(), Trailing::download(false), Trailing::load()}) {
    s.trailing = t;
    s.enabled = true;
    view.configure(s);
    view.actionClicked();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"download m", "download m", "load m"}));

  // Verifying, then load: the bar stops and hides, the button shows.
  s.trailing = Trailing::verifying();
  view.configure(s);
  EXPECT_EQ(view.progressBar()->maximum(), 0);
  s.trailing = Trailing::load();
  view.configure(s);
  EXPECT_TRUE(view.progressBar()->isHidden());
  EXPECT_GT(view.progressBar()->maximum(), 0);
  EXPECT_FALSE(view.actionButton()->isHidden());
}

TEST(ModelCardView, ReturnPressesThePrimaryDownload) {
  QWidget top;
  // Owned by `top` as its parent, so it is not deleted here.
  auto* view = new ModelCardView("m", &top);
  int downloads = 0;
  view->onDownload = [&](const std::string&) { ++downloads; };
  ModelCardState s{"m", "M", "", "", true, std::nullopt, true, "Best for your 16 GB computer", Trailing::download(true),
                   true, std::nullopt, std::nullopt};
  view->configure(s);
  top.show();
  top.activateWindow();
  QApplication::setActiveWindow(&top);
  // The key goes to the top-level widget and not to the button, so the card has to make its
  // primary Download answer Return for the whole window.
  QTest::keyClick(&top, Qt::Key_Return);
  EXPECT_EQ(downloads, 1);
  // The same action, but no longer primary: the card must give Return up again, so the count stays
  // at 1.
  s.trailing = Trailing::download(false);
  view->configure(s);
  QTest::keyClick(&top, Qt::Key_Return);
  EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace fennowl::app
