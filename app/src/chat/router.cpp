/*
 * Turns a prompt, a routing mode and a context into one RoutingDecision, for the primary local
 * server or for a cloud model. decide() is the synchronous core: it tests the text, applies the
 * mode's rules and builds the result through localDecision or the cloud helpers. route() wraps it
 * for callers on an event loop, running the classifier first through classifyAsync when
 * needsClassifier asks for it and otherwise only queueing decide(). Cancellation travels through
 * shared atomic flags that are read just before the callback would run.
 */
#include "chat/router.h"

#include <atomic>

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTextBoundaryFinder>
#include <QThread>


namespace fennowl::app {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Grapheme clusters: what a reader counts as characters.
qsizetype characterCount(const QString& s) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  // toNextBoundary() gives -1 once the end is passed, so each successful step is one cluster: "e"
  // plus a combining accent counts 1, an empty string 0.
  qsizetype n = 0;
  while (finder.toNextBoundary() != -1) ++n;
  return n;
}

const std::vector<QRegularExpression>& conversationalPatterns() {
  // Built once on first use and then shared, since compiling every keyword for each prompt would
  // be wasted work.
  static const std::vector<QRegularExpression> patterns = [] {
    std::vector<QRegularExpression> out;
    for (const auto& kw : ChatRouter::conversationalKeywords()) {
      // The keyword is escaped to match literally and must stand as a word of its own: "hi" is
      // found in "hi, there" but not in "this", because a start or whitespace has to precede it
      // and an end, whitespace or one of , . ! ? has to follow.
      QRegularExpression re(QStringLiteral("(?:^|\\s)") + QRegularExpression::escape(qs(kw)) +
                                QStringLiteral("(?:$|\\s|[,.!?])"),
                            QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
      if (!re.isValid()) continue;  // skipped, as a pattern that cannot be built
      re.optimize();
      out.push_back(std::move(re));
    }
    return out;
  }();
  return patterns;
}

// Without a supervisor or a running primary the defaults stay, so a local decision then carries
// the base port and an empty model name.
struct PrimaryServer {
  std::uint16_t port = ModelServerSupervisor::basePort;
  std::string modelName;
};

PrimaryServer primaryOf(const RouterContext& ctx) {
  PrimaryServer p;
  if (!ctx.servers) return p;
  if (auto inst = ctx.servers->primaryInstance()) {
    p.port = inst->port;
    p.modelName = inst->modelName;
  }
  return p;
}

// The primary server is looked up at the moment of the decision, so the port and model name
// reflect the supervisor's state then, not when routing was requested.
RoutingDecision localDecision(const RouterContext& ctx, std::string label, double confidence,
                              std::optional<std::string> reason, bool disableThinking) {
  const PrimaryServer p = primaryOf(ctx);
  return RoutingDecision::local(RouteTarget::large, std::move(label), confidence, p.port, p.modelName,
                                std::move(reason), disableThinking);
}

}  // namespace

// --- modes ------------------------------------------------------------------------

std::optional<RoutingMode> routingModeFromRaw(int raw) {
  // The bounds mirror the enumerators 0 to 3 and must grow with them, or a new mode's stored
  // number would be rejected here.
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<RoutingMode>(raw);
}

const std::vector<RoutingMode>& allRoutingModes() {
  static const std::vector<RoutingMode> modes = {RoutingMode::allLocal, RoutingMode::smart, RoutingMode::allAPI,
                                                 RoutingMode::rpli};
  return modes;
}

std::string_view routingModeLabel(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::allLocal: return "LOCAL";
    case RoutingMode::smart: return "SMART";
    case RoutingMode::allAPI: return "CLOUD";
    case RoutingMode::rpli: return "RPLI";
  }
  return "LOCAL";
}

std::string_view routingModeToolTip(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::allLocal: return "All messages \u2192 local model. No classifier, no cloud.";
    case RoutingMode::smart: return "Classifier decides: easy \u2192 local, hard \u2192 cloud API.";
    case RoutingMode::allAPI: return "All messages \u2192 cloud API. Flash for easy, frontier for hard.";
    case RoutingMode::rpli: return "Remote plan, local implement: cloud frontier plans, local model builds it with tools.";
  }
  return {};
}

// --- decisions --------------------------------------------------------------------

std::string_view RoutingDecision::targetName() const {
  switch (target) {
    case RouteTarget::large: return "large";
    case RouteTarget::cloudFlash: return "cloud-flash";
    case RouteTarget::cloudFrontier: return "cloud-frontier";
  }
  return "large";
}

RoutingDecision RoutingDecision::local(RouteTarget target, std::string label, double confidence, std::uint16_t port,
                                       std::string modelName, std::optional<std::string> fallbackReason,
                                       bool disableThinking) {
  RoutingDecision d;
  d.target = target;
  d.label = std::move(label);
  d.confidence = confidence;
  d.port = port;
  d.modelName = std::move(modelName);
  d.fallbackReason = std::move(fallbackReason);
  d.disableThinking = disableThinking;
  return d;
}

RoutingDecision RoutingDecision::cloud(RouteTarget target, std::string label, std::string modelName,
                                       std::string baseURL, std::optional<std::string> apiKey, bool disableThinking,
                                       std::optional<std::string> fallbackReason) {
  RoutingDecision d;
  d.target = target;
  d.label = std::move(label);
  // The classifier's own confidence is not carried into a cloud decision: a verdict of 0.8 that
  // leads to the cloud is reported as 1.0. Port 0 goes with it, since the address is in
  // cloudBaseURL.
  d.confidence = 1.0;
  d.port = 0;
  d.modelName = std::move(modelName);
  d.fallbackReason = std::move(fallbackReason);
  d.cloudBaseURL = std::move(baseURL);
  d.cloudAPIKey = std::move(apiKey);
  d.disableThinking = disableThinking;
  return d;
}

// --- the router -------------------------------------------------------------------

const std::string& ChatRouter::defaultCloudBaseURL() {
  static const std::string url = "https://dashscope-intl.aliyuncs.com/compatible-mode";
  return url;
}

const std::vector<std::string>& ChatRouter::sensitiveLocalKeywords() {
  static const std::vector<std::string> words = {
      "private key", "secret key", "api key",  "api secret", "password", "credential",        "token",
      "jwt",         "wallet",     "seed phrase", "mnemonic", "certificate", ".pem",          ".p12",
      ".keychain",   "ssh-key",    "id_rsa",   "id_ed25519", ".env",     "ANTHROPIC_API_KEY", "AWS_SECRET"};
  return words;
}

const std::vector<std::string>& ChatRouter::conversationalKeywords() {
  static const std::vector<std::string> words = {
      "hello", "hi",           "hey",  "thanks",      "thank you",    "what is",   "what are",
      "who is", "who are",     "list", "show me",     "what files",   "what's in", "how are you",
      "good morning", "good evening", "bye", "ok", "okay", "yes", "no", "sure", "great", "nice", "cool"};
  return words;
}

bool ChatRouter::looksConversational(std::string_view prompt) {
  const QString text = qs(prompt).toLower().trimmed();
  // Short prompts count as conversational whatever they say: "fix the parser" has 14 characters,
  // so it returns true before any pattern is tried.
  if (characterCount(text) < 16) return true;
  // One keyword anywhere in the text is enough: "please list the open files" matches through
  // "list".
  for (const auto& re : conversationalPatterns())
    if (re.match(text).hasMatch()) return true;
  return false;
}

// A plain substring test with both sides lowercased, so "AWS_SECRET" is found in any casing. There
// are no word limits: "tokenizer" contains "token" and therefore counts as sensitive.
bool ChatRouter::promptContainsSensitiveContent(std::string_view prompt) {
  const QString text = qs(prompt).toLower();
  for (const auto& kw : sensitiveLocalKeywords())
    if (text.contains(qs(kw).toLower())) return true;
  return false;
}

std::optional<std::string> ChatRouter::cloudAPIKey(const EnvPairs& pairs) {
  // The names form the outer loop, so CLOUD_CHAT_API_KEY wins even when QWEN_API_KEY stands
  // earlier in the pairs. An empty value is passed over and the search goes on.
  for (const char* name : {"CLOUD_CHAT_API_KEY", "QWEN_API_KEY"})
    for (const auto& [k, v] : pairs)
      if (k == name && !v.empty()) return v;
  return std::nullopt;
}

bool ChatRouter::needsClassifier(std::string_view prompt, RoutingMode mode) {
  // Must agree with decide(): there a sensitive prompt in smart mode returns before the verdict is
  // read, so running the classifier for it would change nothing.
  return mode == RoutingMode::smart && !promptContainsSensitiveContent(prompt);
}

std::optional<RoutingDecision> ChatRouter::cloudDecision(const RouterContext& ctx, RouteTarget target,
                                                         std::string label, std::optional<std::string> model,
                                                         bool disableThinking) {
  // Calling an empty std::function throws, so a context without a loader is treated as one without
  // a key. The caller decides what an empty result means: smart mode falls back to local, the
  // cloud modes do not.
  auto key = cloudAPIKey(ctx.loadEnv ? ctx.loadEnv() : EnvPairs{});
  if (!key) return std::nullopt;
  std::string name = model ? *model
                           : std::string(target == RouteTarget::cloudFlash ? cloudFlashModel : cloudFrontierModel);
  return RoutingDecision::cloud(target, std::move(label), std::move(name), ctx.cloudBaseURL, std::move(key),
                                disableThinking);
}

RoutingDecision ChatRouter::decide(std::string_view prompt, RoutingMode mode, const RouterContext& ctx,
                                   const std::optional<Verdict>& verdict) {
  switch (mode) {
    case RoutingMode::allLocal:
      // Both local results go to the same server; a conversational prompt differs in its label and
      // in having thinking disabled.
      if (looksConversational(prompt)) return localDecision(ctx, "local-conv", 1.0, std::nullopt, true);
      return localDecision(ctx, "local", 1.0, std::nullopt, false);

    case RoutingMode::smart: {
      if (promptContainsSensitiveContent(prompt))
        return localDecision(ctx, "smart-sensitive", 1.0, "sensitive content detected; kept local", false);
      // A missing verdict is replaced by a failure value, so the rules below have a single type to
      // work on.
      const Verdict v = verdict ? *verdict : Verdict::failure("classifier produced no verdict");
      // rfind with position 0 is a starts-with test. It comes before the threshold, so an "S_"
      // label stays local even at confidence 0.99.
      if (v.label.rfind("S_", 0) == 0) return localDecision(ctx, v.label, v.confidence, v.error, true);
      // With the threshold at 0.75, a remaining label at exactly 0.75 tries the frontier model,
      // while 0.74 falls through to the local server with thinking left on.
      if (v.confidence >= smartCloudThreshold) {
        if (auto d = cloudDecision(ctx, RouteTarget::cloudFrontier, v.label, std::nullopt, false)) return *d;
        // No key was found, so the prompt stays local. An error already in the verdict takes
        // precedence over the missing key as the reported reason.
        return localDecision(ctx, v.label, v.confidence,
                             v.error ? v.error : std::optional<std::string>("cloud not configured; routed to local"),
                             false);
      }
      return localDecision(ctx, v.label, v.confidence, v.error, false);
    }

    case RoutingMode::allAPI:
    case RoutingMode::rpli: {
      const bool conv = looksConversational(prompt);
      const RouteTarget target = conv ? RouteTarget::cloudFlash : RouteTarget::cloudFrontier;
      std::string label = conv ? "api-flash" : "api-frontier";
      std::string model(conv ? cloudFlashModel : cloudFrontierModel);
      // label and model are passed as copies because the keyless decision below still needs them.
      if (auto d = cloudDecision(ctx, target, label, model, conv)) return *d;
      // These modes never switch to the local server. Without a key the decision keeps its cloud
      // target, with no cloudAPIKey and noKeyReason as fallbackReason, so isCloud() alone does not
      // mean that a request can be sent.
      return RoutingDecision::cloud(target, std::move(label), std::move(model), ctx.cloudBaseURL, std::nullopt, conv,
                                    std::string(noKeyReason));
    }
  }
  return localDecision(ctx, "local", 1.0, std::nullopt, false);
}

RouterContext RouterContext::defaults(const ModelServerSupervisor* servers) {
  RouterContext ctx;
  ctx.servers = servers;
  ctx.loadEnv = [] { return loadAppSupportEnv(); };
  ctx.cloudBaseURL = ChatRouter::defaultCloudBaseURL();
  ctx.classifier = ClassifierLocations::defaults();
  return ctx;
}

// --- asynchronous calls -----------------------------------------------------------

namespace {

// The flag is shared with the queued lambda, which can therefore still read it after the caller
// has dropped this handle.
struct FlagCall : RouteCall {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  void cancel() override { cancelled->store(true); }
};

// Shared by the worker thread, the finished handler and the call handle. verdict needs no lock:
// the worker writes it before its thread finishes, and the handler reads it only after the
// finished signal.
struct ClassifierRun {
  ClassifierProcess process;
  Verdict verdict;
  std::atomic<bool> cancelled{false};
};

struct ClassifierCall : RouteCall {
  std::shared_ptr<ClassifierRun> run;
  void cancel() override {
    // The flag is set before the kill, because the kill can end the run and the finished handler
    // must by then see that the verdict is unwanted.
    run->cancelled.store(true);
    run->process.kill();
  }
};

// Wraps a call so that cancelling the outer one reaches the inner one too.
struct ChainCall : RouteCall {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RouteCall> inner;
  void cancel() override {
    cancelled->store(true);
    // inner is empty until route() has stored the classifier call, hence the test.
    if (inner) inner->cancel();
  }
};

}  // namespace

std::shared_ptr<RouteCall> classifyAsync(ClassifierLocations where, std::string prompt, QObject* receiver,
                                         std::function<void(Verdict)> done) {
  auto call = std::make_shared<ClassifierCall>();
  auto run = std::make_shared<ClassifierRun>();
  call->run = run;
  // The lambda holds its own reference to run, so the process and the verdict outlive a dropped
  // call handle. The prompt and locations are moved in, leaving the worker nothing that belongs to
  // the caller.
  QThread* thread = QThread::create([run, where = std::move(where), prompt = std::move(prompt)] {
    run->verdict = classifyBlocking(where, prompt, run->process);
  });
  // receiver is the connection's context object: the handler runs in its thread, and Qt drops the
  // connection when it is destroyed.
  QObject::connect(thread, &QThread::finished, receiver, [run, done = std::move(done)] {
    if (!run->cancelled.load()) done(run->verdict);
  });
  // QThread::create hands ownership to the caller, and this connection is what frees the thread
  // object.
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // Started only after both connections exist, else a short run could finish with nobody listening
  // and the thread object would leak.
  thread->start();
  return call;
}

// ctx is moved along until the decision is made, but ctx.servers is only a pointer: the supervisor
// has to outlive the pending callback.
std::shared_ptr<RouteCall> ChatRouter::route(std::string prompt, RoutingMode mode, RouterContext ctx,
                                             QObject* receiver, std::function<void(RoutingDecision)> done) {
  if (!needsClassifier(prompt, mode)) {
    auto call = std::make_shared<FlagCall>();
    // Queued even when the caller is already on the receiver's thread, so done never runs inside
    // route() and the caller has the handle first.
    QMetaObject::invokeMethod(
        receiver,
        [flag = call->cancelled, prompt = std::move(prompt), mode, ctx = std::move(ctx), done = std::move(done)] {
          if (!flag->load()) done(decide(prompt, mode, ctx));
        },
        Qt::QueuedConnection);
    return call;
  }
  auto call = std::make_shared<ChainCall>();
  auto where = ctx.classifier;
  // The locations and the text are copied beforehand because the lambda in the same call moves ctx
  // and prompt away, and the order in which arguments are evaluated is unspecified.
  std::string text = prompt;
  call->inner = classifyAsync(
      std::move(where), std::move(text), receiver,
      [flag = call->cancelled, prompt = std::move(prompt), mode, ctx = std::move(ctx),
       done = std::move(done)](Verdict v) {
        if (!flag->load()) done(decide(prompt, mode, ctx, v));
      });
  return call;
}

}  // namespace fennowl::app
