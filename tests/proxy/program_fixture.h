// A fixture for tests of the built fennowl-proxy: the program started on a
// free loopback port with its own HOME and environment, requests sent over
// HTTP, its log read back.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "net/http_client.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    env_["HOME"] = home_.string();
  }

  // Starts the proxy with `args` (after --bind) and waits until it listens;
  // a port taken meanwhile by another program is replaced by another one.
  ProxyProcess& start(const std::vector<std::string>& args) {
    proc_ = start_listening(FENNOWL_PROXY_PATH, args, env_, tmp_.path(), port_);
    EXPECT_TRUE(proc_->wait_listening()) << proc_->out() << proc_->err();
    return *proc_;
  }
  // A local server only, the classifier off.
  ProxyProcess& start_local(const fakes::FakeChatServer& local, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--local-url", local.base_url(), "--local-model", "local-model",
                                  "--classifier-mode", "disabled"};
    args.insert(args.end(), more.begin(), more.end());
    return start(args);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  http::Response fetch(std::string method, std::string_view path, std::string body = {}, http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.url = url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(30);
    auto r = rt_.block_on(http::fetch(std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? std::move(*r) : http::Response{};
  }
  http::Response post(std::string_view path, std::string body, http::Headers headers = {}) {
    return fetch("POST", path, std::move(body), std::move(headers));
  }

  // The proxy still runs and answers.
  bool answers_health() {
    if (proc_->exited()) return false;
    return fetch("GET", "/health").status == 200;
  }

  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : test::lines_of(proc_->out()))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  // Every value of the header `name` (lower case) a fake received.
  static std::vector<std::string> values(const fakes::RecordedRequest& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) out.push_back(v);
    }
    return out;
  }
  // The POST requests a fake received.
  static std::vector<fakes::RecordedRequest> posts(const fakes::FakeChatServer& server) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.method == "POST") out.push_back(std::move(r));
    return out;
  }

  rt::Runtime rt_{2, 2};
  test::TempDir tmp_;
  std::filesystem::path home_ = tmp_ / "home";
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> proc_;
};

// `depth` arrays nested inside each other around `inner`: "[[...inner...]]".
inline std::string nested(std::size_t depth, std::string_view inner = "1") {
  std::string out(depth, '[');
  out += inner;
  out.append(depth, ']');
  return out;
}

}  // namespace fennowl::proxy::testing
