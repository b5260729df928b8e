// fennowl-proxy: the local routing proxy. Reads its options (each also an
// environment variable), checks them into one configuration, then serves on
// the bind address until SIGINT or SIGTERM stops it.
//
// Exit status: 0 after --help or --version and after a stop by SIGINT or
// SIGTERM, 2 for an option the parser refuses, 1 for every other start-up
// failure ("Error: ..." on standard error, with "Caused by:" and the causes
// of a wrapped error).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/process.h"
#include "base/runtime.h"
#include "embeddings.h"
#include "proxy/config.h"
#include "proxy/log.h"
#include "proxy/mod.h"

namespace {

int report(const fennowl::Error& e) {
  const std::string text = e.report() + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fennowl;
  // The proxy holds the API keys (its environment, the app's .env file):
  // nothing else of the user may read its environment or memory.
  (void)process::keep_memory_private();
  // The environment copy is taken before any thread starts.
  (void)env::snapshot();
  // The route classifier may open ONNX Runtime; its telemetry is switched
  // off here, while the process has one thread (after the copy, so that
  // the variable is not passed on as the user's).
  embeddings::switch_off_runtime_telemetry();
  // A client or a log reader that goes away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Every stream holds two sockets (client and upstream): the usual soft
  // limit of open files would cap the proxy at a few hundred streams.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  proxy::plog::init_from_environment();

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = proxy::parse_cli(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<proxy::CliExit>(&parsed)) {
    std::cout.flush();
    return exit->status;
  }
  auto config = proxy::config_from_cli(std::get<proxy::Cli>(std::move(parsed)));
  if (!config) return report(config.error());

  std::unique_ptr<rt::Runtime> runtime;
  try {
    // One worker: it accepts; the connections are served on the event
    // loops of the application.
    runtime = std::make_unique<rt::Runtime>(1);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  Status served = runtime->block_on(proxy::run(std::move(*config)));
  if (served) {
    // Stopped by a signal, with everything it started ended: the program
    // ends as any other (a sanitized build checks for leaks here).
    runtime.reset();
    return 0;
  }
  const int status = report(std::move(served).error());
  std::fflush(stdout);
  std::_Exit(status);  // workers may still hold connections; nothing is left to tidy
}
