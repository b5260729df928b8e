// The second-generation route classifier over the tiny test encoder and the
// test heads (tests/fixtures/embeddings/heads, written by gen_tiny_model.py
// --heads with their expected scores), and the fennowl-classify program.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "proxy/classifier_v2.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace classifier_tests {

namespace fs = std::filesystem;

const fs::path kEncoderCache = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
const fs::path kHeads = kEncoderCache / "heads";

struct Expected {
  std::string text;
  std::vector<float> logits;
  std::vector<double> softmax;
};

std::vector<Expected> expected_scores() {
  std::ifstream in(kHeads / "expected.json");
  EXPECT_TRUE(in);
  std::vector<Expected> out;
  for (const auto& e : nlohmann::json::parse(in)) {
    out.push_back({e["text"].get<std::string>(), e["logits"].get<std::vector<float>>(),
                   e["softmax"].get<std::vector<double>>()});
  }
  return out;
}

// The labels of `scores` by falling score, equal scores in label order.
std::vector<std::string> ranked(const std::vector<float>& scores) {
  std::vector<std::size_t> idx{0, 1, 2, 3};
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<std::string> out;
  for (auto i : idx) out.emplace_back(kClassifierLabels[i]);
  return out;
}

// The environment overlay of one test, forgotten at its end.
class ClassifierEnv {
 public:
  ClassifierEnv() {
    env::clear_overlay_for_testing();
    env::set_overlay("FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string());
  }
  ~ClassifierEnv() { env::clear_overlay_for_testing(); }
  ClassifierEnv(const ClassifierEnv&) = delete;
  ClassifierEnv& operator=(const ClassifierEnv&) = delete;
  void head(const fs::path& p) { env::set_overlay("FENNOWL_CLASSIFIER_HEAD", p.string()); }
};

TEST(ProxyClassifierV2Test, ScoresMatchTheReferenceAndPickTheRoute) {
  ClassifierEnv e;
  e.head(kHeads / "classifier_head.onnx");
  auto built = ClassifierV2::create(kHeads / "classifier_head.onnx");
  ASSERT_TRUE(built.ok()) << built.error().chain();
  V2RouteClassifier route;
  std::map<TargetClass, int> seen;
  for (const auto& x : expected_scores()) {
    SCOPED_TRACE(x.text);
    auto scores = (*built)->classify_all(x.text);
    ASSERT_TRUE(scores.ok()) << scores.error().chain();
    ASSERT_EQ(scores->size(), 4u);
    const auto want = ranked(x.logits);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*scores)[i].label, want[i]);
      const auto label_index = static_cast<std::size_t>(
          std::find(kClassifierLabels.begin(), kClassifierLabels.end(), (*scores)[i].label) - kClassifierLabels.begin());
      EXPECT_NEAR((*scores)[i].score, x.logits[label_index], 1e-4);
    }
    auto target = route.classify_target(x.text);
    ASSERT_TRUE(target.ok()) << target.error().chain();
    EXPECT_EQ(*target, target_of_label(want[0]));
    ++seen[*target];
  }
  // The fixture's texts go both ways.
  EXPECT_GT(seen[TargetClass::local], 0);
  EXPECT_GT(seen[TargetClass::remote], 0);
}

// Equal scores keep the label order, a NaN neither moves ahead nor lets a
// later score pass it, and values past the fourth are ignored.
TEST(ProxyClassifierV2Test, StableOrderOfEqualScoresAndNaN) {
  ClassifierEnv e;
  auto built = ClassifierV2::create(kHeads / "classifier_head_ties.onnx");
  ASSERT_TRUE(built.ok()) << built.error().chain();
  auto scores = (*built)->classify_all("fix the bug");
  ASSERT_TRUE(scores.ok()) << scores.error().chain();
  ASSERT_EQ(scores->size(), 4u);
  EXPECT_EQ((*scores)[0].label, "XL_local");
  EXPECT_EQ((*scores)[1].label, "S_cloud");
  EXPECT_EQ((*scores)[2].label, "S_local");
  EXPECT_EQ((*scores)[3].label, "XL_cloud");
  EXPECT_TRUE(std::isnan((*scores)[3].score));
  EXPECT_EQ(target_of_label("XL_local"), TargetClass::local);
  EXPECT_EQ(target_of_label("S_cloud"), TargetClass::remote);
}

// Each load or run failure's message; a classifier whose head gives no
// values fails every classification and stays usable (no lock left held).
TEST(ProxyClassifierV2Test, HeadFailures) {
  test::TempDir dir;
  test::write_file(dir / "garbage.onnx", "not a model");
  fs::create_directories(dir / "folder.onnx");
  ClassifierEnv e;
  struct Case {
    fs::path head;
    std::string build_error;  // empty: builds
    std::string run_error;
  };
  const std::vector<Case> cases = {
      {dir / "garbage.onnx", "Failed to load ONNX head from " + (dir / "garbage.onnx").string(), ""},
      {dir / "folder.onnx", "Failed to load ONNX head from " + (dir / "folder.onnx").string(), ""},
      {kHeads / "classifier_head_int.onnx", "", "Failed to extract output tensor"},
      {kHeads / "classifier_head_empty.onnx", "", "The classification head returned no scores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.string());
    auto built = ClassifierV2::create(c.head);
    if (!c.build_error.empty()) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.build_error);
      EXPECT_FALSE(built.error().causes().empty());
    } else {
      ASSERT_TRUE(built.ok()) << built.error().chain();
      auto r = (*built)->classify_all("hello");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.run_error);
    }
    e.head(c.head);
    V2RouteClassifier route;
    for (int i = 0; i < 2; ++i) {
      auto r = route.classify_target("hello");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.build_error.empty() ? c.run_error : c.build_error);
    }
  }
}

// A failed build is retried in full by the next classification.
TEST(ProxyClassifierV2Test, RetriesAfterAFailedBuild) {
  test::TempDir dir;
  ClassifierEnv e;
  const fs::path head = dir / "classifier_head.onnx";
  e.head(head);
  V2RouteClassifier route;
  auto r = route.classify_target("fix the bug in the login handler");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "FENNOWL_CLASSIFIER_HEAD set to " + head.string() + " but file does not exist");
  test::write_file(head, "broken");
  r = route.classify_target("fix the bug in the login handler");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to load ONNX head from " + head.string());
  fs::copy_file(kHeads / "classifier_head.onnx", head, fs::copy_options::overwrite_existing);
  r = route.classify_target("fix the bug in the login handler");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, target_of_label(ranked(expected_scores()[0].logits)[0]));
}

// The working folder as a test's: restored at its end.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

// FENNOWL_CLASSIFIER_HEAD wins even when it names nothing; then the working
// folder's models/, then ~/Library/Application Support/Fennowl/models/ (on
// every platform; the configuration folder is not searched).
TEST(ProxyClassifierV2Test, HeadSearchOrder) {
  test::TempDir dir;
  ClassifierEnv e;
  const fs::path work = dir / "work";
  const fs::path config = dir / "config";
  fs::create_directories(work / "models");
  fs::create_directories(config / "Fennowl" / "models");
  test::write_file(config / "Fennowl" / "models" / "classifier_head.onnx", "h");
  env::set_overlay("XDG_CONFIG_HOME", config.string());
  env::set_overlay("HOME", (dir / "home").string());
  const fs::path support_head =
      dir / "home" / "Library" / "Application Support" / "Fennowl" / "models" / "classifier_head.onnx";
  InFolder in(work);
  ASSERT_FALSE(find_head_path().ok());
  fs::create_directories(support_head.parent_path());
  test::write_file(support_head, "h");

  auto found = find_head_path();
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_EQ(*found, support_head);

  test::write_file(work / "models" / "classifier_head.onnx", "h");
  found = find_head_path();
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_EQ(*found, fs::path("models") / "classifier_head.onnx");

  const fs::path missing = dir / "missing.onnx";
  e.head(missing);
  found = find_head_path();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "FENNOWL_CLASSIFIER_HEAD set to " + missing.string() + " but file does not exist");

  // A folder at the named path counts as there.
  e.head(work / "models");
  found = find_head_path();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, work / "models");
}

TEST(ProxyClassifierV2Test, BestLabelConfidence) {
  auto scores = [](std::vector<float> v) {
    std::vector<LabelScore> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back({kClassifierLabels[i], v[i]});
    return out;
  };
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> scores;  // best first
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{0.7F, 0.2F, 0.1F, 0.0F}, 0.7},                           // a distribution as it is
      {{0.5F, 0.5F}, 0.5},                                       // fewer than four
      {{2.0F, 1.0F, 0.0F, -1.0F}, std::exp(2.0) / (std::exp(2.0) + std::exp(1.0) + 1.0 + std::exp(-1.0))},
      {{0.6F, 0.3F, 0.3F, 0.0F}, std::exp(0.6) / (std::exp(0.6) + 2 * std::exp(0.3) + 1.0)},  // sum 1.2
      {{0.9F, 0.3F, -0.2F, 0.0F}, std::exp(0.9) / (std::exp(0.9) + std::exp(0.3) + std::exp(-0.2) + 1.0)},
      {{2.0F, 2.0F, nan}, 0.5},                                  // a NaN takes no share
      {{1000.0F, 0.0F}, 1.0},                                    // no overflow
      {{nan, 1.0F}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = best_label_confidence(scores(c.scores));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_NEAR(*got, *c.want, 1e-6);
    }
  }
}

// --- the fennowl-classify program ---------------------------------------------

struct ClassifyRun {
  int status = -1;  // exit status, or -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// What the program gets as its standard input.
enum class Stdin { text, folder, closed };
// Where its standard output goes (broken_pipe: a pipe whose reader has gone).
enum class Stdout { file, closed, full, broken_pipe };

// Runs fennowl-classify with exactly `vars` (and the sanitizer's variables)
// as its environment and `input` on its standard input (or a folder, or none
// at all), in `dir`.
ClassifyRun run_classify(const std::map<std::string, std::string>& vars, const std::string& input, const fs::path& dir,
                         Stdin stdin_kind = Stdin::text, Stdout out_kind = Stdout::file) {
  static int counter = 0;
  const std::string n = std::to_string(counter++);
  const std::string in_path = (dir / ("in." + n)).string();
  const std::string out_path = (dir / ("out." + n)).string();
  const std::string err_path = (dir / ("err." + n)).string();
  test::write_file(in_path, input);
  const test::ExecArgs exec(FENNOWL_CLASSIFY_PATH, {}, vars);
  const std::string cwd = dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = stdin_kind == Stdin::folder ? ::open(cwd.c_str(), O_RDONLY | O_DIRECTORY)
                                               : ::open(in_path.c_str(), O_RDONLY);
    int o = out_kind == Stdout::full ? ::open("/dev/full", O_WRONLY)
                                     : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_kind == Stdout::broken_pipe) {
      int ends[2];
      if (::pipe(ends) != 0) _exit(126);
      ::close(ends[0]);
      o = ends[1];
      // As a shell starts it: SIGPIPE not ignored.
      ::signal(SIGPIPE, SIG_DFL);
    }
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(i, 0);
    if (stdin_kind == Stdin::closed) ::close(0);
    ::dup2(o, 1);
    if (out_kind == Stdout::closed) ::close(1);
    ::dup2(e, 2);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ClassifyRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = test::read_file(out_path);
  r.err = test::read_file(err_path);
  return r;
}

TEST(ClassifyProgramTest, PromptInVerdictOut) {
  test::TempDir dir;
  const std::map<std::string, std::string> vars = {
      {"FENNOWL_CLASSIFIER_HEAD", (kHeads / "classifier_head.onnx").string()},
      {"FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string()}};
  const std::map<std::string, std::string> softmax_vars = {
      {"FENNOWL_CLASSIFIER_HEAD", (kHeads / "classifier_head_softmax.onnx").string()},
      {"FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string()}};
  const auto all = expected_scores();
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    const auto& x = all[k];
    SCOPED_TRACE(x.text);
    const std::string label = ranked(x.logits)[0];
    const auto best = static_cast<std::size_t>(
        std::find(kClassifierLabels.begin(), kClassifierLabels.end(), label) - kClassifierLabels.begin());
    // Raw scores get their softmax; a head that already gives a
    // distribution is taken as it is (the same confidence, not the softmax
    // of the softmax).
    for (const auto* v : {&vars, &softmax_vars}) {
      const ClassifyRun r = run_classify(*v, x.text, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ASSERT_FALSE(r.out.empty());
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
      const auto j = nlohmann::json::parse(r.out);
      EXPECT_EQ(j.size(), 2u);
      EXPECT_EQ(j.at("label"), label);
      const double confidence = j.at("confidence");
      EXPECT_NEAR(confidence, x.softmax[best], 1e-4);
    }
  }
}

TEST(ClassifyProgramTest, FailuresWriteOneLineAndExitOne) {
  test::TempDir dir;
  test::write_file(dir / "garbage.onnx", "x");
  const std::string head = (kHeads / "classifier_head.onnx").string();
  const std::string cache = kEncoderCache.string();
  const std::string missing = (dir / "missing.onnx").string();
  struct Case {
    std::map<std::string, std::string> vars;
    std::string input;
    std::string message;  // the start of the line after "fennowl-classify: "
    Stdin stdin_kind = Stdin::text;
  };
  const std::vector<Case> cases = {
      {{{"FENNOWL_CLASSIFIER_HEAD", missing}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "hello",
       "FENNOWL_CLASSIFIER_HEAD set to " + missing + " but file does not exist"},
      // Unset: the search, which finds nothing in a bare folder.
      {{{"HOME", dir.path().string()}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "hello",
       "Classification head ONNX file not found. Searched: 1. $FENNOWL_CLASSIFIER_HEAD (not set) 2. "
       "./models/classifier_head.onnx 3. <app bundle>/Contents/Resources/models/classifier_head.onnx 4. "
       "~/Library/Application Support/Fennowl/models/classifier_head.onnx"},
      {{{"FENNOWL_CLASSIFIER_HEAD", head}},
       "hello",
       "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/)."},
      {{{"FENNOWL_CLASSIFIER_HEAD", head}, {"FENNOWL_EMBEDDING_CACHE_DIR", dir.path().string()}},
       "hello",
       "AllMiniLM-L6-V2 model not found in the app bundle (Contents/Resources/embedding_cache/)."},
      {{{"FENNOWL_CLASSIFIER_HEAD", (dir / "garbage.onnx").string()}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "hello",
       "Failed to load ONNX head from " + (dir / "garbage.onnx").string() + ": "},
      {{{"FENNOWL_CLASSIFIER_HEAD", (kHeads / "classifier_head_empty.onnx").string()},
        {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "hello",
       "The classification head returned no scores"},
      {{{"FENNOWL_CLASSIFIER_HEAD", head}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       std::string("caf\xe9 \xff"),
       "The prompt on standard input is not valid UTF-8"},
      {{{"FENNOWL_CLASSIFIER_HEAD", head}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       std::string(16 * 1024 * 1024 + 1, 'a'),
       "The prompt on standard input is longer than 16777216 bytes"},
      // Standard input that cannot be read at all.
      {{{"FENNOWL_CLASSIFIER_HEAD", head}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "",
       "Failed to read the prompt from standard input: Is a directory",
       Stdin::folder},
      {{{"FENNOWL_CLASSIFIER_HEAD", head}, {"FENNOWL_EMBEDDING_CACHE_DIR", cache}},
       "",
       "Failed to read the prompt from standard input: Bad file descriptor",
       Stdin::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ClassifyRun r = run_classify(c.vars, c.input, dir.path(), c.stdin_kind);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "fennowl-classify: " + c.message;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A verdict that does not reach standard output is a failure, not a
// success whose answer went into whatever file took descriptor 1.
TEST(ClassifyProgramTest, VerdictThatCannotBeWrittenFails) {
  test::TempDir dir;
  const std::map<std::string, std::string> vars = {
      {"HOME", dir.path().string()},
      {"FENNOWL_CLASSIFIER_HEAD", (kHeads / "classifier_head.onnx").string()},
      {"FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string()}};
  const std::vector<std::pair<Stdout, std::string>> cases = {
      {Stdout::closed, "Bad file descriptor"},
      {Stdout::full, "No space left on device"},
      {Stdout::broken_pipe, "Broken pipe"},
  };
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(reason);
    const ClassifyRun r = run_classify(vars, "hello", dir.path(), Stdin::text, kind);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennowl-classify: Failed to write the verdict to standard output: " + reason + "\n");
  }
  // Nothing but the test's own files in the working folder and HOME.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("in.", 0) == 0 || name.rfind("out.", 0) == 0 || name.rfind("err.", 0) == 0) << name;
  }
}

// Without FENNOWL_CLASSIFIER_HEAD the head is found where the not-found
// message says, ~/Library/Application Support/Fennowl/models/, and not in the
// configuration folder.
TEST(ClassifyProgramTest, HeadInTheAppSupportFolder) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path config = dir / "config";
  fs::create_directories(config / "Fennowl" / "models");
  test::write_file(config / "Fennowl" / "models" / "classifier_head.onnx", "not a model");
  const fs::path models = home / "Library" / "Application Support" / "Fennowl" / "models";
  fs::create_directories(models);
  fs::copy_file(kHeads / "classifier_head.onnx", models / "classifier_head.onnx");
  const ClassifyRun r = run_classify({{"HOME", home.string()},
                                      {"XDG_CONFIG_HOME", config.string()},
                                      {"FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string()}},
                                     expected_scores()[0].text, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).at("label"), ranked(expected_scores()[0].logits)[0]);
}

}  // namespace classifier_tests
}  // namespace fennowl::proxy
