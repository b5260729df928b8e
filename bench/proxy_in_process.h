// The proxy application in the benchmark's own process, on its own runtime,
// with a local backend only and the classifier off; its info events go to
// /dev/null.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "net/http_server.h"
#include "proxy/log.h"
#include "proxy/mod.h"

namespace fennowl::bench {

struct InProcessProxy {
  // As in the program: the connections on event loops of their own (four
  // here, to leave cores to the clients and the fake server), the runtime
  // for accepting and the blocking pool.
  rt::Runtime runtime{1, 2};
  rt::EventLoops loops{4};
  std::shared_ptr<proxy::AppState> state;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;

  // Starts the proxy in front of `upstream_url`; false (with the report on
  // standard error) when it cannot.
  bool start(const std::string& upstream_url) {
    std::FILE* devnull = std::fopen("/dev/null", "w");
    proxy::plog::init(proxy::plog::Filter(proxy::plog::Level::info), devnull, false);
    proxy::ProxyConfig config;
    config.bind = *proxy::SocketAddress::parse("127.0.0.1:0");
    config.local = proxy::BackendConfig{upstream_url, "local-model"};
    config.classifier_mode = proxy::ClassifierMode::Disabled;
    auto built = proxy::build_state(config);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().report().c_str());
      return false;
    }
    state = *built;
    server = proxy::build_app(state, runtime.executor(), loops.executors());
    auto listening = server->listen("127.0.0.1", 0);
    if (!listening) {
      std::fprintf(stderr, "%s\n", listening.error().report().c_str());
      return false;
    }
    port = *listening;
    return true;
  }
};

}  // namespace fennowl::bench
