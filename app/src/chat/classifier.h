// The client of the classifier program, fennowl-classify: where the program
// and its two model files are found, how one run goes (the prompt on
// standard input, one JSON verdict on standard output), and how every
// failure becomes a verdict that keeps the prompt local. No Qt here; the
// router runs it off the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennowl::app {

struct Verdict {
  std::string label = "XL_local";
  double confidence = 0;
  std::optional<std::string> error;  // why no verdict could be obtained
  bool operator==(const Verdict&) const = default;

  static Verdict failure(std::string why) { return {"XL_local", 0, std::move(why)}; }
};

// Where the program and its models are looked for: the app bundle first,
// then a developer build and checkout.
struct ClassifierLocations {
  std::optional<std::filesystem::path> bundleRoot;  // …/Fennowl.app
  std::filesystem::path devProgram;                  // the build tree's fennowl-classify
  std::filesystem::path devHead;                     // a checkout's models/classifier_head.onnx
  std::filesystem::path devEmbeddingCache;           // a checkout's embedding_cache folder

  // The running program's bundle, and this build's tree and checkout.
  static ClassifierLocations defaults();
};

inline constexpr std::string_view kEmbeddingModelEntry = "models--Qdrant--all-MiniLM-L6-v2-onnx";

// The first candidate that exists (file or folder) and holds every name of
// `requiring`.
std::optional<std::filesystem::path> firstExisting(const std::vector<std::filesystem::path>& candidates,
                                                   const std::vector<std::string>& requiring = {});
std::optional<std::filesystem::path> resolveClassifierBinary(const ClassifierLocations& where);
// FENNOWL_CLASSIFIER_HEAD and FENNOWL_EMBEDDING_CACHE_DIR, each only when
// found.
std::vector<std::pair<std::string, std::string>> classifierEnvOverrides(const ClassifierLocations& where);

// The verdict of a finished run: its exit code (or signal number), standard
// output and standard error.
Verdict verdictFromOutput(int exitStatus, std::string_view out, std::string_view err);

// One run of the program, blocking the calling thread until it exits. The
// program inherits this process's environment with `overrides` laid over
// it, reads `prompt` and end of input, and runs in a process group of its
// own; kill() (from any thread) ends the group.
class ClassifierProcess {
 public:
  ClassifierProcess();
  ~ClassifierProcess();
  ClassifierProcess(const ClassifierProcess&) = delete;
  ClassifierProcess& operator=(const ClassifierProcess&) = delete;

  Verdict run(const std::filesystem::path& program, const std::vector<std::pair<std::string, std::string>>& overrides,
              const std::string& prompt);
  void kill();
  bool killed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Resolves the program and runs it: "classifier binary not found; routed to
// large" when there is none.
Verdict classifyBlocking(const ClassifierLocations& where, const std::string& prompt, ClassifierProcess& process);

}  // namespace fennowl::app
