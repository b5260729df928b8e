/*
 * Decides which model a server start runs and carries the record of earlier starts from one launch
 * to the next. A start goes through beginStart and then choose; the outcome comes back through ran
 * or couldNotLoad, and after a failure with a fallback choose is called again without beginStart.
 * The held model id links these calls: couldNotLoad or a launch-time substitution sets it, choose
 * and nextModelId honour it before anything else, and beginStart or forget drops it. The stored
 * memory is not cached: each change recalls it, edits it and writes it whole. Free functions at
 * the top translate that memory to and from user defaults.
 */
#include "services/model_start_policy.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/model_selection.h"
#include "core/user_defaults.h"
#include "gguf_file.h"

namespace fennowl::app {

namespace {

// Absent on any file system error, such as a missing file. The error code must be tested before
// the size is used, because on failure file_size returns the largest unsigned value, which would
// be cast to -1.
std::optional<std::int64_t> fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// Whole seconds, with the fraction cut off. The value is only ever compared for equality with one
// this same function produced earlier.
std::optional<std::int64_t> fileModified(const std::string& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

constexpr std::string_view kLastRanKey = "Fennowl.lastRanModelId";
// One failed model, as earlier versions kept it (read, then replaced).
constexpr std::string_view kFailedKey = "Fennowl.failedModelId";
constexpr std::string_view kFailedMessageKey = "Fennowl.failedModelMessage";
constexpr std::string_view kFailedSizeKey = "Fennowl.failedModelFileSize";
// Every failed model: a JSON object {id: {"message": text, "fileSize": n}}.
constexpr std::string_view kFailuresKey = "Fennowl.failedModels";
// A settings value is the user's file: a bound on what is read of it.
constexpr std::size_t kMaxRememberedFailures = 64;

}  // namespace

// Tolerates whatever the settings hold: an entry or field of the wrong type is skipped, not thrown
// on. The single-failure keys are consulted only when the JSON key is absent, so JSON that is
// present but malformed yields no failures at all.
ModelStartMemory recallStartMemory(const UserDefaults& store) {
  ModelStartMemory m;
  m.lastRanModelId = store.string(kLastRanKey);
  if (const auto text = store.string(kFailuresKey)) {
    // With exceptions turned off, bad text parses to a discarded value, which is not an object and
    // so falls through to an empty failure map.
    const auto all = nlohmann::json::parse(*text, nullptr, false);
    if (all.is_object()) {
      for (const auto& [id, f] : all.items()) {
        if (m.failures.size() >= kMaxRememberedFailures) break;
        if (!f.is_object()) continue;
        ModelStartFailure failure;
        // The type is tested first because get throws on a mismatch. A missing message leaves the
        // text empty, and a missing number leaves the field absent.
        if (const auto it = f.find("message"); it != f.end() && it->is_string()) failure.message = it->get<std::string>();
        if (const auto it = f.find("fileSize"); it != f.end() && it->is_number_integer())
          failure.fileSize = it->get<std::int64_t>();
        if (const auto it = f.find("fileModified"); it != f.end() && it->is_number_integer())
          failure.fileModified = it->get<std::int64_t>();
        m.failures.emplace(id, std::move(failure));
      }
    }
  } else if (const auto id = store.string(kFailedKey)) {
    // This form has no modification time, so unchangedFailure judges such a record by file size
    // alone.
    ModelStartFailure failure;
    failure.message = store.string(kFailedMessageKey).value_or("");
    if (const auto size = store.string(kFailedSizeKey)) {
      // stoll throws on text that is no number or is out of range. The size then stays absent,
      // which does not match a file whose size can be read, so the model is tried again.
      try {
        failure.fileSize = std::stoll(*size);
      } catch (const std::exception&) {
      }
    }
    m.failures.emplace(*id, std::move(failure));
  }
  return m;
}

// Writes the complete state, not a difference: an absent value removes its key. Callers therefore
// have to pass memory they have just recalled and edited, or they erase what was kept for other
// models.
void rememberStartMemory(UserDefaults& store, const ModelStartMemory& m) {
  const auto put = [&store](std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      store.setString(key, *value);
    } else {
      store.remove(key);
    }
  };
  put(kLastRanKey, m.lastRanModelId);
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [id, f] : m.failures) {
    nlohmann::json one = {{"message", f.message}};
    if (f.fileSize) one["fileSize"] = *f.fileSize;
    if (f.fileModified) one["fileModified"] = *f.fileModified;
    all[id] = std::move(one);
  }
  put(kFailuresKey, m.failures.empty() ? std::nullopt : std::optional(all.dump()));
  // The single-failure keys have to go with every write. Once the failure map empties, its key is
  // removed and recallStartMemory would turn to these again, bringing back a failure already
  // cleared.
  for (const auto key : {kFailedKey, kFailedMessageKey, kFailedSizeKey}) put(key, std::nullopt);
}

// Sizes are compared as optionals, so two absent sizes count as equal. A failure kept at 100 bytes
// stops applying when the file has 120; at 100 bytes again, it applies only if the kept time,
// where there is one, also matches. The pointer refers into this object's map and lasts no longer
// than its entry.
const ModelStartFailure* ModelStartMemory::unchangedFailure(const std::string& modelId, const std::string& path) const {
  const auto it = failures.find(modelId);
  if (it == failures.end() || it->second.fileSize != fileSize(path)) return nullptr;
  if (it->second.fileModified && it->second.fileModified != fileModified(path)) return nullptr;
  return &it->second;
}

ModelStartMemory ModelStartPolicy::recall() const {
  return sources_.recallStarts ? sources_.recallStarts() : ModelStartMemory{};
}

void ModelStartPolicy::remember(const ModelStartMemory& memory) {
  if (sources_.rememberStarts) sources_.rememberStarts(memory);
}

// Precedes choose for a fresh start only. Calling it between couldNotLoad and the following choose
// would drop the fallback and run the failed model again.
void ModelStartPolicy::beginStart(bool atLaunch) {
  launchStart_ = atLaunch;
  heldModelId_.reset();
  clearNote();
}

// Two kinds of absence matter to choose. No result means the id cannot be used, and choose goes on
// to the user's file or the selection; a result without a path means the model is known but its
// file is not found, and choose refuses.
std::optional<ModelStartPolicy::Located> ModelStartPolicy::locate(
    const std::string& id, const std::optional<ModelManifest>& manifest,
    const std::optional<std::pair<ModelDefinition, std::string>>& user) const {
  if (const auto path = userModelIdPath(id)) {
    // The file the user offers now, or one of theirs that ran last and was
    // replaced by another choice since; one they removed (forgotten then)
    // is not run.
    const auto offered = sources_.userModelFile ? sources_.userModelFile()
                         : user                 ? std::optional(user->second)
                                                : std::nullopt;
    if (offered != *path && recall().lastRanModelId != id && lastHealthyModelId_ != id) return std::nullopt;
    return Located{userModelDefinition(*path), *path};
  }
  const ModelDefinition* found = manifest ? manifest->model(id) : nullptr;
  if (found == nullptr) return std::nullopt;
  return Located{*found, sources_.findModelFile ? sources_.findModelFile(*found) : std::nullopt};
}

std::variant<ModelToStart, StartRefusal> ModelStartPolicy::choose() {
  // Read and cleared in one step, so the launch check applies to one choose per beginStart. A
  // fallback start later in the same launch skips it.
  const bool atLaunch = std::exchange(launchStart_, false);
  const auto user = sources_.userModel ? sources_.userModel() : std::nullopt;
  const auto manifest = sources_.loadManifest ? sources_.loadManifest() : std::nullopt;

  std::optional<ModelDefinition> model;
  std::optional<std::string> modelPath;
  std::optional<Located> chosen;
  if (heldModelId_) chosen = locate(*heldModelId_, manifest, user);
  if (!chosen && user) chosen = Located{user->first, user->second};
  if (chosen) {
    model = std::move(chosen->first);
    modelPath = std::move(chosen->second);
  } else {
    if (!manifest) {
      std::fprintf(stderr, "Fennowl: ERROR model-manifest.json not found in app bundle\n");
      return StartRefusal{"model-manifest.json not found in app bundle", std::nullopt};
    }
    std::fprintf(stderr, "Fennowl: loaded manifest with %zu models\n", manifest->models.size());
    model = sources_.selectModel ? sources_.selectModel(*manifest) : std::nullopt;
    if (!model) {
      std::fprintf(stderr, "Fennowl: ERROR no model fits this machine's RAM\n");
      return StartRefusal{"No model fits this machine's RAM", std::nullopt};
    }
    modelPath = sources_.findModelFile ? sources_.findModelFile(*model) : std::nullopt;
  }
  if (!modelPath) {
    std::fprintf(stderr, "Fennowl: ERROR model file not found: %s\n", model->filename.c_str());
    return StartRefusal{"Model file not found: " + model->filename, model->id};
  }
  // At launch, a model whose server ended before it was ever healthy last
  // time (its file unchanged since) is not tried again: the model that ran
  // last runs instead, or, without one, the failure is told again.
  if (atLaunch && !heldModelId_) {
    const ModelStartMemory memory = recall();
    if (const ModelStartFailure* known = memory.unchangedFailure(model->id, *modelPath)) {
      const std::string failedName = modelLabel(*model);
      const ServerState failure = ServerState::failed(known->message);
      const std::string words = failure.headline();
      // Comparing the ids keeps the failed model from standing in for itself when it is also the
      // one that ran last.
      auto last = memory.lastRanModelId && *memory.lastRanModelId != model->id
                      ? locate(*memory.lastRanModelId, manifest, user)
                      : std::nullopt;
      // The model that ran last is no way out when it has failed since.
      if (last && last->second && memory.unchangedFailure(last->first.id, *last->second)) last.reset();
      if (!last || !last->second) {
        std::fprintf(stderr, "Fennowl: model %s could not start last time; not starting it\n", model->id.c_str());
        // What to do is each view's to say (the Setup card's Start, the
        // chat banner's pointer to Setup).
        return StartRefusal{failedName + " could not start last time: " + words + "\n" + failure.details(),
                            model->id};
      }
      std::fprintf(stderr, "Fennowl: model %s could not start last time; starting %s\n", model->id.c_str(),
                   last->first.id.c_str());
      note_ = failedName + " could not start last time: " + words + " " + modelLabel(last->first) +
              " runs instead.\n" + failure.details();
      noteModelId_ = model->id;
      // Holding the substitute makes later calls of choose and nextModelId agree on it until the
      // next beginStart.
      heldModelId_ = last->first.id;
      model = last->first;
      modelPath = last->second;
    }
  }
  // A file the user chose may be anything: llama-server is only started
  // with a GGUF model.
  if (userModelIdPath(model->id)) {
    if (auto why = gguf_file::problem(*modelPath)) {
      std::fprintf(stderr, "Fennowl: ERROR %s\n", why->c_str());
      return StartRefusal{*why, model->id};
    }
  }
  return ModelToStart{std::move(*model), std::move(*modelPath)};
}

// Leaves the note and the held id alone: when the fallback becomes healthy, the note must still
// tell why it is running.
void ModelStartPolicy::ran(const std::string& modelId, const std::string& label) {
  lastHealthyModelId_ = modelId;
  lastHealthyLabel_ = label;
  ModelStartMemory memory = recall();
  memory.lastRanModelId = modelId;
  memory.failures.erase(modelId);
  remember(memory);
}

std::optional<std::string> ModelStartPolicy::couldNotLoad(const std::string& modelId, const std::string& label,
                                                          const std::string& path, const LlamaServerState& failure) {
  // Remembered: the next launch does not start it again while its file
  // stays as it is.
  ModelStartMemory memory = recall();
  // Size and time are read now, at the failure, and replace any earlier record for this id.
  memory.failures.insert_or_assign(modelId, ModelStartFailure{failure.message, fileSize(path), fileModified(path)});
  remember(memory);
  // The model that ran before comes back, a file of the user's that another
  // choice replaced included (one they removed was forgotten).
  if (!lastHealthyModelId_ || *lastHealthyModelId_ == modelId) return std::nullopt;
  // If B ran and A then fails, B is held and returned. If B fails next, it equals the last healthy
  // id and the check above returns nothing, so the two cannot alternate forever.
  note_ = label + " could not start: " + failure.headline() + " " + lastHealthyLabel_ + " runs instead.\n" +
          failure.details();
  noteModelId_ = modelId;
  heldModelId_ = lastHealthyModelId_;
  return heldModelId_;
}

// Clears the id from the session's state and from the stored memory, which is written only if
// something in it changed.
bool ModelStartPolicy::forget(std::string_view modelId) {
  if (lastHealthyModelId_ == modelId) {
    lastHealthyModelId_.reset();
    lastHealthyLabel_.clear();
  }
  if (heldModelId_ == modelId) heldModelId_.reset();
  ModelStartMemory memory = recall();
  const bool ranLast = memory.lastRanModelId == modelId;
  if (ranLast) memory.lastRanModelId.reset();
  // The erase stands first in the condition so that it also happens when ranLast is true.
  if (memory.failures.erase(std::string(modelId)) > 0 || ranLast) remember(memory);
  if (noteModelId_ != modelId) return false;
  clearNote();
  return true;
}

// Returns a copy of the message, since the record it points to lives in the local memory. A
// manifest model has no path here, so its failure is reported without a look at the file.
std::optional<std::string> ModelStartPolicy::failure(std::string_view modelId) const {
  const ModelStartMemory memory = recall();
  const std::string id(modelId);
  // A user's file names itself: its failure holds while the file is as it
  // was then.
  const ModelStartFailure* failure = nullptr;
  if (const auto path = userModelIdPath(id)) {
    failure = memory.unchangedFailure(id, *path);
  } else if (const auto it = memory.failures.find(id); it != memory.failures.end()) {
    failure = &it->second;
  }
  if (failure == nullptr || failure->message.empty()) return std::nullopt;
  return failure->message;
}

// Follows the order of choose but applies neither the launch check nor the checks of locate, so
// choose may still refuse or replace the model named here.
std::optional<std::string> ModelStartPolicy::nextModelId() const {
  if (heldModelId_) return heldModelId_;
  if (sources_.userModel) {
    if (const auto user = sources_.userModel()) return user->first.id;
  }
  if (sources_.loadManifest && sources_.selectModel)
    if (const auto manifest = sources_.loadManifest())
      if (const auto model = sources_.selectModel(*manifest)) return model->id;
  return std::nullopt;
}

}  // namespace fennowl::app
