// Which model the model server starts, and what the app keeps of its starts.
//
// The user's own model file runs before the selection's model; after a model
// that could not load, the model that ran before it is held to; at launch, a
// model that could not start last time (its file unchanged since) gives way
// to the model that ran last. Each failure is kept with its file's size and
// time until the model runs or its file changes, and a model the user no
// longer offers is forgotten. No processes and no Qt: the supervisor asks the
// policy what to start and tells it what became of each start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/manifest.h"
#include "core/services.h"

namespace fennowl::app {

// A model whose server ended before it was ever healthy: its failure
// message and its file's size and modification time (seconds since the
// epoch) then.
struct ModelStartFailure {
  std::string message;
  std::optional<std::int64_t> fileSize;
  std::optional<std::int64_t> fileModified;
  bool operator==(const ModelStartFailure&) const = default;
};

// What the supervisor keeps of its starts from one launch to the next: the
// last model whose server became healthy, and each model whose server ended
// before it was ever healthy, until that model runs or its file changes.
struct ModelStartMemory {
  std::optional<std::string> lastRanModelId;
  std::map<std::string, ModelStartFailure> failures;  // by model id
  bool operator==(const ModelStartMemory&) const = default;
  // The failure of `modelId` while its file at `path` is as it was then
  // (same size, and same modification time where one was kept).
  const ModelStartFailure* unchangedFailure(const std::string& modelId, const std::string& path) const;
};

class UserDefaults;

// What is kept of the starts in the user defaults (the last model that ran,
// and every failure as JSON, at most 64 of them read; the single failure
// earlier versions kept is read too, and replaced at the next write).
ModelStartMemory recallStartMemory(const UserDefaults& store);
void rememberStartMemory(UserDefaults& store, const ModelStartMemory& memory);

// Where the policy learns what there is to start and keeps what it
// remembers; each may be left empty (none, nothing remembered).
struct ModelStartSources {
  std::function<std::optional<ModelManifest>()> loadManifest;
  std::function<std::optional<ModelDefinition>(const ModelManifest&)> selectModel;
  std::function<std::optional<std::string>(const ModelDefinition&)> findModelFile;
  // The user's own model file when it is their choice: it needs no manifest
  // and runs before the selection's model.
  std::function<std::optional<std::pair<ModelDefinition, std::string>>()> userModel;
  // The user's own model file, chosen or not: the only file of theirs a
  // remembered id (the model that ran last) may start.
  std::function<std::optional<std::string>()> userModelFile;
  std::function<ModelStartMemory()> recallStarts;
  std::function<void(const ModelStartMemory&)> rememberStarts;
};

// A model to start and its file.
struct ModelToStart {
  ModelDefinition model;
  std::string path;
};

// Why nothing is started, and the model it is about, if one.
struct StartRefusal {
  std::string message;
  std::optional<std::string> modelId;
};

class ModelStartPolicy {
 public:
  explicit ModelStartPolicy(ModelStartSources sources) : sources_(std::move(sources)) {}

  // A start of the user's (or, with `atLaunch`, the app's at its launch)
  // begins: the model held to and the note are let go.
  void beginStart(bool atLaunch);
  // What the start under way runs: the model held to, the user's chosen
  // file, or the selection's model, with its file. At the launch start, a
  // model that could not start last time gives way to the model that ran
  // last (held to from then on, the note telling both), or is refused
  // saying why. A file of the user's is started only when it is a GGUF
  // model.
  std::variant<ModelToStart, StartRefusal> choose();
  // The model's server answered its health check: it ran, and its failure
  // is forgotten.
  void ran(const std::string& modelId, const std::string& label);
  // The model's server ended before it ever answered: the failure is kept
  // with its file. Returns the model that ran before, which the next
  // `choose` runs (the note tells the failure and it), or none.
  std::optional<std::string> couldNotLoad(const std::string& modelId, const std::string& label,
                                          const std::string& path, const LlamaServerState& failure);
  // Every server was stopped: the note goes.
  void stopped() { clearNote(); }
  // The model is no longer offered: it is neither held to nor gone back to,
  // and what was kept of its starts goes. True when the note was about it
  // (and went with it).
  bool forget(std::string_view modelId);

  // Set while a model that could not start gave way to the one that ran
  // before: the failure and the model running instead.
  const std::optional<std::string>& note() const { return note_; }
  // Why the model could not start when last tried, while that holds (a
  // user's file: while the file is unchanged).
  std::optional<std::string> failure(std::string_view modelId) const;
  // The model a start would run now (held to, the user's file or the
  // selection's), without looking for its file.
  std::optional<std::string> nextModelId() const;
  // The model held to after a failure.
  const std::optional<std::string>& heldModelId() const { return heldModelId_; }

  ModelStartMemory recall() const;

 private:
  using Located = std::pair<ModelDefinition, std::optional<std::string>>;
  std::optional<Located> locate(const std::string& id, const std::optional<ModelManifest>& manifest,
                                const std::optional<std::pair<ModelDefinition, std::string>>& user) const;
  void remember(const ModelStartMemory& memory);
  void clearNote() {
    note_.reset();
    noteModelId_.reset();
  }

  ModelStartSources sources_;
  // The last model whose server became healthy here, and its name and quant.
  std::optional<std::string> lastHealthyModelId_;
  std::string lastHealthyLabel_;
  // The model the next starts run instead of the choice: the one that ran
  // before a model that could not start. A start by the user ends it.
  std::optional<std::string> heldModelId_;
  std::optional<std::string> note_;
  std::optional<std::string> noteModelId_;  // the model that could not start
  // The launch start runs now: it skips a model that could not start last
  // time (a start the user asks for tries it).
  bool launchStart_ = false;
};

}  // namespace fennowl::app
