/*
 * Takes the command line and environment to a checked configuration in two stages. parse_cli reads
 * the options as text, lets the validators reject unreadable addresses and counts, and only then
 * converts them into a Cli. config_from_cli settles the provider and the classifier mode, and
 * ProxyConfig::from_parts checks that each backend is complete and that at least one exists. The
 * small parsers at the top serve both the validators and the conversion, so a text that passed its
 * check also converts.
 */
#include "proxy/config.h"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>

namespace fennowl::proxy {

namespace {

// Accepts exactly four decimal parts and returns the text unchanged, since no other spelling of
// the same address gets through.
std::optional<std::string> parse_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    // Stops after three digits, which keeps the value small; a fourth digit is then refused
    // because it is not the expected dot or the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    ++parts;
    if (parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> parse_ipv6(std::string_view text) {
  // 45 characters is the longest text form, one less than INET6_ADDRSTRLEN, which counts the
  // terminating null.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  // Writing the bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
  // Equality and is_loopback compare text and depend on this.
  if (!::inet_ntop(AF_INET6, bytes.data(), buf.data(), buf.size())) return std::nullopt;
  return std::string(buf.data());
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits is refused before the value can overflow.
    // Port 0 and leading zeros are accepted; a sign is not.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A decimal unsigned 64-bit count; one leading "+" allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives the largest 64-bit value and
    // passes, while 6 makes the limit 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> opt_text(const std::string& v, const CLI::Option* o) {
  // Presence is decided by the option's count and not by its text, so the two stay distinct for
  // from_parts, which tests only whether a value is there.
  if (o->count() == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // A colon must follow the bracket directly. In "[::1]:9000" the bracket closes at index 4, so
    // the address is the three characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = parse_ipv6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddress{std::move(*ip), *port, true};
  }
  // Without brackets only IPv4 is tried: "::1:9000" splits at its last colon, and "::1" then fails
  // as an IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddress{std::move(*ip), *port, false};
}

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

bool SocketAddress::is_loopback() const {
  // The whole 127.x.x.x block is loopback. The prefix test relies on ip holding a numeric address,
  // as parse ensures, and not a host name.
  if (!v6) return ip.starts_with("127.");
  return ip == "::1" || ip.starts_with("::ffff:127.");
}

std::string_view debug_name(ClassifierMode mode) { return mode == ClassifierMode::V2 ? "V2" : "Disabled"; }

Result<ClassifierMode> parse_classifier_mode(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "disabled") return ClassifierMode::Disabled;
  if (lower == "v2") return ClassifierMode::V2;
  // The message quotes the lower-cased text, not the spelling that was given.
  return Error(ErrorKind::invalid_input, fmt::format("unknown classifier mode '{}'; available: v2, disabled", lower));
}

CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("OpenAI-compatible proxy front door for Fennowl", "fennowl-proxy");
  app.set_version_flag("-V,--version", "fennowl-proxy 0.1.0");
  app.get_formatter()->column_width(40);

  Cli cli;
  // These strings hold the effective defaults; default_str below only sets what the help shows, so
  // the two must be changed together.
  std::string bind = "127.0.0.1:8800";
  std::string local_url, local_model, remote_url, remote_model, remote_provider;
  std::string health = "1500", connect = "10000", idle = "30000", ttl = "2000";

  // A validator reports success with an empty string and failure with the message to show.
  const CLI::Validator address(
      [](std::string& v) -> std::string {
        return SocketAddress::parse(v) ? std::string() : "invalid socket address syntax: '" + v + "'";
      },
      "");
  const CLI::Validator count(
      [](std::string& v) -> std::string {
        return parse_u64(v) ? std::string() : "invalid digit found in string: '" + v + "'";
      },
      "");

  // The parser keeps a reference to each target, so the targets must outlive the call to parse.
  // The returned option is kept below where its absence has to be told apart from a value.
  auto text_opt = [&](const std::string& name, std::string& target, const std::string& env, const std::string& value) {
    return app.add_option(name, target)->envname(env)->type_name(value);
  };
  text_opt("--bind", bind, "FENNOWL_PROXY_BIND", "BIND")->check(address)->default_str("127.0.0.1:8800");
  auto* o_local_url = text_opt("--local-url", local_url, "FENNOWL_LOCAL_URL", "LOCAL_URL");
  auto* o_local_model = text_opt("--local-model", local_model, "FENNOWL_LOCAL_MODEL", "LOCAL_MODEL");
  auto* o_remote_url = text_opt("--remote-url", remote_url, "FENNOWL_REMOTE_URL", "REMOTE_URL");
  auto* o_remote_model = text_opt("--remote-model", remote_model, "FENNOWL_REMOTE_MODEL", "REMOTE_MODEL");
  auto* o_remote_provider =
      text_opt("--remote-provider", remote_provider, "FENNOWL_REMOTE_PROVIDER", "REMOTE_PROVIDER");
  text_opt("--health-timeout-ms", health, "FENNOWL_PROXY_HEALTH_TIMEOUT_MS", "HEALTH_TIMEOUT_MS")
      ->check(count)
      ->default_str("1500");
  text_opt("--connect-timeout-ms", connect, "FENNOWL_PROXY_CONNECT_TIMEOUT_MS", "CONNECT_TIMEOUT_MS")
      ->check(count)
      ->default_str("10000");
  text_opt("--stream-idle-timeout-ms", idle, "FENNOWL_PROXY_STREAM_IDLE_TIMEOUT_MS", "STREAM_IDLE_TIMEOUT_MS")
      ->check(count)
      ->default_str("30000");
  text_opt("--health-cache-ttl-ms", ttl, "FENNOWL_PROXY_HEALTH_CACHE_TTL_MS", "HEALTH_CACHE_TTL_MS")
      ->check(count)
      ->default_str("2000");
  // Has no check here: an unknown mode passes the parser and is refused later by config_from_cli.
  text_opt("--classifier-mode", cli.classifier_mode, "FENNOWL_PROXY_CLASSIFIER_MODE", "CLASSIFIER_MODE")
      ->default_str("v2");
  std::string head_timeout = "30000", body_timeout = "60000";
  text_opt("--request-head-timeout-ms", head_timeout, "FENNOWL_PROXY_REQUEST_HEAD_TIMEOUT_MS", "REQUEST_HEAD_TIMEOUT_MS")
      ->check(count)
      ->default_str("30000");
  text_opt("--request-body-timeout-ms", body_timeout, "FENNOWL_PROXY_REQUEST_BODY_TIMEOUT_MS", "REQUEST_BODY_TIMEOUT_MS")
      ->check(count)
      ->default_str("60000");

  // Every option is long-only and takes exactly one value.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // This overload of parse takes its arguments from the back of the vector, hence the reversed
  // copy. The help and version exceptions derive from ParseError, so their handlers must come
  // before the general one.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliExit{0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return CliExit{2};
  }

  // Dereferencing without a test holds because each text is either a readable default or has
  // passed the validator built on the same parser. An option that gets a conversion here needs a
  // matching check above.
  cli.bind = *SocketAddress::parse(bind);
  cli.local_url = opt_text(local_url, o_local_url);
  cli.local_model = opt_text(local_model, o_local_model);
  cli.remote_url = opt_text(remote_url, o_remote_url);
  cli.remote_model = opt_text(remote_model, o_remote_model);
  cli.remote_provider = opt_text(remote_provider, o_remote_provider);
  cli.health_timeout_ms = *parse_u64(health);
  cli.connect_timeout_ms = *parse_u64(connect);
  cli.stream_idle_timeout_ms = *parse_u64(idle);
  cli.health_cache_ttl_ms = *parse_u64(ttl);
  cli.request_head_timeout_ms = *parse_u64(head_timeout);
  cli.request_body_timeout_ms = *parse_u64(body_timeout);
  return cli;
}

std::chrono::milliseconds millis(std::uint64_t count) {
  using rep = std::chrono::milliseconds::rep;
  // The duration's count is signed, so casting a larger value directly would turn it negative and
  // make the timeout lie in the past.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<rep>::max())) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<rep>(count));
}

Result<ProxyConfig> ProxyConfig::from_parts(SocketAddress bind, std::optional<std::string> local_url,
                                            std::optional<std::string> local_model,
                                            std::optional<std::string> remote_url,
                                            std::optional<std::string> remote_model,
                                            std::optional<provider::Provider> remote_provider,
                                            ClassifierMode classifier_mode, std::uint64_t health_timeout_ms,
                                            std::uint64_t connect_timeout_ms, std::uint64_t stream_idle_timeout_ms,
                                            std::uint64_t health_cache_ttl_ms) {
  ProxyConfig c;
  c.bind = std::move(bind);
  // A backend is all or nothing: both values configure it, neither leaves it out, and one alone is
  // an error, so a forgotten option does not silently disable it.
  if (local_url && local_model) {
    c.local = BackendConfig{std::move(*local_url), std::move(*local_model)};
  } else if (local_url || local_model) {
    return Error(ErrorKind::invalid_input, "local proxy config requires both local_url and local_model");
  }
  // The provider counts as one of the three parts, so naming a provider without a URL and a model
  // is refused too.
  if (remote_url && remote_model && remote_provider) {
    c.remote = RemoteBackendConfig{std::move(*remote_url), std::move(*remote_model), *remote_provider};
  } else if (remote_url || remote_model || remote_provider) {
    return Error(ErrorKind::invalid_input,
                 "remote proxy config requires remote_url, remote_model, and remote_provider");
  }
  // Reached with both backends absent only when none of their values was given, as partial sets
  // have already returned.
  if (!c.local && !c.remote) return Error(ErrorKind::invalid_input, "proxy requires at least one configured backend");
  c.classifier_mode = classifier_mode;
  c.health_timeout = millis(health_timeout_ms);
  c.connect_timeout = millis(connect_timeout_ms);
  c.stream_idle_timeout = millis(stream_idle_timeout_ms);
  c.health_cache_ttl = millis(health_cache_ttl_ms);
  return c;
}

Result<ProxyConfig> config_from_cli(Cli cli) {
  std::optional<provider::Provider> prov;
  // A provider named explicitly wins, and the URL is not consulted; detection from the URL runs
  // only when no name was given.
  if (cli.remote_provider) {
    auto p = provider::parse_provider(*cli.remote_provider);
    FENNOWL_TRY(p);
    prov = *p;
  } else if (cli.remote_url) {
    prov = provider::detect_provider(*cli.remote_url);
  }
  auto mode = parse_classifier_mode(cli.classifier_mode);
  FENNOWL_TRY(mode);
  auto config = ProxyConfig::from_parts(std::move(cli.bind), std::move(cli.local_url), std::move(cli.local_model),
                                        std::move(cli.remote_url), std::move(cli.remote_model), prov, *mode,
                                        cli.health_timeout_ms, cli.connect_timeout_ms, cli.stream_idle_timeout_ms,
                                        cli.health_cache_ttl_ms);
  FENNOWL_TRY(config);
  // from_parts does not take the two request timeouts, so a configuration built by it directly
  // keeps their defaults; here they are replaced once it has succeeded.
  config->request_head_timeout = millis(cli.request_head_timeout_ms);
  config->request_body_timeout = millis(cli.request_body_timeout_ms);
  return config;
}

}  // namespace fennowl::proxy
