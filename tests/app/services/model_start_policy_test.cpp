// What the model server starts, without any server: the choice between the
// user's file and the manifest's models, the model held to after one that
// could not load, the launch that skips a model that failed last time, and
// what a model the user removed leaves behind.
#include "services/model_start_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/model_selection.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

// A small world: a manifest with two models whose files may be on disk,
// the user's file and choice, and the memory kept across launches.
class Policy : public ::testing::Test {
 protected:
  test::TempDir dir;
  ModelManifest manifest;
  std::map<std::string, std::string> filesOnDisk;  // manifest model id -> path
  std::optional<std::string> selected;             // the selection's model id
  std::optional<std::string> userFile;             // the file the user offers
  bool userChosen = false;                         // ... and whether it is the choice
  ModelStartMemory memory;

  Policy() {
    for (const char* id : {"small", "big"}) {
      ModelDefinition m;
      m.id = id;
      m.name = std::string(id) == "small" ? "Small" : "Big";
      m.quant = "Q4";
      m.filename = std::string(id) + ".gguf";
      manifest.models.push_back(m);
    }
  }

  fs::path file(const std::string& name, const std::string& content = "GGUF....") {
    const fs::path p = dir / name;
    test::write_file(p, content);
    return p;
  }

  ModelStartPolicy make() {
    ModelStartSources s;
    s.loadManifest = [this] { return std::optional(manifest); };
    s.selectModel = [this](const ModelManifest& m) -> std::optional<ModelDefinition> {
      if (!selected || m.model(*selected) == nullptr) return std::nullopt;
      return *m.model(*selected);
    };
    s.findModelFile = [this](const ModelDefinition& m) -> std::optional<std::string> {
      const auto it = filesOnDisk.find(m.id);
      if (it == filesOnDisk.end()) return std::nullopt;
      return it->second;
    };
    s.userModel = [this]() -> std::optional<std::pair<ModelDefinition, std::string>> {
      if (!userChosen || !userFile) return std::nullopt;
      return std::pair(userModelDefinition(*userFile), *userFile);
    };
    s.userModelFile = [this] { return userFile; };
    s.recallStarts = [this] { return memory; };
    s.rememberStarts = [this](const ModelStartMemory& m) { memory = m; };
    return ModelStartPolicy(std::move(s));
  }

  static std::string chosenId(const std::variant<ModelToStart, StartRefusal>& c) {
    if (const auto* m = std::get_if<ModelToStart>(&c)) return m->model.id;
    return "refused: " + std::get<StartRefusal>(c).message;
  }

  static const ServerState broken() {
    return ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited with code 1");
  }
};

TEST_F(Policy, TheUsersChosenFileRunsBeforeTheSelectionAndEachRefusalSaysWhy) {
  filesOnDisk["small"] = file("small.gguf").string();
  selected = "small";
  auto policy = make();
  policy.beginStart(false);
  EXPECT_EQ(chosenId(policy.choose()), "small");

  userFile = file("mine.gguf").string();
  EXPECT_EQ(chosenId(policy.choose()), "small") << "offered, not chosen";
  userChosen = true;
  EXPECT_EQ(chosenId(policy.choose()), userModelId(*userFile));
  EXPECT_EQ(policy.nextModelId(), userModelId(*userFile));

  // Refusals, each naming the model it is about where there is one.
  userFile = file("page.gguf", "<html>").string();
  const auto notGguf = std::get<StartRefusal>(policy.choose());
  EXPECT_EQ(notGguf.message, *userFile + " is not a GGUF model file: it does not begin with the GGUF signature.");
  EXPECT_EQ(notGguf.modelId, userModelId(*userFile));
  userChosen = false;
  selected = "big";
  const auto noFile = std::get<StartRefusal>(policy.choose());
  EXPECT_EQ(noFile.message, "Model file not found: big.gguf");
  EXPECT_EQ(noFile.modelId, "big");
  selected.reset();
  EXPECT_EQ(chosenId(policy.choose()), "refused: No model fits this machine's RAM");
}

// A model that cannot load gives way to the model that ran before, which is
// held to (a file of the user's that the choice replaced included) until
// the user's next start; one that never had a model before it has no way
// back.
TEST_F(Policy, AModelThatCannotLoadGivesWayToTheOneThatRanBeforeUntilTheNextStart) {
  const std::string good = file("tiny.gguf").string();
  const std::string cut = file("tiny-trunc.gguf").string();
  userFile = good;
  userChosen = true;
  auto policy = make();
  policy.beginStart(false);
  EXPECT_EQ(chosenId(policy.choose()), userModelId(good));
  EXPECT_FALSE(policy.couldNotLoad(userModelId(good), "tiny.gguf", good, broken()))
      << "nothing ran before it";
  policy.ran(userModelId(good), "tiny.gguf");
  EXPECT_EQ(memory.lastRanModelId, userModelId(good));
  EXPECT_FALSE(memory.failures.contains(userModelId(good))) << "its failure went when it ran";

  // The user chooses the cut file in its place.
  userFile = cut;
  policy.beginStart(false);
  EXPECT_EQ(chosenId(policy.choose()), userModelId(cut));
  EXPECT_EQ(policy.couldNotLoad(userModelId(cut), "tiny-trunc.gguf", cut, broken()), userModelId(good));
  EXPECT_EQ(policy.note(),
            "tiny-trunc.gguf could not start: The model file is corrupted or incomplete. tiny.gguf runs instead.\n"
            "llama-server exited with code 1");
  EXPECT_EQ(policy.failure(userModelId(cut)), broken().message);
  // Every start the supervisor makes on its own (a restart) runs the good
  // file, though it is no longer the file offered.
  EXPECT_EQ(chosenId(policy.choose()), userModelId(good));
  EXPECT_EQ(chosenId(policy.choose()), userModelId(good));
  EXPECT_EQ(policy.nextModelId(), userModelId(good));

  // The user's own start tries their choice again.
  policy.beginStart(false);
  EXPECT_FALSE(policy.note());
  EXPECT_EQ(chosenId(policy.choose()), userModelId(cut));
}

// At launch a model that failed last time, its file unchanged, is not tried:
// the model that ran last runs (told by the note) or the failure is told;
// once the file changed, it is tried again; the user's own start tries it.
TEST_F(Policy, TheLaunchSkipsAModelThatFailedLastTimeWhileItsFileIsUnchanged) {
  filesOnDisk["small"] = file("small.gguf").string();
  filesOnDisk["big"] = file("big.gguf").string();
  selected = "big";
  memory.failures["big"] = {broken().message, static_cast<std::int64_t>(fs::file_size(filesOnDisk["big"])),
                            std::nullopt};
  {
    auto policy = make();
    policy.beginStart(true);
    const auto refusal = std::get<StartRefusal>(policy.choose());
    EXPECT_EQ(refusal.message,
              "Big Q4 could not start last time: The model file is corrupted or incomplete.\n"
              "llama-server exited with code 1");
    EXPECT_EQ(refusal.modelId, "big");
    policy.beginStart(false);
    EXPECT_EQ(chosenId(policy.choose()), "big") << "the user's start tries it";
  }
  memory.lastRanModelId = "small";
  {
    auto policy = make();
    policy.beginStart(true);
    EXPECT_EQ(chosenId(policy.choose()), "small");
    EXPECT_EQ(policy.note(),
              "Big Q4 could not start last time: The model file is corrupted or incomplete. Small Q4 runs instead.\n"
              "llama-server exited with code 1");
    EXPECT_EQ(chosenId(policy.choose()), "small") << "held to";
  }
  // The model that ran last failed since as well: no way out.
  memory.failures["small"] = memory.failures["big"];
  memory.failures["small"].fileSize = static_cast<std::int64_t>(fs::file_size(filesOnDisk["small"]));
  {
    auto policy = make();
    policy.beginStart(true);
    EXPECT_TRUE(std::holds_alternative<StartRefusal>(policy.choose()));
  }
  // A new file: tried.
  test::write_file(filesOnDisk["big"], "GGUF a longer file");
  {
    auto policy = make();
    policy.beginStart(true);
    EXPECT_EQ(chosenId(policy.choose()), "big");
  }
}

// A model the user removed is neither held to nor gone back to, keeps
// nothing remembered, and takes the note about it along; the note about
// another model stays.
TEST_F(Policy, AForgottenModelLeavesNothingBehind) {
  const std::string good = file("tiny.gguf").string();
  const std::string cut = file("tiny-trunc.gguf").string();
  userFile = good;
  userChosen = true;
  auto policy = make();
  policy.beginStart(false);
  (void)policy.choose();
  policy.ran(userModelId(good), "tiny.gguf");
  userFile = cut;
  policy.beginStart(false);
  (void)policy.choose();
  ASSERT_TRUE(policy.couldNotLoad(userModelId(cut), "tiny-trunc.gguf", cut, broken()));

  EXPECT_FALSE(policy.forget("small")) << "the note is not about it";
  EXPECT_TRUE(policy.note());
  EXPECT_TRUE(policy.forget(userModelId(cut)));
  EXPECT_FALSE(policy.note());
  EXPECT_FALSE(policy.failure(userModelId(cut)));
  EXPECT_FALSE(memory.failures.contains(userModelId(cut)));
  EXPECT_EQ(policy.heldModelId(), userModelId(good)) << "the model that runs stays";

  // The good file removed as well: it is not run, not even as the one that
  // ran last.
  EXPECT_FALSE(policy.forget(userModelId(good)));
  EXPECT_FALSE(policy.heldModelId());
  EXPECT_EQ(memory.lastRanModelId, std::nullopt);
  userFile.reset();
  selected.reset();
  EXPECT_EQ(chosenId(policy.choose()), "refused: No model fits this machine's RAM");
}

}  // namespace
}  // namespace fennowl::app
