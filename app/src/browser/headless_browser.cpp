#include "browser/headless_browser.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeDatabase>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/json_text.h"
#include "tools/graphemes.h"
#include "tools/tool_boundary.h"

namespace fennowl::app {

using nlohmann::json;

namespace {

// Console lines the hook sends start with this; the page's own console
// messages (which arrive too) do not.
const QString kMarker = QStringLiteral("\u0001cv\u0001");

const char* const kConsoleHook = R"JS((function () {
  if (window.__cvConsoleHooked) return;
  window.__cvConsoleHooked = true;
  var marker = '\u0001cv\u0001';
  var original = { log: console.log, warn: console.warn, error: console.error };
  function post(level, args) {
    try {
      var parts = [];
      for (var i = 0; i < args.length; i++) {
        var a = args[i], s;
        try { s = (typeof a === 'object') ? JSON.stringify(a) : String(a); } catch (e) { s = String(a); }
        parts.push(s);
      }
      original.log.call(console, marker + level + ': ' + parts.join(' '));
    } catch (e) {}
  }
  ['log', 'warn', 'error'].forEach(function (level) {
    console[level] = function () {
      post(level, arguments);
      return original[level].apply(console, arguments);
    };
  });
  window.addEventListener('error', function (ev) {
    post('uncaught', [ev.message + ' (' + (ev.filename || '?') + ':' + ev.lineno + ')']);
  });
  window.addEventListener('unhandledrejection', function (ev) {
    post('unhandledrejection', [String(ev.reason)]);
  });
})();)JS";

// Animation frames as 16 ms timers: the page is never on screen.
const char* const kAnimationFrameShim = R"JS((function () {
  window.requestAnimationFrame = function (f) {
    return setTimeout(function () { f(performance.now()); }, 16);
  };
  window.cancelAnimationFrame = function (id) { clearTimeout(id); };
})();)JS";

// fetch() of the local scheme as XMLHttpRequest does it: the web engine's
// fetch() reads only http(s) and file:, its XMLHttpRequest every scheme
// with CORS. Any other URL goes to the engine's own.
const char* const kLocalFetchShim = R"JS((function () {
  var original = window.fetch;
  if (!original || original.__cvLocal) return;
  var local = function (input, init) {
    var url;
    try {
      url = new URL(input instanceof Request ? input.url : String(input), document.baseURI);
    } catch (e) {
      return original.apply(this, arguments);
    }
    if (url.protocol !== 'fennowl-file:') return original.apply(this, arguments);
    var method = (init && init.method) || (input instanceof Request ? input.method : 'GET');
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open(method, url.href);
      xhr.responseType = 'arraybuffer';
      xhr.onload = function () {
        var type = xhr.getResponseHeader('Content-Type');
        resolve(new Response(xhr.response, {status: xhr.status || 200, headers: type ? {'Content-Type': type} : {}}));
      };
      xhr.onerror = function () { reject(new TypeError('Failed to fetch')); };
      xhr.send();
    });
  };
  local.__cvLocal = true;
  window.fetch = local;
})();)JS";

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Why a load failed, in the engine's words and with its code.
QString loadError(const QWebEngineLoadingInfo& info) {
  QString why = info.errorString();
  if (why.isEmpty()) why = QStringLiteral("the page failed to load");
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
    why = QStringLiteral("HTTP status %1").arg(info.errorCode());
  } else if (info.errorCode() != 0 && !why.contains(QString::number(info.errorCode()))) {
    why += QStringLiteral(" (error %1)").arg(info.errorCode());
  }
  return why;
}

}  // namespace

// --- the page and its guard ---------------------------------------------------------------

namespace {

// Local files reach the page only through this scheme, served by
// LocalFileGuard: "fennowl-file://local/abs/path". All of them share one
// origin, so a page's modules, fetches and frames of its folder load as from
// file:, and web pages cannot load them (a local scheme).
const QByteArray kLocalScheme = QByteArrayLiteral("fennowl-file");
const QString kLocalHost = QStringLiteral("local");

// Registered before the application starts (the web engine reads the
// schemes once, when it starts): at load time of every program that holds
// the browser.
[[maybe_unused]] const bool localSchemeRegistered = [] {
  QWebEngineUrlScheme scheme(kLocalScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  return true;
}();

QUrl localUrl(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kLocalScheme));
  url.setHost(kLocalHost);
  url.setPath(path, QUrl::DecodedMode);
  return url;
}

// The content type of a local file by its name: the script and style types
// the engine insists on for modules and style sheets, else the system's.
QByteArray contentType(const QString& path) {
  static const std::pair<const char*, const char*> known[] = {
      {".html", "text/html"},         {".htm", "text/html"},
      {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  const QString lower = path.toLower();
  for (const auto& [ext, type] : known)
    if (lower.endsWith(QLatin1String(ext))) return QByteArray(type);
  const QString type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
  return type.isEmpty() ? QByteArrayLiteral("application/octet-stream") : type.toLatin1();
}

}  // namespace

// What the page may load from disk: nothing through file: (the engine
// never opens a local file itself), and through the local scheme only files
// under the folder of the page that was opened (none for a web page). Each
// such file is opened once here and judged as the file tools judge it, by
// the file actually opened: its real path (inside the folder; with the
// checks on, no secret, no closed place, nothing of /proc), a regular file
// of at most kMaxReadBytes; the bytes read from that very file are what the
// page gets. A link swapped meanwhile changes nothing.
class LocalFileGuard : public QWebEngineUrlRequestInterceptor {
 public:
  void setFolder(const QString& folder, CommandChecks checks = CommandChecks::on) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    checks_ = checks;
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (info.requestUrl().scheme() == QLatin1String("file")) info.block(true);
  }
  // A request of the local scheme, on the main thread.
  void serve(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    QString folder;
    CommandChecks checks = CommandChecks::on;
    {
      std::lock_guard lock(mutex_);
      folder = folder_;
      checks = checks_;
    }
    if (folder.isEmpty() || url.host() != kLocalHost || job->requestMethod() != QByteArrayLiteral("GET")) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    const std::string inside = ss(folder);
    const auto outside = [&inside](const std::string& real) {
      return real != inside && !real.starts_with(inside == "/" ? inside : inside + "/");
    };
    std::string bytes;
    if (!path.startsWith(QLatin1Char('/')) || !tool_boundary::readFile(ss(path), inside, checks, bytes, outside)) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    auto* body = new QBuffer(job);
    body->setData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    body->open(QIODevice::ReadOnly);
    job->reply(contentType(path), body);
  }

 private:
  static std::string ss(const QString& s) { return s.toStdString(); }

  std::mutex mutex_;
  QString folder_;
  CommandChecks checks_ = CommandChecks::on;
};

// The local scheme's requests go to the guard.
class LocalFileScheme : public QWebEngineUrlSchemeHandler {
 public:
  LocalFileScheme(LocalFileGuard& guard, QObject* parent) : QWebEngineUrlSchemeHandler(parent), guard_(guard) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override { guard_.serve(job); }

 private:
  LocalFileGuard& guard_;
};

class BrowserPage : public QWebEnginePage {
 public:
  BrowserPage(QWebEngineProfile* profile, HeadlessBrowser* browser) : QWebEnginePage(profile, browser), browser_(browser) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override {
    if (message.startsWith(kMarker)) browser_->addConsoleLine(message.mid(kMarker.size()));
  }

 private:
  HeadlessBrowser* browser_;
};

// --- creation -------------------------------------------------------------------------------

HeadlessBrowser::HeadlessBrowser() : guard_(std::make_unique<LocalFileGuard>()) {
  profile_ = new QWebEngineProfile(this);  // off the record: nothing kept on disk
  profile_->setUrlRequestInterceptor(guard_.get());
  profile_->installUrlSchemeHandler(kLocalScheme, new LocalFileScheme(*guard_, this));
  page_ = new BrowserPage(profile_, this);
  for (const auto& [name, source] : {std::pair{"cvConsoleHook", kConsoleHook}, std::pair{"cvAnimationFrame", kAnimationFrameShim},
                                   std::pair{"cvLocalFetch", kLocalFetchShim}}) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setSourceCode(QString::fromUtf8(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(true);
    script.setWorldId(QWebEngineScript::MainWorld);
    page_->scripts().insert(script);
  }
  auto* settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    // Only the navigation the pending open started ends it: what an
    // earlier one (superseded, or the page's first blank one) reports late
    // is not its end.
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
      if (navigationDone_ && !navigationStarted_ &&
          info.url().matches(navigationUrl_, QUrl::StripTrailingSlash | QUrl::NormalizePathSegments | QUrl::RemoveFragment))
        navigationStarted_ = true;
      return;
    }
    if (!navigationStarted_) return;
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        // The engine's own page about a failed load is no page of the
        // model's: the load failed.
        if (info.isErrorPage()) {
          navigationFinished(loadError(info));
        } else {
          navigationFinished(std::nullopt);
        }
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        navigationFinished(loadError(info));
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus:
        navigationFinished(QStringLiteral("the navigation was stopped"));
        break;
      case QWebEngineLoadingInfo::LoadStartedStatus:
        break;
    }
  });

  // Shown, so that it renders and its timers run at full speed, but never
  // on a screen: no window of its own is mapped and it takes no focus. The
  // page draws through a widget of the engine's, made as the first page
  // starts; a window that gets such a widget while shown is made again and
  // mapped by the toolkit, so the view is shown only once it holds it.
  view_ = new QWebEngineView(page_);
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->setAttribute(Qt::WA_ShowWithoutActivating);
  view_->setFocusPolicy(Qt::NoFocus);
  view_->resize(kWidth, kHeight);
  view_->installEventFilter(this);
  keepUnseen();
}

bool HeadlessBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::ChildAdded)
    QTimer::singleShot(0, this, [this] { keepUnseen(); });
  return QObject::eventFilter(watched, event);
}

void HeadlessBrowser::keepUnseen() {
  if (view_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) return;
  // A window mapped since (the engine's widget made again) goes off screen.
  if (const QWindow* window = view_->windowHandle(); window && window->isVisible()) view_->hide();
  if (!view_->isVisible()) view_->show();
}

HeadlessBrowser::~HeadlessBrowser() {
  delete view_;
  delete page_;
  profile_->setUrlRequestInterceptor(nullptr);
  profile_->removeAllUrlSchemeHandlers();
  // The profile goes with this object, after the page.
}

HeadlessBrowser& HeadlessBrowser::shared() {
  // Lives until the application quits (the page outlives every call). It
  // goes when the event loop ends, while widgets can still be taken down;
  // a program that never runs the loop leaves it to the process's end.
  static HeadlessBrowser* browser = [] {
    auto* b = new HeadlessBrowser();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, b, &QObject::deleteLater);
    return b;
  }();
  return *browser;
}

void HeadlessBrowser::install() {
  ChatToolExecutor::setBrowserHandler(&HeadlessBrowser::executeSync, &HeadlessBrowser::endWaitingCalls);
}

// --- one call from the tool thread ------------------------------------------------------------

namespace {

// Where a tool thread waits for the main thread's answer to one call.
struct CallSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ToolResult> result;

  // The first answer counts.
  void answer(ToolResult r) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

// The calls whose threads wait now.
struct WaitingCalls {
  std::mutex mutex;
  std::set<std::shared_ptr<CallSlot>> slots;
};

WaitingCalls& waitingCalls() {
  static WaitingCalls calls;
  return calls;
}

}  // namespace

void HeadlessBrowser::endWaitingCalls() {
  WaitingCalls& calls = waitingCalls();
  std::lock_guard lock(calls.mutex);
  for (const auto& slot : calls.slots)
    slot->answer({"Error: headless_browser was ended before the page answered (the chat window closed)", false});
}

ToolResult HeadlessBrowser::executeSync(const json& args, const std::string& cwd, CommandChecks checks,
                                        const ToolCallStop* stop) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return {"Error: headless_browser needs the running application", false};
  // The page works on the main thread: a call from there would wait on
  // itself.
  if (QThread::currentThread() == app->thread())
    return {"Error: headless_browser cannot be called from the main thread", false};

  std::string action;
  if (const auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();
  for (char& c : action) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  auto slot = std::make_shared<CallSlot>();
  WaitingCalls& calls = waitingCalls();
  {
    std::lock_guard lock(calls.mutex);
    calls.slots.insert(slot);
  }
  // Stop ends the wait (also when it came first); the page's work, if any,
  // finds its call ended.
  if (stop != nullptr)
    stop->onRequest([slot] { slot->answer({"Error: headless_browser was stopped: the turn was stopped", false}); });
  QMetaObject::invokeMethod(
      app,
      [slot, action, args, cwd, checks] {
        // Ended meanwhile: the page is not touched.
        {
          std::lock_guard lock(slot->mutex);
          if (slot->result) return;
        }
        HeadlessBrowser::shared().run(
            action, args, cwd, [slot](ToolResult r) { slot->answer(std::move(r)); }, checks);
      },
      Qt::QueuedConnection);
  std::optional<ToolResult> result;
  {
    std::unique_lock lock(slot->mutex);
    if (slot->cv.wait_for(lock, std::chrono::seconds(30), [&] { return slot->result.has_value(); }))
      result = *slot->result;
  }
  {
    std::lock_guard lock(calls.mutex);
    calls.slots.erase(slot);
  }
  if (!result) return {"Error: headless_browser timed out after 30s", false};
  return *result;
}

void HeadlessBrowser::run(const std::string& action, const json& args, const std::string& cwd, Done done,
                          CommandChecks checks) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto nonEmpty = [&](const char* key) {
    auto s = str(key);
    return s && !s->empty() ? s : std::nullopt;
  };
  if (action == "open") {
    const auto target = nonEmpty("target");
    if (!target) return done({"Error: open requires 'target' (file path or URL)", false});
    return open(*target, cwd, std::move(done), checks);
  }
  if (action == "text") return pageText(std::move(done));
  if (action == "eval") {
    const auto js = nonEmpty("js");
    if (!js) return done({"Error: eval requires 'js'", false});
    return eval(*js, std::move(done));
  }
  if (action == "console") return done(consoleLog());
  if (action == "key") {
    const auto key = nonEmpty("key");
    if (!key) return done({"Error: key requires 'key' (e.g. ArrowRight, Enter, a)", false});
    return sendKey(*key, std::move(done));
  }
  if (action == "screenshot") return screenshot(str("path").value_or("screenshot.png"), cwd, std::move(done), checks);
  done({"Error: unknown action '" + action + "'. Available: open, text, eval, console, key, screenshot", false});
}

// --- actions ------------------------------------------------------------------------------------

void HeadlessBrowser::addConsoleLine(const QString& line) {
  if (console_.size() < kMaxConsoleLines) console_.push_back(ss(line));
}

void HeadlessBrowser::navigationFinished(const std::optional<QString>& error) {
  navigationStarted_ = false;
  if (!navigationDone_) return;
  auto done = std::move(navigationDone_);
  navigationDone_ = nullptr;
  done(error);
}

void HeadlessBrowser::openFailed(ToolResult failure, Done done) {
  // Until an open succeeds nothing acts on the page that was open before.
  failedOpen_ = failure.output;
  ++navigation_;
  navigationDone_ = nullptr;
  navigationStarted_ = false;
  done(std::move(failure));
}

std::optional<ToolResult> HeadlessBrowser::noPage() const {
  if (!failedOpen_) return std::nullopt;
  return ToolResult{"Error: no page is open: the last open failed (" + *failedOpen_ + ")", false};
}

void HeadlessBrowser::open(const std::string& target, const std::string& cwd, Done done, CommandChecks checks) {
  console_.clear();
  failedOpen_.reset();
  QUrl url;
  QUrl shownUrl;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    url = QUrl(qs(target), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return openFailed({"Error: invalid URL: " + target, false}, done);
    guard_->setFolder(QString(), checks);
    shownUrl = url;
  } else {
    // A local file, named or as a file: URL: the read tool's rules, on the
    // path and on the file it leads to.
    std::string local = target;
    if (target.starts_with("file:")) {
      const QUrl fileUrl(qs(target), QUrl::StrictMode);
      if (!fileUrl.isValid() || !fileUrl.isLocalFile()) return openFailed({"Error: invalid URL: " + target, false}, done);
      local = ss(fileUrl.toLocalFile());
    }
    const std::string path = ChatToolExecutor::resolvePath(local, cwd);
    std::string probe;
    if (checks == CommandChecks::on && !tool_boundary::readFile(path, cwd, checks, probe))
      return openFailed({std::move(probe), false}, done);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return openFailed({"Error: file not found: " + path, false}, done);
    // Loaded through the guard's scheme, which judges the page's file as
    // it opens it: it names the file as a file: URL in what the model reads.
    url = localUrl(qs(path));
    shownUrl = QUrl::fromLocalFile(qs(path));
    const QString folder = QFileInfo(QFileInfo(qs(path)).absolutePath()).canonicalFilePath();
    guard_->setFolder(folder.isEmpty() ? QFileInfo(qs(path)).absolutePath() : folder, checks);
  }
  const QString urlText = shownUrl.toString(QUrl::FullyEncoded);
  const QString lastComponent = shownUrl.fileName();

  // A navigation still pending from an earlier call is dropped; that call
  // ends through its own time-out.
  const unsigned generation = ++navigation_;
  navigationDone_ = [this, urlText, lastComponent, done](std::optional<QString> error) {
    finishOpen(urlText, lastComponent, error, done);
  };
  navigationUrl_ = url;
  navigationStarted_ = false;
  QTimer::singleShot(std::chrono::seconds(15), this, [this, generation] {
    if (generation == navigation_ && navigationDone_) navigationFinished(QStringLiteral("navigation timed out after 15s"));
  });
  page_->load(url);
}

void HeadlessBrowser::finishOpen(const QString& urlText, const QString& lastComponent,
                                 const std::optional<QString>& error, Done done) {
  if (error) return openFailed({"Error loading " + ss(urlText) + ": " + ss(*error), false}, std::move(done));
  QTimer::singleShot(std::chrono::milliseconds(500), this, [this, urlText, lastComponent, done] {
    page_->runJavaScript(QStringLiteral("document.title"), [this, urlText, lastComponent, done](const QVariant& v) {
      const QString title = v.typeId() == QMetaType::QString ? v.toString() : QString();
      std::string text = "Loaded " + ss(lastComponent.isEmpty() ? urlText : lastComponent);
      if (!title.isEmpty()) text += " \u2014 title: " + ss(title);
      std::string errors;
      for (const auto& line : console_) {
        if (line.starts_with("error") || line.starts_with("uncaught") || line.starts_with("unhandledrejection"))
          errors += (errors.empty() ? "" : "\n") + line;
      }
      if (!errors.empty()) {
        text += "\nJS ERRORS:\n" + errors;
      } else {
        text += "\nNo JS errors so far. Use the console action after interacting to re-check.";
      }
      done({std::move(text), true});
    });
  });
}

void HeadlessBrowser::pageText(Done done) {
  if (auto none = noPage()) return done(std::move(*none));
  page_->runJavaScript(QStringLiteral("document.body ? document.body.innerText : ''"), [done](const QVariant& v) {
    std::string text = v.typeId() == QMetaType::QString ? ss(v.toString()) : std::string();
    if (text.size() > 20000) text = std::string(graphemes::prefix(text, 20000)) + "\n[...truncated]";
    if (text.empty()) return done({"(page has no visible text)", true});
    done({std::move(text), true});
  });
}

void HeadlessBrowser::eval(const std::string& js, Done done) {
  if (auto none = noPage()) return done(std::move(*none));
  // The script runs through an indirect eval (global scope) inside a wrapper
  // that tells undefined, null, values JSON cannot hold and exceptions apart.
  std::string source;
  json_text::append_string(source, js);
  const std::string wrapper = "(function () { try { var v = (0, eval)(" + source +
                              ");\n"
                              "  if (v === undefined || v === null) return JSON.stringify({k: 'u'});\n"
                              "  if (typeof v === 'number' && !isFinite(v)) return JSON.stringify({k: 'd', d: String(v)});\n"
                              "  var j; try { j = JSON.stringify(v); } catch (e) { j = undefined; }\n"
                              "  if (typeof j !== 'string') return JSON.stringify({k: 'd', d: String(v)});\n"
                              "  return JSON.stringify({k: 'v', j: j});\n"
                              "} catch (e) { return JSON.stringify({k: 'x', m: String(e)}); } })()";
  page_->runJavaScript(qs(wrapper), [done](const QVariant& v) {
    const json envelope = json::parse(v.typeId() == QMetaType::QString ? ss(v.toString()) : std::string(), nullptr, false);
    if (!envelope.is_object()) return done({"JS exception: the script gave no result", false});
    const std::string kind = envelope.value("k", "");
    if (kind == "x") return done({"JS exception: " + envelope.value("m", ""), false});
    if (kind == "u") return done({"undefined", true});
    if (kind == "d") return done({envelope.value("d", ""), true});
    // JSON as the platform writes it: "/" escaped as "\/" (it occurs only
    // inside strings).
    std::string out;
    for (char c : envelope.value("j", "")) {
      if (c == '/') out += '\\';
      out += c;
    }
    done({std::move(out), true});
  });
}

ToolResult HeadlessBrowser::consoleLog() const {
  if (console_.empty()) return {"(console is empty \u2014 no logs or errors since last open)", true};
  std::string out;
  const std::size_t from = console_.size() > 200 ? console_.size() - 200 : 0;
  for (std::size_t i = from; i < console_.size(); ++i) out += (i > from ? "\n" : "") + console_[i];
  return {std::move(out), true};
}

void HeadlessBrowser::sendKey(const std::string& key, Done done) {
  eval("(function () {\n  var ev = new KeyboardEvent('keydown', {key: '" + key + "', code: '" + key +
           "', bubbles: true, cancelable: true});\n  document.dispatchEvent(ev); window.dispatchEvent(ev);\n  if "
           "(document.body) document.body.dispatchEvent(ev);\n  return 'dispatched " +
           key + "';\n})()",
       std::move(done));
}

void HeadlessBrowser::grabWhenPainted(int attemptsLeft, std::function<void(QImage)> done) {
  // Right after a load the view may not have a frame yet: its grab is one
  // flat colour. Wait for a painted one (a page that is truly one colour
  // is taken as it is after a few tries).
  const QImage image = view_->grab().toImage();
  bool flat = !image.isNull();
  if (flat) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height() && flat; y += 7)
      for (int x = 0; x < image.width() && flat; x += 7) flat = image.pixel(x, y) == first;
  }
  if ((image.isNull() || flat) && attemptsLeft > 0) {
    QTimer::singleShot(std::chrono::milliseconds(50), this,
                       [this, attemptsLeft, done] { grabWhenPainted(attemptsLeft - 1, done); });
    return;
  }
  done(image);
}

void HeadlessBrowser::screenshot(const std::string& pathArg, const std::string& cwd, Done done, CommandChecks checks) {
  if (auto none = noPage()) return done(std::move(*none));
  const std::string path = ChatToolExecutor::resolvePath(pathArg, cwd);
  // The write tool's rules, and its way of writing (its folders made, a
  // link replaced, never written through).
  if (tool_boundary::refusesSecret(checks, path, cwd)) return done({tool_boundary::secretRefusal(path), false});
  grabWhenPainted(40, [path, done, checks, cwd](QImage image) {
    if (image.isNull()) return done({"Screenshot failed: could not encode PNG", false});
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return done({"Screenshot failed: could not encode PNG", false});
    if (auto error = ChatToolExecutor::makeParentFolders(path)) return done({"Screenshot failed: " + *error, false});
    std::error_code ec;
    const auto refuses = [checks, &cwd](const std::string& real) { return tool_boundary::refusesSecret(checks, real, cwd); };
    if (!ChatToolExecutor::writeAtomically(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())),
                                           ec, refuses))
      return done({"Screenshot failed: " + ec.message(), false});
    done({"Screenshot saved to " + path, true});
  });
}

}  // namespace fennowl::app
