// fennowl-proxy's command line and its validated configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "provider.h"

namespace fennowl::proxy {

// An IP address and port: "127.0.0.1:8800" or "[::1]:9000". Host names are
// not addresses.
struct SocketAddress {
  std::string ip;  // the address in its usual text form, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;  // "127.0.0.1:8800", "[::1]:9000"
  bool is_loopback() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

enum class ClassifierMode { Disabled, V2 };

// "Disabled" or "V2".
std::string_view debug_name(ClassifierMode mode);

// "disabled" or "v2" after lower-casing ASCII letters; nothing is trimmed.
Result<ClassifierMode> parse_classifier_mode(std::string_view text);

// The command line (options absent from it come from their environment
// variables).
struct Cli {
  SocketAddress bind{"127.0.0.1", 8800, false};
  std::optional<std::string> local_url;
  std::optional<std::string> local_model;
  std::optional<std::string> remote_url;
  std::optional<std::string> remote_model;
  std::optional<std::string> remote_provider;
  std::uint64_t health_timeout_ms = 1500;
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t stream_idle_timeout_ms = 30000;
  std::uint64_t health_cache_ttl_ms = 2000;
  std::string classifier_mode = "v2";
  std::uint64_t request_head_timeout_ms = 30000;
  std::uint64_t request_body_timeout_ms = 60000;
};

// What parsing the command line gave: the options, or the exit status after
// the parser printed help, the version or its error.
struct CliExit {
  int status = 0;
};
using CliOutcome = std::variant<Cli, CliExit>;

// Parses `args` (without the program name). Help (-h, --help) and version
// (-V, --version) go to `out` with status 0; an unknown option, a missing
// value or a value that cannot be read goes to `err` with a usage hint and
// status 2. Reads the option's environment variable (the process
// environment) for every option absent from `args`.
CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct BackendConfig {
  std::string url;
  std::string model;
};

struct RemoteBackendConfig {
  std::string url;
  std::string model;
  provider::Provider provider = provider::Provider::Local;
};

// The validated configuration; at least one backend is present.
struct ProxyConfig {
  SocketAddress bind;
  std::optional<BackendConfig> local;
  std::optional<RemoteBackendConfig> remote;
  ClassifierMode classifier_mode = ClassifierMode::V2;
  std::chrono::milliseconds health_timeout{1500};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stream_idle_timeout{30000};
  std::chrono::milliseconds health_cache_ttl{2000};
  // A client's whole request head (from its first byte) and whole body must
  // arrive within these; a slower one is answered 408.
  std::chrono::milliseconds request_head_timeout{30000};
  std::chrono::milliseconds request_body_timeout{60000};

  static Result<ProxyConfig> from_parts(SocketAddress bind, std::optional<std::string> local_url,
                                        std::optional<std::string> local_model,
                                        std::optional<std::string> remote_url,
                                        std::optional<std::string> remote_model,
                                        std::optional<provider::Provider> remote_provider,
                                        ClassifierMode classifier_mode, std::uint64_t health_timeout_ms,
                                        std::uint64_t connect_timeout_ms, std::uint64_t stream_idle_timeout_ms,
                                        std::uint64_t health_cache_ttl_ms);
};

// A millisecond count as a duration; counts beyond the duration's range
// saturate (they mean "no limit" for practical purposes).
std::chrono::milliseconds millis(std::uint64_t count);

// Steps 3 to 5 of the start-up: the provider, the classifier mode and the
// configuration, failing in that order.
Result<ProxyConfig> config_from_cli(Cli cli);

}  // namespace fennowl::proxy
