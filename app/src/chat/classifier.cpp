/*
 * Finds the classifier program and its model files, runs the program once for a prompt and turns
 * what it printed into a Verdict. classifyBlocking resolves the program and the environment from
 * one ClassifierLocations and hands both to ClassifierProcess::run, which blocks until the child
 * exits and gives its output to verdictFromOutput. A step that fails returns a Verdict carrying
 * the reason. run() and kill() may be on different threads and meet in State, under its mutex; a
 * kill is remembered, so it also stops a run that has not begun.
 */
#include "chat/classifier.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/utf8_text.h"
#include "core/bundle.h"

#ifndef FENNOWL_DEV_CLASSIFY_PATH
#define FENNOWL_DEV_CLASSIFY_PATH ""
#endif
#ifndef FENNOWL_DEV_CHECKOUT_DIR
#define FENNOWL_DEV_CHECKOUT_DIR ""
#endif

namespace fennowl::app {

namespace fs = std::filesystem;

namespace {

bool isSpaceOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmedText(std::string_view s) {
  // Text that is not valid UTF-8 becomes empty, so broken program output stays out of a verdict's
  // error message.
  if (!utf8_text::is_valid(s)) return {};
  while (!s.empty() && isSpaceOrBreak(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrBreak(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool pathExists(const fs::path& p) {
  // The error_code overload reports a failed lookup as "not there" instead of throwing.
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

}  // namespace

ClassifierLocations ClassifierLocations::defaults() {
  ClassifierLocations where;
  if (auto bundle = Bundle::ofRunningProgram()) where.bundleRoot = bundle->root();
  where.devProgram = FENNOWL_DEV_CLASSIFY_PATH;
  const fs::path checkout = FENNOWL_DEV_CHECKOUT_DIR;
  // Joined to an empty checkout, these would be relative paths, looked up in whatever the working
  // directory is.
  if (!checkout.empty()) {
    where.devHead = checkout / "models" / "classifier_head.onnx";
    where.devEmbeddingCache = checkout / "embedding_cache";
  }
  return where;
}

std::optional<fs::path> firstExisting(const std::vector<fs::path>& candidates, const std::vector<std::string>& requiring) {
  for (const auto& c : candidates) {
    if (!pathExists(c)) continue;
    bool all = true;
    for (const auto& name : requiring) all = all && pathExists(fs::path(c.string() + "/" + name));
    if (all) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> resolveClassifierBinary(const ClassifierLocations& where) {
  std::vector<fs::path> candidates;
  if (where.bundleRoot) candidates.push_back(Bundle(*where.bundleRoot).program("fennowl-classify"));
  if (!where.devProgram.empty()) candidates.push_back(where.devProgram);
  return firstExisting(candidates);
}

std::vector<std::pair<std::string, std::string>> classifierEnvOverrides(const ClassifierLocations& where) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<fs::path> heads, caches;
  if (where.bundleRoot) {
    const Bundle bundle(*where.bundleRoot);
    heads.push_back(bundle.resource("models") / "classifier_head.onnx");
    caches.push_back(bundle.resource("embedding_cache"));
  }
  if (!where.devHead.empty()) heads.push_back(where.devHead);
  if (!where.devEmbeddingCache.empty()) caches.push_back(where.devEmbeddingCache);
  if (auto head = firstExisting(heads)) vars.emplace_back("FENNOWL_CLASSIFIER_HEAD", head->string());
  // A cache folder without the model's entry is passed over, so a bundle with an incomplete cache
  // still falls back to the checkout's.
  if (auto cache = firstExisting(caches, {std::string(kEmbeddingModelEntry)}))
    vars.emplace_back("FENNOWL_EMBEDDING_CACHE_DIR", cache->string());
  return vars;
}

Verdict verdictFromOutput(int exitStatus, std::string_view out, std::string_view err) {
  // With exceptions off, output that is not JSON gives a discarded value and ends in the failure
  // below.
  nlohmann::json v = nlohmann::json::parse(out, nullptr, false);
  if (!v.is_discarded() && v.is_object()) {
    auto label = v.find("label");
    // A string label alone makes a verdict, whatever the exit status: {"label":"a"} with exit 1
    // gives label "a", confidence 0 and no error.
    if (label != v.end() && label->is_string()) {
      Verdict verdict{label->get<std::string>(), 0, std::nullopt};
      auto conf = v.find("confidence");
      if (conf != v.end() && conf->is_number()) verdict.confidence = conf->get<double>();
      return verdict;
    }
  }
  return Verdict::failure(fmt::format("classifier produced no verdict (exit {}): {} {}", exitStatus, trimmedText(out),
                                      trimmedText(err)));
}

// --- one run --------------------------------------------------------------------

namespace {

// Whether the process behind `pidfd` has not been reaped yet (running or a
// zombie): its id, and so its process group's, cannot have been reused.
bool notReaped(int pidfd) {
  if (pidfd < 0) return true;  // no pidfd (an old kernel): the run's own bounds guard the id
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped, so that wait_blocking() can still collect its status.
  // WNOHANG makes the call return 0 at once for a child still running; for one already reaped it
  // fails.
  return ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

struct ClassifierProcess::State {
  std::mutex mu;
  bool killed = false;
  pid_t group = -1;  // while a child runs
  int pidfd = -1;
};

ClassifierProcess::ClassifierProcess() : st_(std::make_shared<State>()) {}
ClassifierProcess::~ClassifierProcess() = default;

bool ClassifierProcess::killed() const {
  std::lock_guard lock(st_->mu);
  return st_->killed;
}

void ClassifierProcess::kill() {
  std::lock_guard lock(st_->mu);
  // Nothing resets this flag: an object once killed refuses every later run.
  st_->killed = true;
  // A negative id signals the whole process group, not just its leader.
  if (st_->group > 0 && notReaped(st_->pidfd)) ::kill(-st_->group, SIGKILL);
}

Verdict ClassifierProcess::run(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& overrides,
                               const std::string& prompt) {
  if (killed()) return Verdict::failure("classifier stopped");
  process::Command cmd;
  cmd.program = program.string();
  cmd.env = process::Environment::inherit(overrides);
  cmd.in = process::Input::bytes(prompt);
  cmd.out = process::Output::pipe();
  cmd.err = process::Output::pipe();
  cmd.new_session = true;  // a kill reaches whatever the program started
  auto child = process::Child::spawn(cmd);
  if (!child) return Verdict::failure("classifier failed to launch: " + child.error().chain());
  {
    std::lock_guard lock(st_->mu);
    st_->group = child->pid();
    st_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    // A kill() that came after the check at the top but before the group was stored could only set
    // the flag; it is carried out here. Without this the wait below, which has no time limit,
    // would run on.
    if (st_->killed) ::kill(-st_->group, SIGKILL);
  }
  // No time limit: the program reads the prompt, loads its models and
  // answers; only a kill ends it early.
  auto ran = child->wait_blocking();
  {
    std::lock_guard lock(st_->mu);
    // The child is reaped now and its id may be reused, so a later kill() must find no group to
    // signal.
    st_->group = -1;
    if (st_->pidfd >= 0) ::close(st_->pidfd);
    st_->pidfd = -1;
  }
  if (!ran) return Verdict::failure("classifier produced no verdict: " + ran.error().chain());
  const auto& status = ran->finished.status;
  // The number only serves the error text: a child ended by SIGKILL shows as "exit 9".
  const int code = status.exited() ? status.code() : status.signal();
  return verdictFromOutput(code, ran->finished.out.joined(), ran->finished.err.joined());
}

Verdict classifyBlocking(const ClassifierLocations& where, const std::string& prompt, ClassifierProcess& process) {
  auto program = resolveClassifierBinary(where);
  if (!program) return Verdict::failure("classifier binary not found; routed to large");
  return process.run(*program, classifierEnvOverrides(where), prompt);
}

}  // namespace fennowl::app
