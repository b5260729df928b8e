/*
 * Runs the classifier client against shell scripts that take the program's place in a temporary
 * app bundle, so each test decides what the program prints, how it exits and how long it lives.
 * The client finds the program through a set of locations, feeds it the prompt on standard input
 * and turns its output and exit status into a verdict; failures become a verdict too, with an
 * error text. The same path is driven blocking, through the Qt loop and through the router, with
 * kills and cancels on the way. The last test uses the real program and checks only the form of
 * its answer.
 */
#include "chat/classifier.h"

#include <sys/stat.h>

#include <QObject>
#include <gtest/gtest.h>
#include <thread>

#include "chat/router.h"
#include "chat_test_support.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

// A temporary app bundle whose fennowl-classify is a shell script.
struct FakeBundle {
  // Must stay above root, whose initializer is built from it.
  test::TempDir dir;
  fs::path root = dir / "Fennowl.app";
  // Makes the folder but no program, so a bundle on which script() was not called is one whose
  // binary is missing.
  FakeBundle() { fs::create_directories(root / "Contents" / "MacOS"); }

  // Only the bundle is given; the developer locations stay empty, so no binary or model file can
  // be picked up from elsewhere.
  ClassifierLocations where() const { return {root, {}, {}, {}}; }
  fs::path program() const { return root / "Contents" / "MacOS" / "fennowl-classify"; }
  // Overwrites the previous script, so one bundle can serve many cases. The mode is set on each
  // call; without the execute bit the program is found but cannot be started, which is another
  // failure than a missing one.
  void script(const std::string& body, bool executable = true) const {
    test::write_file(program(), "#!/bin/sh\n" + body + "\n");
    ::chmod(program().c_str(), executable ? 0755 : 0644);
  }
};

// Each call gets its own process object, because a kill stays recorded in it and would end the
// next run at once.
Verdict classify(const ClassifierLocations& where, const std::string& prompt) {
  ClassifierProcess process;
  return classifyBlocking(where, prompt, process);
}

// A readable label wins over the exit status, and a missing or non-numeric confidence becomes 0.
// Otherwise the failure text is the exit code, then trimmed standard output, a space and trimmed
// standard error. With both empty this leaves two blanks after the colon.
TEST(ClassifierClient, VerdictsAndFailureTexts) {
  FakeBundle b;
  struct Case {
    const char* name;
    std::string script;
    Verdict expected;
  };
  // The whole output has to be one JSON object: a log line before it spoils the verdict and is
  // quoted in the error. Output that is not UTF-8 is quoted as empty text, and death by a signal
  // shows the signal's number, so kill -9 reads as exit 9.
  const std::vector<Case> cases = {
      {"label without confidence", R"(cat >/dev/null; echo '{"label": "S_local"}')", {"S_local", 0, std::nullopt}},
      {"label then exit 1", R"(cat >/dev/null; printf '{"label":"XL_cloud","confidence":0.8}'; exit 1)",
       {"XL_cloud", 0.8, std::nullopt}},
      {"integer confidence", R"(cat >/dev/null; echo ' {"label":"XL_cloud","confidence":1} ')",
       {"XL_cloud", 1.0, std::nullopt}},
      {"confidence of another type", R"(cat >/dev/null; echo '{"label":"S_cloud","confidence":"high"}')",
       {"S_cloud", 0, std::nullopt}},
      {"nothing, exit 2", "cat >/dev/null; exit 2",
       Verdict::failure("classifier produced no verdict (exit 2):  ")},
      {"log line before the object",
       R"(cat >/dev/null; echo loading model; echo '{"label":"S_local"}'; echo '  model gone  ' >&2; exit 3)",
       Verdict::failure("classifier produced no verdict (exit 3): loading model\n{\"label\":\"S_local\"} model gone")},
      {"label not a string", R"(echo '{"label": 3}')",
       Verdict::failure("classifier produced no verdict (exit 0): {\"label\": 3} ")},
      {"not utf-8 output", R"(printf '\377\376'; echo ' err ' >&2; exit 1)",
       Verdict::failure("classifier produced no verdict (exit 1):  err")},
      {"killed by a signal", "kill -9 $$", Verdict::failure("classifier produced no verdict (exit 9):  ")},
  };
  for (const auto& c : cases) {
    b.script(c.script);
    EXPECT_EQ(classify(b.where(), "prompt"), c.expected) << c.name;
  }
}

// A binary that is not found and one that will not start give different texts, but both fall back
// to XL_local with confidence 0.
TEST(ClassifierClient, MissingOrUnstartableProgram) {
  FakeBundle b;
  EXPECT_EQ(classify(b.where(), "x"), Verdict::failure("classifier binary not found; routed to large"));
  EXPECT_EQ(classify(ClassifierLocations{}, "x"), Verdict::failure("classifier binary not found; routed to large"));
  // The file now exists with mode 0644, so the lookup succeeds and the launch itself is what
  // fails.
  b.script("echo never", /*executable=*/false);
  const Verdict v = classify(b.where(), "x");
  EXPECT_EQ(v.label, "XL_local");
  EXPECT_EQ(v.confidence, 0);
  ASSERT_TRUE(v.error);
  // Only the start of the text is compared, since the rest is the reason for the failed launch;
  // rfind with position 0 matches at the beginning or not at all.
  EXPECT_EQ(v.error->rfind("classifier failed to launch: ", 0), 0u) << *v.error;
}

TEST(ClassifierClient, PromptGoesWholeOnStandardInput) {
  FakeBundle b;
  // The byte count comes back inside the label, so the answer itself proves how much arrived. tr
  // removes the padding that some versions of wc print.
  b.script(R"(n=$(wc -c | tr -d ' '); echo "{\"label\":\"S_$n\"}")");
  EXPECT_EQ(classify(b.where(), "").label, "S_0");
  // 3 * 1024 * 1024 + 7 is 3145735 bytes. The client has to go on writing while the script drains
  // the pipe, and must close it at the end, or wc would never finish.
  const std::string big(3 * 1024 * 1024 + 7, 'p');  // far more than a pipe holds
  EXPECT_EQ(classify(b.where(), big).label, "S_" + std::to_string(big.size()));
  // This script saves its input beside itself, so that the bytes can be compared exactly: the
  // accented letter, the line break and the trailing blanks must all survive.
  b.script(R"(cat > "$(dirname "$0")/seen"; echo '{"label":"S_local"}')");
  const std::string text = "Fix the \u00e9 bug\n  with trailing blanks  ";
  classify(b.where(), text);
  EXPECT_EQ(test::read_file(b.program().parent_path() / "seen"), text);
}

TEST(ClassifierClient, LocationsAndVariables) {
  test::TempDir dir;
  const fs::path bundle = dir / "Fennowl.app";
  const fs::path res = bundle / "Contents" / "Resources";
  fs::create_directories(res / "models");
  fs::create_directories(res / "embedding_cache");
  const fs::path devHead = dir / "checkout" / "models" / "classifier_head.onnx";
  const fs::path devCache = dir / "checkout" / "embedding_cache";
  fs::create_directories(devHead.parent_path());
  // The model entry is made only in the developer's cache. The bundle's embedding_cache exists as
  // well but is empty, and so must be passed over until the entry is added further down.
  fs::create_directories(devCache / std::string(kEmbeddingModelEntry));
  test::write_file(devHead, "head");
  test::write_file(dir / "build" / "fennowl-classify", "");
  ClassifierLocations where{bundle, dir / "build" / "fennowl-classify", devHead, devCache};

  // Nothing in the bundle: the developer's files.
  EXPECT_EQ(resolveClassifierBinary(where), dir / "build" / "fennowl-classify");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(classifierEnvOverrides(where),
            (Vars{{"FENNOWL_CLASSIFIER_HEAD", devHead.string()}, {"FENNOWL_EMBEDDING_CACHE_DIR", devCache.string()}}));

  // The bundle's come first; its embedding folder counts only with the model entry.
  test::write_file(res / "models" / "classifier_head.onnx", "head");
  test::write_file(bundle / "Contents" / "MacOS" / "fennowl-classify", "");
  EXPECT_EQ(resolveClassifierBinary(where), bundle / "Contents" / "MacOS" / "fennowl-classify");
  // Head and cache are looked up separately: here the head already comes from the bundle while the
  // cache is still the developer's.
  EXPECT_EQ(classifierEnvOverrides(where),
            (Vars{{"FENNOWL_CLASSIFIER_HEAD", (res / "models" / "classifier_head.onnx").string()},
                  {"FENNOWL_EMBEDDING_CACHE_DIR", devCache.string()}}));
  fs::create_directories(res / "embedding_cache" / std::string(kEmbeddingModelEntry));
  // Index 1 is the cache folder, as the head comes first when both are found.
  EXPECT_EQ(classifierEnvOverrides(where)[1].second, (res / "embedding_cache").string());

  // Neither found: the variables are not set at all (an inherited value stays).
  EXPECT_EQ(classifierEnvOverrides(ClassifierLocations{dir / "none.app", {}, dir / "no-head", dir / "no-cache"}),
            Vars{});
  // A root counts only if it holds all the listed entries, and the root itself is returned, not
  // the entry. The checkout has models and embedding_cache but no "nope", so the second call finds
  // nothing.
  EXPECT_EQ(firstExisting({dir / "missing", dir / "checkout"}, {"models", "embedding_cache"}), dir / "checkout");
  EXPECT_EQ(firstExisting({dir / "checkout"}, {"models", "nope"}), std::nullopt);
}

TEST(ClassifierClient, ProgramGetsTheVariablesItNeeds) {
  FakeBundle b;
  const fs::path res = b.root / "Contents" / "Resources";
  fs::create_directories(res / "models");
  test::write_file(res / "models" / "classifier_head.onnx", "head");
  // The shell's ${NAME-unset} prints "unset" only for a variable that does not exist, not for an
  // empty one. The test therefore needs an environment of its own without
  // FENNOWL_EMBEDDING_CACHE_DIR, as an inherited value would be passed on.
  b.script(R"(cat >/dev/null; echo "{\"label\":\"S_${FENNOWL_CLASSIFIER_HEAD}|${FENNOWL_EMBEDDING_CACHE_DIR-unset}\"}")");
  EXPECT_EQ(classify(b.where(), "x").label, "S_" + (res / "models" / "classifier_head.onnx").string() + "|unset");
}

TEST(ClassifierClient, KillEndsTheProgramAndItsGroup) {
  FakeBundle b;
  // A background child keeps standard output open: only a kill of the whole
  // group ends the run.
  b.script("sleep 60 & wait");
  // Shared between the two threads: the runner blocks in classifyBlocking while this thread calls
  // kill().
  ClassifierProcess process;
  std::optional<Verdict> v;
  std::thread runner([&] { v = classifyBlocking(b.where(), "x", process); });
  QTest::qWait(100);  // usually started by now; a kill before the start works too
  process.kill();
  // Written by the runner, v may be read only after this join. Had the kill missed the background
  // sleep, the join would last a minute.
  runner.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->label, "XL_local");
  EXPECT_TRUE(process.killed());

  // Killed before it runs: it ends at once.
  ClassifierProcess early;
  // The kill is remembered, so a run that starts afterwards does not wait for the script's sleep
  // and still returns the fallback label.
  early.kill();
  EXPECT_EQ(classifyBlocking(b.where(), "x", early).label, "XL_local");
}

TEST(ClassifierClient, AsyncCallDeliversOnTheLoopOrNotAtAllWhenCancelled) {
  FakeBundle b;
  b.script(R"(cat >/dev/null; echo '{"label":"S_cloud","confidence":0.5}')");
  QObject receiver;
  std::optional<Verdict> got;
  // The returned handle is dropped here and the verdict still arrives, so letting go of it does
  // not cancel the call.
  classifyAsync(b.where(), "x", &receiver, [&](Verdict v) { got = std::move(v); });
  ASSERT_TRUE(testing::waitUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, (Verdict{"S_cloud", 0.5, std::nullopt}));

  // Cancelling kills the program: it is gone long before its minute.
  const fs::path pidFile = b.dir / "pid";
  // exec replaces the shell by sleep under the same process id, so the number in the file is that
  // of the process which has to die.
  b.script("echo $$ > " + pidFile.string() + "; exec sleep 60");
  bool called = false;
  auto call = classifyAsync(b.where(), "x", &receiver, [&](Verdict) { called = true; });
  // The redirection creates the file before echo fills it, hence the check for a size above 0 as
  // well.
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const std::string proc = "/proc/" + test::read_file(pidFile).substr(0, test::read_file(pidFile).find('\n'));
  EXPECT_TRUE(fs::exists(proc));
  call->cancel();
  // An entry in /proc stays until the parent has collected the dead child, so its disappearance
  // shows that the program was both killed and waited for.
  EXPECT_TRUE(testing::waitUntil([&] { return !fs::exists(proc); }));
  // Gives the loop time to deliver a callback that was wrongly left in its queue.
  QTest::qWait(50);
  EXPECT_FALSE(called);
}

TEST(ClassifierClient, SmartRoutingRunsTheProgram) {
  FakeBundle b;
  b.script(R"(cat >/dev/null; echo '{"label":"S_local","confidence":0.6}')");
  RouterContext ctx;
  ctx.classifier = b.where();
  ctx.cloudBaseURL = "https://cloud.test/compatible-mode";
  QObject receiver;
  std::optional<RoutingDecision> got;
  // The prompt holds no sensitive keyword, so smart mode asks the classifier. Its S label keeps
  // the turn local with thinking off, and as the context names no servers the port is the base
  // port 8787.
  ChatRouter::route("Write a parser for the config format", RoutingMode::smart, ctx, &receiver,
                    [&](RoutingDecision d) { got = std::move(d); });
  ASSERT_TRUE(testing::waitUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->label, "S_local");
  EXPECT_DOUBLE_EQ(got->confidence, 0.6);
  EXPECT_TRUE(got->disableThinking);
  EXPECT_EQ(got->port, 8787);

  // Stopping the turn while the program runs: killed, no decision.
  const fs::path pidFile = b.dir / "pid";
  b.script("echo $$ > " + pidFile.string() + "; exec sleep 60");
  bool called = false;
  auto call = ChatRouter::route("Write a parser for the config format", RoutingMode::smart, ctx, &receiver,
                                [&](RoutingDecision) { called = true; });
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const std::string text = test::read_file(pidFile);
  const std::string proc = "/proc/" + text.substr(0, text.find('\n'));
  // The cancel has to pass through the router to the running program; if it only dropped the
  // callback, the process would outlive the wait below.
  call->cancel();
  EXPECT_TRUE(testing::waitUntil([&] { return !fs::exists(proc); }));
  QTest::qWait(50);
  EXPECT_FALSE(called);
}

TEST(ClassifierClient, RealProgramWithTheTinyModel) {
  test::TempDir dir;
  const fs::path bundle = dir / "Fennowl.app";
  const fs::path fixtures = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_directories(bundle / "Contents" / "Resources" / "models");
  // Links give the built program and the fixtures the layout of a real bundle, so the normal
  // lookup finds them.
  fs::create_symlink(FENNOWL_CLASSIFY_PATH, bundle / "Contents" / "MacOS" / "fennowl-classify");
  fs::create_symlink(fixtures / "heads" / "classifier_head.onnx",
                     bundle / "Contents" / "Resources" / "models" / "classifier_head.onnx");
  fs::create_directory_symlink(fixtures, bundle / "Contents" / "Resources" / "embedding_cache");
  const Verdict v = classify(ClassifierLocations{bundle, {}, {}, {}}, "Refactor the storage engine to use an LSM tree");
  EXPECT_EQ(v.error, std::nullopt);
  // Which label the tiny model picks is left open. XL_local is also the label of a failure, so the
  // checks on the error and on a confidence above 0 are what prove a real verdict.
  EXPECT_TRUE(v.label == "S_local" || v.label == "S_cloud" || v.label == "XL_local" || v.label == "XL_cloud")
      << v.label;
  EXPECT_GT(v.confidence, 0.0);
  EXPECT_LE(v.confidence, 1.0);
}

}  // namespace
}  // namespace fennowl::app
