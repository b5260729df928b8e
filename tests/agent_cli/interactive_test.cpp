// The interactive fennowl-agent in a pseudo-terminal: keys typed as a user
// types them, the screen bytes read back. Attached mode runs against the
// in-process fake chat server, local mode against the fake llama-server.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::free_port;

// A program running on the slave side of a pseudo-terminal.
class PtySession {
 public:
  PtySession(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& cwd) {
    const test::ExecArgs exec_args(program.string(), args, env);
    const std::string dir = cwd.string();
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(126);
      ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until `text` appears after the mark (see `mark`) or the time runs
  // out. The terminal turns "\n" into "\r\n" outside raw mode; the search
  // sees every "\r\n" as "\n".
  bool expect(const std::string& text, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen().find(text, mark_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
    mark_ = screen().find(text, mark_) + text.size();
    return true;
  }
  // Forgets what was seen so far for `expect`.
  void mark() { mark_ = screen().size(); }

  // The output with "\r\n" read as "\n".
  std::string screen() const {
    std::string s;
    s.reserve(out_.size());
    for (std::size_t i = 0; i < out_.size(); ++i)
      if (!(out_[i] == '\r' && i + 1 < out_.size() && out_[i + 1] == '\n')) s += out_[i];
    return s;
  }

  // Types each byte as a key press, once the program reads keys in raw mode
  // (on Linux the master side reports the terminal's settings).
  void type(std::string_view keys) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (termios t{}; ::tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) != 0;) {
      if (std::chrono::steady_clock::now() > deadline) break;
      read_some(5ms);
    }
    for (char c : keys) {
      ASSERT_EQ(::write(fd_, &c, 1), 1);
      std::this_thread::sleep_for(2ms);
    }
  }
  // Pastes `text` as a terminal with bracketed paste on sends it: in one
  // write, between the paste marks.
  void paste(std::string_view text) {
    type("");
    const std::string bytes = "\x1b[200~" + std::string(text) + "\x1b[201~";
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else read_some(5ms);
    }
    ASSERT_EQ(done, bytes.size());
  }
  // Types a line and Enter, then waits for the prompt to come back after the
  // line's output ("CV (" opens every prompt).
  void line(std::string_view text) {
    mark();
    type(text);
    type("\r");
  }

  // The exit status (128 + signal), or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
      read_some(10ms);
      const pid_t w = ::waitpid(pid_, &st, WNOHANG);
      if (w == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    exited_ = true;
    while (read_some(50ms)) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string out_;
  std::size_t mark_ = 0;
};

// The program sits in an app bundle so that it finds the manifest written
// into the bundle's Resources folder.
class Interactive : public ::testing::Test {
 protected:
  Interactive() {
    fs::create_directories(home_);
    fs::create_directories(project_ / ".fennowl/skills");
    fs::create_directories(tmp_ / "elsewhere");
    const fs::path macos = tmp_ / "Fennowl.app/Contents/MacOS";
    fs::create_directories(macos);
    bundled_ = macos / "fennowl-agent";
    std::error_code ec;
    fs::create_hard_link(FENNOWL_AGENT_PATH, bundled_, ec);
    if (ec) fs::copy_file(FENNOWL_AGENT_PATH, bundled_);
    write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json",
               R"({"version":1,"default_model":"test","models":[{"id":"test","name":"Test Model",)"
               R"("filename":"test-model.gguf","quant":"Q4_K_M","size_bytes":1610612736,"sha256":"x",)"
               R"("url":"https://example.invalid/m","min_ram_gb":0,"ctx_size":4096,"n_gpu_layers":99,)"
               R"("app_support_subdir":"Fennowl/models","tier":"small"}]})");
    fs::create_directories(home_ / "Library/Application Support/Fennowl/models");
    write_file(home_ / "Library/Application Support/Fennowl/models/test-model.gguf", "GGUF");
    write_file(project_ / ".fennowl/skills/review.md",
               "---\nname: review\ndescription: Review the code\n---\nLook for bugs carefully.\n");
    env_ = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"NO_COLOR", "1"}};
    chat_.set_models(200, R"({"object":"list","data":[{"id":"test-model.gguf"}]})");
  }

  std::unique_ptr<PtySession> attached(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"proj", "--api-url", chat_.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PtySession>(bundled_, args, env_, tmp_.path());
  }

  void answer_with(const std::string& text) { chat_.push_sse({sse::content(text), sse::finish("stop"), sse::done()}); }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path project_ = tmp_ / "proj";
  fs::path bundled_;
  std::map<std::string, std::string> env_;
  fakes::FakeChatServer chat_;
};

TEST_F(Interactive, AttachedSessionAnswersAndServesCommands) {
  auto s = attached();
  ASSERT_TRUE(s->expect("Working in proj. Ask me to read, write, or edit code.\n")) << s->output();
  ASSERT_TRUE(s->expect("\nCV (Test Model) > ")) << s->output();

  answer_with("Hello from the chat server.");
  s->line("hello there");
  ASSERT_TRUE(s->expect("\n  You: hello there\n")) << s->output();
  ASSERT_TRUE(s->expect("Hello from the chat server.")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  const auto requests = chat_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body_json()["messages"].back()["content"], "hello there");

  s->line("/help me");
  ASSERT_TRUE(s->expect("Commands:\n  /help            Show this help\n")) << s->output();
  ASSERT_TRUE(s->expect("  Ctrl-C           Quit\n\nSkills:\n  /review  Review the code\n")) << s->output();

  s->line("/model");
  ASSERT_TRUE(s->expect(fmt::format("Available models:\n  /model S  Test Model  {} (current)", chat_.base_url())))
      << s->output();
  s->line("/model small");
  ASSERT_TRUE(s->expect("Already using Test Model")) << s->output();
  s->line("/model L");
  ASSERT_TRUE(s->expect("Unknown model alias 'L'. Available: S")) << s->output();

  s->line("/cd");
  ASSERT_TRUE(s->expect(project_.string())) << s->output();
  s->line("/cd " + (tmp_ / "elsewhere").string());
  ASSERT_TRUE(s->expect("elsewhere")) << s->output();
  s->line("/cd");
  ASSERT_TRUE(s->expect((tmp_ / "elsewhere").string())) << s->output();

  s->line("/dump");
  ASSERT_TRUE(s->expect("\"content\": \"hello there\"")) << s->output();

  s->line("/clear");
  ASSERT_TRUE(s->expect("Conversation cleared.\n")) << s->output();

  s->line("/Help");
  ASSERT_TRUE(s->expect("Unknown command /Help. Type /help to see available commands.\n")) << s->output();
  s->line("/");
  ASSERT_TRUE(s->expect("Unknown command /. Type /help to see available commands.\n")) << s->output();

  answer_with("Reviewed.");
  s->line("/review src/lib");
  ASSERT_TRUE(s->expect("\n  Skill: /review\n")) << s->output();
  ASSERT_TRUE(s->expect("Reviewed.")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  const auto after = chat_.chat_requests();
  ASSERT_EQ(after.size(), 2u);
  const auto messages = after[1].body_json()["messages"];
  // The conversation was cleared before the skill ran.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"],
            "Execute the following skill with arguments: src/lib\n\nLook for bugs carefully.\n");

  s->mark();
  s->type("\x03");
  EXPECT_EQ(s->wait_exit(), 0) << s->output();
}

// A project skill that is a link out of the project (planted by a script,
// or shipped in a cloned repository) to the user's credentials is not
// offered, the user is told why, and nothing of the file reaches the model.
// /dump writes only in the project or the program's own folder, for its
// owner alone.
TEST_F(Interactive, SkillLinkOutOfTheProjectIsNotOfferedAndDumpStaysInside) {
  write_file(home_ / ".aws/credentials", "[default]\naws_secret_access_key = LEAKED-KEY-1234\n");
  write_file(tmp_ / "elsewhere/notes.md", "---\nname: notes\n---\nLEAKED-NOTES-5678\n");
  fs::create_symlink(home_ / ".aws/credentials", project_ / ".fennowl/skills/fix.md");
  fs::create_symlink(tmp_ / "elsewhere/notes.md", project_ / ".fennowl/skills/notes.md");
  auto s = attached();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  for (const char* name : {"fix.md", "notes.md"})
    EXPECT_THAT(s->output(), ::testing::HasSubstr(fmt::format(
                                 "Warning: skill file {} is not offered: ", (project_ / ".fennowl/skills" / name).string())));
  EXPECT_THAT(s->output(), ::testing::HasSubstr("leads outside"));

  answer_with("Fine.");
  s->line("/fix");
  ASSERT_TRUE(s->expect("Unknown command /fix. Type /help to see available commands.\n")) << s->output();
  s->line("/notes");
  ASSERT_TRUE(s->expect("Unknown command /notes. Type /help to see available commands.\n")) << s->output();
  s->line("hello");
  ASSERT_TRUE(s->expect("Fine.")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  for (const auto& request : chat_.chat_requests()) {
    EXPECT_THAT(request.body, ::testing::Not(::testing::HasSubstr("LEAKED")));
    EXPECT_THAT(request.body, ::testing::Not(::testing::HasSubstr("/fix")));
  }

  s->line("/dump " + (tmp_ / "elsewhere/dump.json").string());
  ASSERT_TRUE(s->expect("Not dumped: ")) << s->output();
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/dump.json"));
  fs::create_symlink(tmp_ / "elsewhere", project_ / "out");
  s->line("/dump out/dump.json");
  ASSERT_TRUE(s->expect("Not dumped: ")) << s->output();
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/dump.json"));
  s->line("/dump dump.json");
  ASSERT_TRUE(s->expect("Conversation dumped to ")) << s->output();
  struct stat st {};
  ASSERT_EQ(::stat((project_ / "dump.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directories(home_ / ".fennowl");
  s->line("/dump ~/.fennowl/dump.json");
  ASSERT_TRUE(s->expect("Conversation dumped to ")) << s->output();

  s->mark();
  s->type("\x03");
  EXPECT_EQ(s->wait_exit(), 0) << s->output();
}

TEST_F(Interactive, AttachedToAUsersOwnModelModelListSaysWhatRunsAndWhy) {
  // The desktop app's server runs a file the manifest does not know. Of the
  // manifest's models, those the app's Setup offers on this computer are
  // named: not one it never shows, nor one too big for this memory.
  write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json",
             R"({"version":1,"default_model":"qwen3.5-4b-mtp-iq4xs","models":[)"
             R"({"id":"qwen3.5-4b-mtp-iq4xs","name":"Test Model","filename":"test-model.gguf","quant":"Q4_K_M",)"
             R"("size_bytes":1,"sha256":"x","url":"https://example.invalid/m","min_ram_gb":0,"ctx_size":4096,)"
             R"("n_gpu_layers":99,"app_support_subdir":"Fennowl/models","tier":"small"},)"
             R"({"id":"qwen3.5-0.8b-q8","name":"Hidden Model","filename":"hidden.gguf","quant":"Q8_0",)"
             R"("size_bytes":1,"sha256":"x","url":"https://example.invalid/h","min_ram_gb":0,"ctx_size":4096,)"
             R"("n_gpu_layers":99,"app_support_subdir":"Fennowl/models","tier":"tiny"},)"
             R"({"id":"qwen3.6-35b-a3b-mtp-q4","name":"Huge Model","filename":"huge.gguf","quant":"Q4_K_M",)"
             R"("size_bytes":1,"sha256":"x","url":"https://example.invalid/x","min_ram_gb":1000000,"ctx_size":4096,)"
             R"("n_gpu_layers":99,"app_support_subdir":"Fennowl/models","tier":"large"}]})");
  chat_.set_models(200, R"({"object":"list","data":[{"id":"my-own-coder.gguf","object":"model"}]})");
  auto s = attached();
  ASSERT_TRUE(s->expect("CV (")) << s->output();
  s->line("/model");
  ASSERT_TRUE(s->expect(fmt::format("Available models:\n  my-own-coder.gguf  {} (current, no alias)\nNo model can be "
                                    "chosen with /model: the running model is not one of the model manifest's models",
                                    chat_.base_url())))
      << s->output();
  ASSERT_TRUE(s->expect("Not running, so not choosable (a model server on ports")) << s->output();
  ASSERT_TRUE(s->expect("\n  S  Test Model")) << s->output();
  EXPECT_EQ(s->output().find("Hidden Model"), std::string::npos) << s->output();
  EXPECT_EQ(s->output().find("Huge Model"), std::string::npos) << s->output();
  s->line("/model S");
  ASSERT_TRUE(s->expect("Test Model (S) is not running: a model server on ports")) << s->output();
}

TEST_F(Interactive, EditingKeysAndCtrlD) {
  auto s = attached();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  answer_with("ok");
  // "ac", Left, "b", Right, Ctrl-D (changes nothing), "x", Backspace
  // removes the x again, then "d" typed: "abcd".
  s->line("ac\x1b[Db\x1b[C\x04x\x7f" "d");
  ASSERT_TRUE(s->expect("\n  You: abcd\n")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();

  // Only spaces: nothing is sent and the prompt comes back.
  s->line("   ");
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  EXPECT_EQ(chat_.chat_requests().size(), 1u);
  s->type("\x03");
  EXPECT_EQ(s->wait_exit(), 0) << s->output();
}

// Started straight under a pseudo-terminal, as the desktop app's terminal
// window starts it, the agent leads its own session: no shell could continue
// it, so Ctrl-Z says it does nothing, the line stays and the session goes on.
TEST_F(Interactive, CtrlZWithoutAJobControlShellSaysItDoesNothing) {
  auto s = attached();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  answer_with("ok");
  s->type("ab\x1a");
  ASSERT_TRUE(s->expect("Ctrl-Z does nothing here: Fennowl was not started by a shell with job control, so it cannot "
                        "be suspended and resumed.\n"))
      << s->output();
  EXPECT_EQ(s->output().find("SIGTSTP"), std::string::npos) << s->output();
  s->line("c");
  ASSERT_TRUE(s->expect("\n  You: abc\n")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  s->type("\x03");
  EXPECT_EQ(s->wait_exit(), 0) << s->output();
}

// The count of `what` in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A turn over the model server's context: one the estimate shows too large
// for the context the server reports is refused before it is sent, with the
// numbers; one the server refuses (HTTP 400 naming its context) is told in
// one sentence. Each is said once, and the session goes on without it.
TEST_F(Interactive, ATurnOverTheServersContextIsToldOnceAndTheSessionGoesOn) {
  // The server runs with less context than the manifest's 4096 tokens.
  fakes::ScriptedResponse props;
  props.pieces = {R"({"default_generation_settings":{"n_ctx":2500}})"};
  chat_.set_fixed("GET /props", props);
  auto s = attached();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();

  // About 3,000 tokens by the estimate: a pasted block, as one prompt.
  std::string big;
  while (big.size() < 12000) big += "a line of pasted text\n";
  s->mark();
  s->paste(big);
  s->type("\r");
  ASSERT_TRUE(s->expect("tokens) meets or exceeds the context window (2500 tokens)")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  EXPECT_TRUE(chat_.chat_requests().empty());

  chat_.push_status(400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
                         R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":2600,"n_ctx":2500}})");
  s->line("second");
  ASSERT_TRUE(s->expect("LLM error: The model server refused the request (HTTP 400 Bad Request): the request exceeds "
                        "the available context size, try increasing it. The conversation does not fit"))
      << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();

  answer_with("fine");
  s->line("third");
  ASSERT_TRUE(s->expect("fine")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  const auto requests = chat_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Neither refused turn is sent again.
  const auto messages = requests[1].body_json()["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["content"], "third");

  // Over the context with an earlier turn: that turn is left out and the
  // request sent again.
  chat_.push_status(400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
                         R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":2600,"n_ctx":2500}})");
  answer_with("fine again");
  s->line("fourth");
  ASSERT_TRUE(s->expect("its oldest turns are left out of what is sent.")) << s->output();
  ASSERT_TRUE(s->expect("fine again")) << s->output();
  ASSERT_TRUE(s->expect("CV (Test Model) > ")) << s->output();
  const auto retried = chat_.chat_requests().back().body_json()["messages"];
  ASSERT_EQ(retried.size(), 2u) << retried.dump();
  EXPECT_EQ(retried[1]["content"], "fourth");

  // Each refusal was said once, in words, not again as "Error: ...".
  const std::string screen = s->screen();
  EXPECT_EQ(occurrences(screen, "meets or exceeds the context window"), 1u) << screen;
  EXPECT_EQ(occurrences(screen, "exceeds the available context size"), 1u) << screen;
  EXPECT_EQ(screen.find("Error: "), std::string::npos) << screen;
  s->type("\x03");
  EXPECT_EQ(s->wait_exit(), 0) << s->output();
}

TEST_F(Interactive, PromptColourFollowsNoColor) {
  {
    env_.erase("NO_COLOR");
    auto s = attached();
    ASSERT_TRUE(s->expect("\x1b[1m\x1b[34mCV (Test Model) >\x1b[0m ")) << s->output();
    s->type("\x03");
    EXPECT_EQ(s->wait_exit(), 0);
  }
  {
    env_["NO_COLOR"] = "";
    auto s = attached();
    ASSERT_TRUE(s->expect("\nCV (Test Model) > ")) << s->output();
    EXPECT_THAT(s->output(), Not(HasSubstr("\x1b[34m")));
    s->type("\x03");
    EXPECT_EQ(s->wait_exit(), 0);
  }
}

TEST_F(Interactive, LocalSessionStartsAndStopsItsServer) {
  const std::uint16_t port = free_port();
  PtySession s(bundled_, {"proj", "--llama-server", FAKE_LLAMA_SERVER_PATH, "--port", std::to_string(port)}, env_,
               tmp_.path());
  ASSERT_TRUE(s.expect("Starting llama-server...")) << s.output();
  ASSERT_TRUE(s.expect("\u2713 Health check: ok")) << s.output();
  ASSERT_TRUE(s.expect("Working in proj. Ask me to read, write, or edit code.")) << s.output();
  ASSERT_TRUE(s.expect("CV (Test Model) > ")) << s.output();

  s.line("hi");
  ASSERT_TRUE(s.expect("Hello from the fake server.")) << s.output();
  ASSERT_TRUE(s.expect("CV (Test Model) > ")) << s.output();

  s.line("/model");
  ASSERT_TRUE(s.expect(fmt::format("  /model S  Test Model  http://127.0.0.1:{} (current)", port))) << s.output();

  s.type("\x03");
  EXPECT_EQ(s.wait_exit(), 0) << s.output();
  std::string log;
  for (const auto& e : fs::directory_iterator(home_ / "Library/Logs/Fennowl"))
    if (e.path().filename().string().starts_with("llama-server")) log = read_file(e.path());
  EXPECT_THAT(log, HasSubstr("received SIGTERM"));
}

}  // namespace
}  // namespace fennowl
