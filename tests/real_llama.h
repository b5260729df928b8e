// The real llama-server and its two tiny test models, for the tests that
// meet the model server the products are built around instead of a fake.
//
// Where they are: the variables LLAMA_SERVER_BIN, LLAMA_TEST_MODEL and
// LLAMA_TEST_MODEL_NOSTOP when set, else llama-server, tiny.gguf and
// tiny-nostop.gguf in ../shared/llama beside the checkout. Where they are
// absent (a fresh clone, or a variable naming a file that does not exist)
// the tests skip with one line saying why; they never fail for it.
//
// Such tests live in suites whose names begin with "RealLlama": ctest gives
// them the label real_llama (ctest -L real_llama runs only them, -LE
// real_llama leaves them out) and counts the server's processors.
// real_llama_files() (and so LlamaServer) throws in a test of another suite.
//
// Plain POSIX and GoogleTest: usable from every test program, the Qt ones
// included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl::test {

struct RealLlamaFiles {
  std::filesystem::path server;        // the llama-server program
  std::filesystem::path model;         // a model whose answers end by themselves
  std::filesystem::path model_nostop;  // one that stops only at its token limit
};

// Why the real llama-server cannot be used here (one line), or empty when it
// can. `nostop`: the model that never stops is needed too.
std::string real_llama_missing(bool nostop = false);
// The files; only when real_llama_missing() is empty.
const RealLlamaFiles& real_llama_files();

// Threads the server gets in every test (LLAMA_ARG_THREADS for a server that
// a program under test starts itself): tests run in parallel.
inline constexpr int kRealLlamaThreads = 2;
// How long a start may take on a busy machine (an idle one needs well under
// a second).
inline constexpr std::chrono::seconds kRealLlamaStartLimit{120};

// A fixture whose tests skip, saying why, where the real server is absent.
class RealLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = real_llama_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  const RealLlamaFiles& llama() const { return real_llama_files(); }
};

// One real llama-server child on 127.0.0.1, killed and reaped when the
// object goes away.
class LlamaServer {
 public:
  struct Options {
    std::optional<std::filesystem::path> model_file;  // default: the model that stops
    unsigned ctx_size = 512;
    std::vector<std::string> extra_args;
    // A given port (taken or not); none: a free one, tried again on another
    // port when it was taken meanwhile.
    std::optional<std::uint16_t> fixed_port;
    // Wait until /health answers 200 before returning.
    bool wait = true;

    Options& model(std::filesystem::path p) { return model_file = std::move(p), *this; }
    Options& ctx(unsigned n) { return ctx_size = n, *this; }
    Options& args(std::vector<std::string> a) { return extra_args = std::move(a), *this; }
    Options& port(std::uint16_t p) { return fixed_port = p, *this; }
    Options& dont_wait() { return wait = false, *this; }
  };

  // Starts the server. ok() says whether it runs (and, when waited for, is
  // healthy); failure() says why not.
  explicit LlamaServer(Options options);
  LlamaServer();
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& model() const { return model_; }
  // The server's log (its --log-file).
  std::string log() const;

  // Waits until GET /health answers 200 (true) or the server has ended or the
  // limit passed (false).
  bool wait_healthy(std::chrono::seconds limit = kRealLlamaStartLimit);
  // Whether the process has ended (reaping it when it has).
  bool exited();
  // Sends `signal` and waits for the end (a SIGKILL after `limit`).
  void stop(int signal = SIGKILL, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  bool spawn(const Options& options, std::uint16_t port);

  TempDir dir_;
  std::filesystem::path model_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string failure_;
};

// GET http://127.0.0.1:<port><path> with a plain socket: the status (0 when
// nothing answered within `limit`) and the body.
struct PlainResponse {
  int status = 0;
  std::string body;
};
PlainResponse plain_get(std::uint16_t port, const std::string& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
// POST of a JSON body, likewise (a whole answer: the request asks for no
// stream).
PlainResponse plain_post_json(std::uint16_t port, const std::string& path, const std::string& json,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));

// Whether anything accepts connections on 127.0.0.1:<port>.
bool port_accepts(std::uint16_t port);

}  // namespace fennowl::test
