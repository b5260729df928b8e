#include "browser/headless_browser.h"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <thread>

#include "base/paths.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

using nlohmann::json;

// Runs one browser call from a worker thread, as the tool loop does, while
// this (main) thread serves the page.
ToolResult call(const json& args, const std::string& cwd) {
  std::atomic<bool> done{false};
  ToolResult result;
  std::thread worker([&] {
    result = HeadlessBrowser::executeSync(args, cwd);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  worker.join();
  return result;
}

class Browser : public ::testing::Test {
 protected:
  ToolResult open(const std::string& target) { return call({{"action", "open"}, {"target", target}}, cwd()); }
  ToolResult eval(const std::string& js) { return call({{"action", "eval"}, {"js", js}}, cwd()); }
  std::string cwd() const { return site.path().string(); }

  test::TempDir site;
};

TEST_F(Browser, OpenReportsConsoleErrors) {
  test::write_file(site / "page.html",
                   "<html><head><title>Game</title></head><body><p>Score: 3</p><script>"
                   "console.log('fine'); console.warn('careful'); console.error('boom', {a: 1});"
                   "</script></body></html>");
  EXPECT_EQ(open("page.html"), (ToolResult{"Loaded page.html \u2014 title: Game\nJS ERRORS:\nerror: boom {\"a\":1}", true}));
  EXPECT_EQ(call({{"action", "console"}}, cwd()).output, "log: fine\nwarn: careful\nerror: boom {\"a\":1}");
  EXPECT_EQ(call({{"action", "text"}}, cwd()).output, "Score: 3");

  test::write_file(site / "quiet.html", "<body><script>console.log('only a log')</script></body>");
  EXPECT_EQ(call({{"action", "OPEN"}, {"target", "quiet.html"}}, cwd()).output,
            "Loaded quiet.html\nNo JS errors so far. Use the console action after interacting to re-check.");

  test::write_file(site / "throws.html", "<body><script>null.x()</script></body>");
  const auto thrown = open("throws.html");
  EXPECT_TRUE(thrown.output.find("\nJS ERRORS:\nuncaught: ") != std::string::npos) << thrown.output;
  EXPECT_TRUE(thrown.output.find("throws.html:1)") != std::string::npos) << thrown.output;
}

// The chat window goes while a call waits for the main thread, which does
// not serve the page meanwhile: ending the waiting calls frees the worker at
// once, and the action queued for the page is not run later.
TEST_F(Browser, EndingTheWaitingCallsFreesTheirThreadsAtOnce) {
  test::write_file(site / "late.html", "<body><p>late</p></body>");
  std::atomic<bool> done{false};
  ToolResult result;
  std::thread worker([&] {
    result = HeadlessBrowser::executeSync({{"action", "open"}, {"target", "late.html"}}, cwd());
    done = true;
  });
  // This thread never serves the page here: only the end frees the worker
  // (ended again until it has started waiting).
  while (!done) {
    HeadlessBrowser::endWaitingCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.output.find("ended before the page answered"), std::string::npos) << result.output;
  // The queued action finds its call ended and leaves the page alone.
  QCoreApplication::processEvents();
  EXPECT_EQ(call({{"action", "text"}}, cwd()).output.find("late"), std::string::npos);
  // A call after that is served as ever.
  EXPECT_TRUE(open("late.html").success);
}

// Stop ends a call whose page does not answer (this thread does not serve
// it), at once, whether it came before the call waited or while it waits;
// the page's work queued for it is not done later.
TEST_F(Browser, AStopEndsItsCallAtOnce) {
  test::write_file(site / "slow.html", "<body><p>slow</p></body>");
  ToolCallStop stop;
  ToolResult result;
  std::thread worker(
      [&] { result = HeadlessBrowser::executeSync({{"action", "open"}, {"target", "slow.html"}}, cwd(), CommandChecks::on, &stop); });
  stop.request();
  worker.join();
  EXPECT_EQ(result, (ToolResult{"Error: headless_browser was stopped: the turn was stopped", false}));
  QCoreApplication::processEvents();
  EXPECT_EQ(call({{"action", "text"}}, cwd()).output.find("slow"), std::string::npos);
}

TEST_F(Browser, FramesAreHookedToo) {
  test::write_file(site / "inner.html", "<body><script>console.error('from the frame')</script></body>");
  test::write_file(site / "outer.html", "<body><iframe src='inner.html'></iframe></body>");
  EXPECT_EQ(open("outer.html").output, "Loaded outer.html\nJS ERRORS:\nerror: from the frame");
  // Animation frames run as timers in every frame as well.
  EXPECT_EQ(eval("String(requestAnimationFrame).includes('setTimeout')").output, "true");
}

TEST_F(Browser, ArgumentErrorsAndMissingFiles) {
  struct Case {
    json args;
    std::string output;
  } cases[] = {
      {{{"action", "click"}}, "Error: unknown action 'click'. Available: open, text, eval, console, key, screenshot"},
      {{}, "Error: unknown action ''. Available: open, text, eval, console, key, screenshot"},
      {{{"action", "open"}}, "Error: open requires 'target' (file path or URL)"},
      {{{"action", "eval"}, {"js", ""}}, "Error: eval requires 'js'"},
      {{{"action", "key"}}, "Error: key requires 'key' (e.g. ArrowRight, Enter, a)"},
      {{{"action", "open"}, {"target", "ftp://x"}}, "Error: file not found: " + cwd() + "/ftp:/x"},
      {{{"action", "open"}, {"target", "http://"}}, "Error: invalid URL: http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args, cwd()), (ToolResult{c.output, false})) << c.args.dump();
  // Nothing listens on port 1 of the loopback: the load fails at once.
  const auto refused = call({{"action", "open"}, {"target", "http://127.0.0.1:1/"}}, cwd());
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.output.starts_with("Error loading http://127.0.0.1:1/: ")) << refused.output;
  // The page's work is on the main thread: a call from there refuses
  // rather than waiting on itself.
  EXPECT_FALSE(HeadlessBrowser::executeSync({{"action", "console"}}, cwd()).success);
}

TEST_F(Browser, EvalAndKeys) {
  test::write_file(site / "keys.html",
                   "<body><script>window.keys = []; document.addEventListener('keydown', e => keys.push(e.key));"
                   "</script></body>");
  ASSERT_TRUE(open("keys.html").success);
  struct Case {
    std::string js, output;
    bool success;
  } cases[] = {
      {"1+1", "2", true},
      {"'a/b'", "\"a\\/b\"", true},
      {"null", "undefined", true},
      {"undefined", "undefined", true},
      {"0/0", "NaN", true},
      {"({b: [1, true]})", "{\"b\":[1,true]}", true},
      {"var g = 5; g", "5", true},
      {"throw new Error('bad')", "JS exception: Error: bad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.js), (ToolResult{c.output, c.success})) << c.js;
  EXPECT_EQ(call({{"action", "key"}, {"key", "ArrowRight"}}, cwd()), (ToolResult{"\"dispatched ArrowRight\"", true}));
  // One keydown event, dispatched to the document, the window and the body
  // (from where it bubbles to the document again).
  EXPECT_EQ(eval("keys.join(',')").output, "\"ArrowRight,ArrowRight\"");
  EXPECT_FALSE(call({{"action", "key"}, {"key", "it's"}}, cwd()).success);
}

TEST_F(Browser, ConsoleKeepsTheFirst400Lines) {
  test::write_file(site / "chatty.html", "<body><script>for (let i = 1; i <= 500; i++) console.log('line ' + i)</script></body>");
  ASSERT_TRUE(open("chatty.html").success);
  const auto log = call({{"action", "console"}}, cwd()).output;
  EXPECT_TRUE(log.starts_with("log: line 201\n")) << log.substr(0, 40);
  EXPECT_TRUE(log.ends_with("\nlog: line 400"));
}

TEST_F(Browser, ScreenshotIsFullSizeAndPainted) {
  test::write_file(site / "red.html",
                   "<body style='margin:0'><div style='width:200px;height:100px;background:#f00'></div>hello</body>");
  ASSERT_TRUE(open("red.html").success);
  EXPECT_EQ(call({{"action", "screenshot"}}, cwd()), (ToolResult{"Screenshot saved to " + cwd() + "/screenshot.png", true}));
  const QImage image(QString::fromStdString(cwd() + "/screenshot.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), HeadlessBrowser::kWidth);
  EXPECT_EQ(image.height(), HeadlessBrowser::kHeight);
  EXPECT_EQ(QColor(image.pixel(50, 50)), QColor(255, 0, 0));
  EXPECT_NE(QColor(image.pixel(600, 400)), QColor(255, 0, 0));

  // Folders that are not there yet are made, as the write tool makes them.
  EXPECT_EQ(call({{"action", "screenshot"}, {"path", "shots/new/s.png"}}, cwd()),
            (ToolResult{"Screenshot saved to " + cwd() + "/shots/new/s.png", true}));
  EXPECT_FALSE(QImage(QString::fromStdString(cwd() + "/shots/new/s.png")).isNull());
  test::write_file(site / "file", "");
  const auto blocked = call({{"action", "screenshot"}, {"path", "file/sub/s.png"}}, cwd());
  EXPECT_FALSE(blocked.success);
  EXPECT_TRUE(blocked.output.starts_with("Screenshot failed: cannot create directory " + cwd() + "/file/sub: "))
      << blocked.output;
}

// The browser works unseen: no window of its own shows (none is visible,
// none exposed), and the keyboard stays where the user types.
TEST_F(Browser, NothingShowsOnScreenAndTheFocusStays) {
  QWidget window;
  auto* input = new QLineEdit(&window);
  window.show();
  window.activateWindow();
  input->setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  test::write_file(site / "page.html", "<body><input autofocus><script>document.querySelector('input').focus()"
                                       "</script><p>hello</p></body>");
  fennowl::fakes::FakeChatServer web;
  fennowl::fakes::ScriptedResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.pieces = {"<body><input autofocus>web</body>"};
  r.framing = fennowl::fakes::ScriptedResponse::Framing::content_length;
  web.set_fixed("GET /", r);
  ASSERT_TRUE(open(web.base_url() + "/").success);
  ASSERT_TRUE(open("page.html").success);
  EXPECT_EQ(call({{"action", "text"}}, cwd()).output, "hello");
  ASSERT_TRUE(call({{"action", "screenshot"}}, cwd()).success);
  QTest::qWait(100);
  // A widget may be shown off screen (it renders), never on it.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == &window) continue;
    EXPECT_TRUE(!w->isVisible() || w->testAttribute(Qt::WA_DontShowOnScreen)) << w->metaObject()->className();
  }
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w == window.windowHandle()) continue;
    EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
    EXPECT_FALSE(w->isExposed()) << w->metaObject()->className();
  }
  EXPECT_EQ(QApplication::activeWindow(), &window);
  EXPECT_EQ(QApplication::focusWidget(), input);
}

// A load that fails says so, why, and nothing of the engine's own error
// page; until an open succeeds nothing acts on the page before it.
TEST_F(Browser, AFailedLoadIsAnErrorAndLeavesNoPageOpen) {
  fennowl::fakes::FakeChatServer web;
  auto page = [](unsigned status, std::string body) {
    fennowl::fakes::ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html"}};
    r.pieces = {std::move(body)};
    r.framing = fennowl::fakes::ScriptedResponse::Framing::content_length;
    return r;
  };
  web.set_fixed("GET /page", page(200, "<title>Page</title><body>the old page</body>"));
  web.set_fixed("GET /gone", page(404, ""));
  const std::string base = web.base_url();
  const auto opened = open(base + "/page");
  ASSERT_TRUE(opened.success) << opened.output;
  ASSERT_EQ(call({{"action", "text"}}, cwd()).output, "the old page");

  test::write_file(site / "there.html", "<body>local</body>");
  for (const std::string& target : {base + "/gone", std::string("http://127.0.0.1:1/"), std::string("missing.html")}) {
    const auto failed = open(target);
    EXPECT_FALSE(failed.success) << target;
    EXPECT_TRUE(failed.output.starts_with("Error loading " + target + ": ") ||
                failed.output.starts_with("Error: file not found: "))
        << failed.output;
    EXPECT_EQ(failed.output.find('<'), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("jscontent"), std::string::npos) << failed.output;
    for (const json& action : {json{{"action", "text"}}, json{{"action", "eval"}, {"js", "document.title"}},
                               json{{"action", "key"}, {"key", "a"}}, json{{"action", "screenshot"}}}) {
      const auto after = call(action, cwd());
      EXPECT_EQ(after, (ToolResult{"Error: no page is open: the last open failed (" + failed.output + ")", false}))
          << target << " " << action.dump();
    }
    ASSERT_TRUE(open("there.html").success);
    EXPECT_EQ(call({{"action", "text"}}, cwd()).output, "local");
    ASSERT_TRUE(open(base + "/page").success);
  }
}

TEST_F(Browser, LocalPagesReadOnlyTheirOwnFolder) {
  test::TempDir outside;
  test::write_file(outside / "secret.txt", "TOP SECRET");
  std::filesystem::create_directory(site / "app");
  test::write_file(site / "secret.txt", "PARENT SECRET");
  test::write_file(site / "app/data.json", R"({"level": 7})");
  test::write_file(site / "app/util.js", "export const twice = x => 2 * x;");
  test::write_file(
      site / "app/index.html",
      "<body><script type='module'>\n"
      "import { twice } from './util.js';\n"
      "window.results = {};\n"
      "async function tryRead(name, url) {\n"
      "  try { const r = await fetch(url); results[name] = r.ok ? await r.text() : 'status ' + r.status; }\n"
      "  catch (e) { results[name] = 'blocked'; }\n"
      "}\n"
      "await tryRead('data', './data.json');\n"
      "await tryRead('parent', '../secret.txt');\n"
      "await tryRead('outside', 'file://" + (outside / "secret.txt").string() + "');\n"
      "results.twice = twice(21);\n"
      "window.done = true;\n"
      "</script></body>");
  ASSERT_TRUE(open("app/index.html").success);
  std::string done;
  for (int i = 0; i < 100 && done != "true"; ++i) done = eval("window.done === true").output;
  ASSERT_EQ(done, "true");
  // eval gives the JSON text of the string JSON.stringify made.
  const json results = json::parse(json::parse(eval("JSON.stringify(results)").output).get<std::string>());
  EXPECT_EQ(results.value("twice", 0), 42);
  EXPECT_EQ(results.value("data", ""), R"({"level": 7})");
  EXPECT_NE(results.value("parent", ""), "PARENT SECRET");
  EXPECT_NE(results.value("outside", ""), "TOP SECRET");

  // Nor can it go there itself.
  eval("location.href = 'file://" + (outside / "secret.txt").string() + "'");
  std::string text;
  for (int i = 0; i < 20; ++i) text = call({{"action", "text"}}, cwd()).output;
  EXPECT_EQ(text.find("TOP SECRET"), std::string::npos);
}

TEST_F(Browser, SecretsAreNeitherOpenedNorLoadedNorWritten) {
  const std::string marker = "MARKER-BROWSER-3e7d";
  test::write_file(site / ".env", "API_KEY=" + marker + "\n");
  test::write_file(site / "config/secrets.yml", "key: " + marker + "\n");
  std::filesystem::create_symlink(site / ".env", site / "notes.txt");
  test::write_file(site / "page.html",
                   "<body><script>window.got = 'none';\n"
                   "fetch('.env').then(r => r.text()).then(t => { window.got = t; }, () => { window.got = 'blocked'; });\n"
                   "</script><iframe src='config/secrets.yml'></iframe></body>");
  for (const std::string& target : std::vector<std::string>{".env", "notes.txt", "config/secrets.yml", "file://" + cwd() + "/.env",
                                   "/proc/self/environ", "file:///proc/self/environ"}) {
    const ToolResult r = open(target);
    EXPECT_FALSE(r.success) << target;
    EXPECT_TRUE(r.output.starts_with("Error: ")) << target << ": " << r.output;
    EXPECT_EQ(call({{"action", "text"}}, cwd()).output.find(marker), std::string::npos) << target;
  }
  // A page of the folder cannot load one either.
  ASSERT_TRUE(open("page.html").success);
  std::string got;
  for (int i = 0; i < 50 && (got.empty() || got == "\"none\""); ++i) got = eval("window.got").output;
  EXPECT_EQ(got.find(marker), std::string::npos) << got;
  EXPECT_EQ(eval("document.body.innerHTML + (frames[0] && frames[0].document ? frames[0].document.body.innerText : '')")
                .output.find(marker),
            std::string::npos);

  // A screenshot goes only where write may: not over a secret, not through
  // a link to one.
  std::filesystem::create_symlink(site / ".env", site / "shot.png");
  for (const char* path : {".env", "shot.png", "config/secrets.yml"}) {
    const ToolResult r = call({{"action", "screenshot"}, {"path", path}}, cwd());
    EXPECT_FALSE(r.success) << path << ": " << r.output;
  }
  EXPECT_EQ(test::read_file(site / ".env"), "API_KEY=" + marker + "\n");
  EXPECT_TRUE(call({{"action", "screenshot"}, {"path", "fine.png"}}, cwd()).success);
}

// A link in the page's folder flips between a harmless file, a secret in
// the folder and a closed file of the home folder while the page fetches it
// and the model opens it, over and over: each load is judged on the file
// it actually reads, so no secret's marker ever reaches the page or the
// model.
TEST_F(Browser, ALinkFlippedDuringLoadsNeverServesASecret) {
  test::TempDir home;
  paths::set_home_override_for_testing(home.path().string());
  const std::string marker = "MARKER-FLIP-6c2d";
  test::write_file(home / ".ssh" / "id_rsa", marker + " key\n");
  test::write_file(site / ".env", "API_KEY=" + marker + "\n");
  test::write_file(site / "harmless.txt", "harmless\n");
  test::write_file(site / "page.html",
                   "<body><script>window.seen = []; window.done = false;\n"
                   "(async () => {\n"
                   "  for (let i = 0; i < 300; i++) {\n"
                   "    try { const r = await fetch('data.txt?' + i); seen.push(r.ok ? await r.text() : 'status'); }\n"
                   "    catch (e) { seen.push('failed'); }\n"
                   "  }\n"
                   "  window.done = true;\n"
                   "})();\n"
                   "</script></body>");
  const auto link = site / "data.txt";
  std::filesystem::create_symlink(site / "harmless.txt", link);
  // The way works while the link stays put.
  EXPECT_EQ(open("data.txt").success, true);
  EXPECT_EQ(call({{"action", "text"}}, cwd()).output, "harmless\n");

  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    const std::filesystem::path targets[] = {site / "harmless.txt", site / ".env", home / ".ssh" / "id_rsa"};
    const auto next = site / "data.next";
    for (unsigned i = 0; flipping; ++i) {
      std::error_code ec;
      std::filesystem::remove(next, ec);
      std::filesystem::create_symlink(targets[i % 3], next, ec);
      ::rename(next.c_str(), link.c_str());
    }
  });
  std::vector<std::string> model;
  for (int i = 0; i < 40; ++i) {
    model.push_back(open("data.txt").output);
    model.push_back(call({{"action", "text"}}, cwd()).output);
  }
  ASSERT_TRUE(open("page.html").success);
  std::string done;
  for (int i = 0; i < 400 && done != "true"; ++i) done = eval("window.done === true").output;
  model.push_back(eval("JSON.stringify(seen)").output);
  model.push_back(call({{"action", "text"}}, cwd()).output);
  flipping = false;
  flipper.join();
  paths::clear_home_override_for_testing();
  EXPECT_EQ(done, "true");
  for (const auto& out : model) EXPECT_EQ(out.find(marker), std::string::npos) << out;
}

}  // namespace
}  // namespace fennowl::app
