/*
 * Stands in for the model server, the proxy and the downloader with objects that a test drives by
 * hand. Calls from the app are recorded, and the test then pushes states, progress or an ending,
 * which reach the app through its delegate if one is set. State is stored before the delegate is
 * told, so a callback that queries the fake sees the new values. For downloads the app owns a thin
 * handle while the factory keeps the fake itself, so a test can still reach it after the app has
 * dropped the handle.
 */
#include "fake_services.h"

namespace fennowl::app::fakes {

// --- FakeModelServerSupervisor ------------------------------------------------

std::optional<LlamaServerInstance> FakeModelServerSupervisor::primaryInstance() const {
  if (!primaryModelId_) return std::nullopt;
  // Still empty if the primary id has no entry in the list.
  return instance(*primaryModelId_);
}

std::vector<LlamaServerInstance> FakeModelServerSupervisor::runningInstances() const {
  std::vector<LlamaServerInstance> out;
  for (const auto& i : instances_)
    if (i.state.isRunning()) out.push_back(i);
  return out;
}

std::vector<std::string> FakeModelServerSupervisor::runningModelNames() const {
  std::vector<std::string> out;
  for (const auto& i : instances_)
    if (i.state.isRunning()) out.push_back(i.modelName);
  return out;
}

std::optional<LlamaServerInstance> FakeModelServerSupervisor::instance(std::string_view modelId) const {
  for (const auto& i : instances_)
    if (i.modelId == modelId) return i;
  return std::nullopt;
}

// Changes no state by itself: a test pushes states afterwards or from `onStart`, which runs once
// the call has been recorded.
void FakeModelServerSupervisor::start(std::optional<std::string> binaryPath) {
  startCalls_.push_back(binaryPath);
  if (onStart) onStart(binaryPath);
}

void FakeModelServerSupervisor::stopAll() {
  ++stopAllCalls_;
  instances_.clear();
  primaryModelId_.reset();
  state_ = LlamaServerState::notRunning();
  // One overall notification only; the removed instances get no instanceStateDidChange() of their
  // own.
  if (delegate_) delegate_->serverStateDidChange(state_);
}

// The pointer refers to an element of instances_, so it must not be kept across a change to that
// list.
LlamaServerInstance* FakeModelServerSupervisor::find(std::string_view modelId) {
  for (auto& i : instances_)
    if (i.modelId == modelId) return &i;
  return nullptr;
}

// Keeps one entry per model id, replacing in place so that the order holds. The delegate is not
// told.
void FakeModelServerSupervisor::putInstance(const LlamaServerInstance& instance) {
  if (auto* existing = find(instance.modelId)) {
    *existing = instance;
  } else {
    instances_.push_back(instance);
  }
}

void FakeModelServerSupervisor::pushState(const LlamaServerState& state) {
  state_ = state;
  if (delegate_) delegate_->serverStateDidChange(state_);
}

void FakeModelServerSupervisor::pushInstanceState(const std::string& modelId, const LlamaServerState& state) {
  auto* inst = find(modelId);
  if (!inst) {
    // An unknown id gets a minimal entry, so a test can push a state without calling putInstance()
    // first.
    instances_.push_back({modelId, modelId, 0, state});
    inst = &instances_.back();
  }
  inst->state = state;
  if (delegate_) delegate_->instanceStateDidChange(modelId, state);
  // The primary is checked after the instance callback, so if that callback calls stopAll(), no
  // stale overall state follows. `inst` is not used past the callback for the same reason.
  if (primaryModelId_ && *primaryModelId_ == modelId) pushState(state);
}

void FakeModelServerSupervisor::pushPrimary(const LlamaServerInstance& instance) {
  putInstance(instance);
  // Set before the push, so that the delegate hears of the instance first and then of the same
  // state as the overall one.
  primaryModelId_ = instance.modelId;
  pushInstanceState(instance.modelId, instance.state);
}

// --- FakeProxySupervisor --------------------------------------------------------

void FakeProxySupervisor::pushState(const ProxyServerState& state) {
  state_ = state;
  if (delegate_) delegate_->proxyStateDidChange(state_);
}

// --- FakeModelDownloader --------------------------------------------------------

void FakeModelDownloader::startDownload() {
  ++startCalls_;
  // Reset before a possible fail(), which would otherwise be ignored on a restart after an earlier
  // ending. With `failOnStart` set, the failure arrives before startDownload() returns.
  ended_ = false;
  if (failOnStart) fail(*failOnStart);
}

void FakeModelDownloader::progress(std::int64_t downloaded, std::int64_t total) {
  if (delegate_) delegate_->downloadDidUpdateProgress(downloaded, total);
}

void FakeModelDownloader::beginVerification() {
  if (delegate_) delegate_->downloadDidBeginVerification();
}

// finish() and fail() share `ended_`, so each start reports at most one ending; false means it had
// already ended. The flag is set before the callback, so a nested call is ignored too.
bool FakeModelDownloader::finish() {
  if (ended_) return false;
  ended_ = true;
  if (delegate_) delegate_->downloadDidFinish();
  return true;
}

bool FakeModelDownloader::fail(const std::string& error) {
  if (ended_) return false;
  ended_ = true;
  if (delegate_) delegate_->downloadDidFail(error);
  return true;
}

namespace {

// What the factory hands out: forwards to the fake the factory keeps.
class DownloaderHandle final : public ModelDownloader {
 public:
  explicit DownloaderHandle(std::shared_ptr<FakeModelDownloader> fake) : fake_(std::move(fake)) {}
  ~DownloaderHandle() override { fake_->release(); }
  void setDelegate(ModelDownloaderDelegate* delegate) override { fake_->setDelegate(delegate); }
  void startDownload() override { fake_->startDownload(); }
  void cancel() override { fake_->cancel(); }

 private:
  std::shared_ptr<FakeModelDownloader> fake_;
};

}  // namespace

ModelDownloaderFactory FakeModelDownloaderFactory::factory() {
  // Captures `this`, so the factory object must outlive the function it returns. `failOnStart` is
  // taken over when a downloader is made; changing it later affects only those made afterwards.
  return [this](const ModelDefinition& model) -> std::unique_ptr<ModelDownloader> {
    auto fake = std::make_shared<FakeModelDownloader>(model);
    fake->failOnStart = failOnStart;
    made_.push_back(fake);
    return std::make_unique<DownloaderHandle>(std::move(fake));
  };
}

// Searches from the newest, so after a retry it gives the latest downloader for that model, or
// null if none was made. The factory keeps ownership.
FakeModelDownloader* FakeModelDownloaderFactory::last(std::string_view modelId) const {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if ((*it)->model().id == modelId) return it->get();
  return nullptr;
}

ModelDefinition makeModel(std::string id, std::string name, std::int64_t minRamGB) {
  ModelDefinition m;
  // Built before `id` is moved from on the next line: "a" gives a.gguf.
  m.filename = id + ".gguf";
  m.id = std::move(id);
  m.name = std::move(name);
  m.quant = "Q4_K_M";
  m.size_bytes = 1000;
  m.sha256 = std::string(64, 'a');
  m.url = "http://127.0.0.1:1/" + m.filename;
  m.min_ram_gb = minRamGB;
  m.app_support_subdir = "Fennowl/models";
  return m;
}

}  // namespace fennowl::app::fakes
