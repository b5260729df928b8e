// Route selection: which backend, the local model server or the remote API,
// serves a request. In this order: the conversation's remembered choice,
// the all-local switch, no local server configured, the requested model
// name, the route classifier; a local choice is taken only after a
// (cached) health probe, falling back to the remote API.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/runtime.h"
#include "proxy/classifier.h"
#include "proxy/config.h"
#include "proxy/error.h"
#include "proxy/health.h"
#include "provider.h"

namespace fennowl::proxy {

enum class ConversationRouting { automatic, local, remote };

// "local" and "remote" exactly; any other text resets to automatic.
ConversationRouting parse_conversation_routing(std::string_view value);

// The per-conversation choices of the most recently used conversations (a
// choice recorded or looked up counts as a use); the least recently used
// one is forgotten when a new one would exceed the capacity, so any number
// of conversation ids costs bounded memory. An id longer than
// `kMaxKeptIdBytes` is kept as its SHA-256 digest, so each entry is small
// whatever the clients send. One lock, held only for one insert (with its
// log event) or one lookup; requests never copy the whole.
class ConversationRoutes {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;
  static constexpr std::size_t kMaxKeptIdBytes = 256;
  // What is kept and logged of a conversation id: the id itself, or for a
  // longer one "sha256:" and its digest in hexadecimal.
  static std::string key_of(std::string_view conversation_id);

  explicit ConversationRoutes(std::size_t capacity = kDefaultCapacity);
  ConversationRoutes(const ConversationRoutes&) = delete;
  ConversationRoutes& operator=(const ConversationRoutes&) = delete;

  // Remembers the choice and logs "set per-conversation routing".
  void record(std::string_view request_id, std::string_view conversation_id, std::string_view routing);
  // The conversation's remembered choice, if any.
  std::optional<ConversationRouting> lookup(std::string_view conversation_id);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, ConversationRouting>;
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  // Keys view the ids held in `order_` (list nodes never move).
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

enum class RoutingReason { all_local_toggle, model_hint, classifier, fallback };

// "all_local_toggle", "model_hint", "classifier", "fallback".
std::string_view to_string(RoutingReason reason);

struct ProxyTarget {
  TargetClass kind = TargetClass::local;
  std::string url;
  std::string model;
  provider::Provider provider = provider::Provider::Local;  // remote only

  static ProxyTarget local(const BackendConfig& c) { return {TargetClass::local, c.url, c.model, provider::Provider::Local}; }
  static ProxyTarget remote(const RemoteBackendConfig& c) {
    return {TargetClass::remote, c.url, c.model, c.provider};
  }
  bool is_local() const { return kind == TargetClass::local; }
};

struct RoutedTarget {
  ProxyTarget target;
  RoutingReason reason;
};

// The class a model name asks for: local, s_local, xl_local; cloud, remote,
// openai, anthropic, s_cloud, xl_cloud (trimmed, any ASCII case).
std::optional<TargetClass> model_hint(const std::optional<std::string>& model);

// True for "1", "on", "yes" and "true" (trimmed, any ASCII case).
bool parse_all_local(const std::optional<std::string>& value);

// FENNOWL_ALL_LOCAL as the proxy's environment holds it now (never cached);
// a value that is not valid UTF-8 counts as unset.
bool all_local_enabled();

// What the selection works with. The health check is the cache's
// get_or_probe for the local server; the all-local switch is read through
// `all_local` on every decision.
struct RoutingContext {
  const ProxyConfig& config;
  LocalHealthCache& health;
  RouteClassifier& classifier;
  std::function<bool()> all_local = all_local_enabled;
  // Where classification runs (it loads and runs models and waits on the
  // classifier's lock); null: the current runtime's blocking pool.
  boost::asio::thread_pool* blocking = nullptr;
};

// Model hint first, classifier second.
ProxyResult<std::pair<TargetClass, RoutingReason>> resolve_class(RoutingContext& ctx,
                                                                  const std::optional<std::string>& model,
                                                                  const std::function<std::string()>& text);

// The local server when its probe says healthy; else the remote API with
// reason fallback, or the probe's error when there is none.
rt::Task<ProxyResult<RoutedTarget>> select_local_or_fallback(RoutingContext& ctx, RoutingReason reason);

// The whole decision for one request. `remembered` is the choice recorded
// for the request's conversation (none without an id or a record).
// `classification_text` is called only when the classifier is asked.
rt::Task<ProxyResult<RoutedTarget>> select_target(RoutingContext& ctx, std::string_view request_id,
                                                  const std::optional<std::string>& model,
                                                  std::optional<ConversationRouting> remembered,
                                                  std::function<std::string()> classification_text);

// Logs "proxy routing decision" with request_id, target and reason.
void log_routing_decision(std::string_view request_id, const ProxyTarget& target, RoutingReason reason);

}  // namespace fennowl::proxy
