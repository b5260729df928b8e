/*
 * Chooses the backend for a request and keeps the choices made per conversation.
 * `ConversationRoutes` pairs a list in order of use with an index into it, both guarded by one
 * lock. `select_target` is handed the remembered choice, settles the forced and the single-backend
 * cases first, then gets a class from `resolve_class`. A local class goes on to
 * `select_local_or_fallback`, which asks the health cache and may still end at the remote API. The
 * reason travels with the target, so the log can tell which step decided.
 */
#include "proxy/router.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/env.h"
#include "base/utf8_text.h"
#include "proxy/log.h"

namespace fennowl::proxy {

namespace {

constexpr std::string_view kRouterTarget = "fennowl::proxy::router";

using utf8_text::ascii_lower;

}  // namespace

ConversationRouting parse_conversation_routing(std::string_view value) {
  if (value == "local") return ConversationRouting::local;
  if (value == "remote") return ConversationRouting::remote;
  return ConversationRouting::automatic;
}

// At least one entry is kept: with a capacity of 0, `record` would take `order_.back()` of an
// empty list.
ConversationRoutes::ConversationRoutes(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// An id of 256 bytes is kept as it is; one of 257 becomes 71 characters, the 7 of the prefix and
// 64 hexadecimal digits. `record` and `lookup` must both follow this rule, or a long id would not
// be found again.
std::string ConversationRoutes::key_of(std::string_view conversation_id) {
  if (conversation_id.size() <= kMaxKeptIdBytes) return std::string(conversation_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(conversation_id.data()), conversation_id.size(), digest);
  std::string key = "sha256:";
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(key), "{:02x}", b);
  return key;
}

void ConversationRoutes::record(std::string_view request_id, std::string_view id, std::string_view routing) {
  const ConversationRouting choice = parse_conversation_routing(routing);
  // The key is made before the lock is taken, so hashing a long id does not hold up other
  // requests.
  std::string conversation_id = key_of(id);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(conversation_id); it != index_.end()) {
    it->second->second = choice;
    // Splicing relinks the node without moving it, so the iterator and the key view in `index_`
    // stay valid.
    order_.splice(order_.begin(), order_, it->second);
  } else {
    if (order_.size() >= capacity_) {
      // The index entry goes first, because its key is a view of the string in the list node that
      // is destroyed next. With a capacity of 2 and the order B, A, recording C drops A and leaves
      // C, B.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(conversation_id), choice);
    // The key must view the string in the node, not `conversation_id`, which has been moved from
    // and ends with this call.
    index_.emplace(order_.front().first, order_.begin());
  }
  // Both branches leave the entry at the front, and the lock is still held, so `order_.front()` is
  // the conversation just recorded. The client's routing text is cut when it is longer than 64
  // bytes.
  plog::info(kRouterTarget, "set per-conversation routing",
             {{"request_id", std::string(request_id)},
              {"conversation_id", order_.front().first},
              {"routing", routing.size() <= 64 ? std::string(routing) : std::string(utf8_text::prefix_chars(routing, 64)) + "..."}});
}

std::optional<ConversationRouting> ConversationRoutes::lookup(std::string_view id) {
  // A short id is looked up through the caller's view, without a copy. An empty `key` marks that
  // case; a digest key is never empty, as it starts with its prefix.
  const std::string key = id.size() <= kMaxKeptIdBytes ? std::string() : key_of(id);
  const std::string_view conversation_id = key.empty() ? id : std::string_view(key);
  std::lock_guard lock(mu_);
  auto it = index_.find(conversation_id);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

std::size_t ConversationRoutes::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::string_view to_string(RoutingReason reason) {
  switch (reason) {
    case RoutingReason::all_local_toggle: return "all_local_toggle";
    case RoutingReason::model_hint: return "model_hint";
    case RoutingReason::classifier: return "classifier";
    case RoutingReason::fallback: return "fallback";
  }
  // Reached only by a value outside the enumerators, since the switch names all four.
  return "classifier";
}

// " XL_Local " gives local. A name outside both lists gives nothing, which leaves the decision to
// the classifier.
std::optional<TargetClass> model_hint(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string name = ascii_lower(utf8_text::trim(*model));
  if (name == "local" || name == "s_local" || name == "xl_local") return TargetClass::local;
  if (name == "cloud" || name == "remote" || name == "openai" || name == "anthropic" || name == "s_cloud" ||
      name == "xl_cloud")
    return TargetClass::remote;
  return std::nullopt;
}

bool parse_all_local(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = ascii_lower(utf8_text::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool all_local_enabled() {
  auto v = env::get("FENNOWL_ALL_LOCAL");
  if (v && !utf8_text::is_valid(*v)) return false;
  return parse_all_local(v);
}

ProxyResult<std::pair<TargetClass, RoutingReason>> resolve_class(RoutingContext& ctx,
                                                                  const std::optional<std::string>& model,
                                                                  const std::function<std::string()>& text) {
  if (auto hint = model_hint(model)) return std::pair{*hint, RoutingReason::model_hint};
  // The text is built only here, after the model name has failed to decide; a null `text` counts
  // as an empty string.
  auto c = ctx.classifier.classify_target(text ? text() : std::string());
  if (!c) return ProxyError::routing(fmt::format("classification failed: {}", c.error().message()));
  return std::pair{*c, RoutingReason::classifier};
}

// `ctx.config.local` must be set, as it is dereferenced unchecked; `select_target` sees to that
// before it calls. `ctx` is a reference and has to outlive the probe.
rt::Task<ProxyResult<RoutedTarget>> select_local_or_fallback(RoutingContext& ctx, RoutingReason reason) {
  const BackendConfig& local = *ctx.config.local;
  const BackendHealthView health = co_await ctx.health.get_or_probe(local.url, ctx.config.health_timeout);
  // A view without a verdict counts as not healthy.
  if (health.healthy.value_or(false)) co_return RoutedTarget{ProxyTarget::local(local), reason};
  // No descriptor for the probe: an overload of the proxy, not a verdict
  // on the server (nor a reason to go remote).
  if (health.inconclusive) co_return ProxyError::overloaded(health.error.value_or(std::string(kNoRoomMessage)));
  // The reason passed in is replaced, so the log shows that local was wanted but not available.
  if (ctx.config.remote) co_return RoutedTarget{ProxyTarget::remote(*ctx.config.remote), RoutingReason::fallback};
  co_return ProxyError::routing(health.error.value_or("local backend is not healthy"));
}

rt::Task<ProxyResult<RoutedTarget>> select_target(RoutingContext& ctx, std::string_view request_id,
                                                  const std::optional<std::string>& model,
                                                  std::optional<ConversationRouting> remembered,
                                                  std::function<std::string()> classification_text) {
  (void)request_id;
  const ConversationRouting choice = remembered.value_or(ConversationRouting::automatic);
  bool forced_local = choice == ConversationRouting::local;
  // The switch is asked only when the conversation has no choice of its own. A remembered remote
  // therefore overrides the switch, and selection goes on below with the model name and the
  // classifier.
  if (choice == ConversationRouting::automatic) forced_local = ctx.all_local && ctx.all_local();
  if (forced_local) {
    if (!ctx.config.local)
      co_return ProxyError::routing("all-local override is on but no local backend is configured");
    // A forced local choice is taken without a probe and without fallback: a server that is down
    // does not send the request to the remote API.
    co_return RoutedTarget{ProxyTarget::local(*ctx.config.local), RoutingReason::all_local_toggle};
  }
  // Without a local backend the configuration must hold a remote one, since it is dereferenced
  // unchecked. The classifier is not run, though the reason given is its own.
  if (!ctx.config.local) co_return RoutedTarget{ProxyTarget::remote(*ctx.config.remote), RoutingReason::classifier};
  // The classifier may block (model load, model runs, its lock): never on
  // an I/O thread. The references stay valid: this frame waits for the
  // work. When the model name decides, or the classifier does not block,
  // the answer is at hand and the trip through the pool is saved.
  auto classify = [&ctx, &model, &classification_text] { return resolve_class(ctx, model, classification_text); };
  ProxyResult<std::pair<TargetClass, RoutingReason>> cls;
  // `resolve_class` checks the model name again, so both branches give the same result and differ
  // only in the thread that does the work.
  if (model_hint(model) || !ctx.classifier.may_block()) {
    cls = classify();
  } else {
    boost::asio::thread_pool& pool = ctx.blocking != nullptr ? *ctx.blocking : rt::Runtime::current_blocking();
    cls = co_await rt::spawn_blocking(pool, std::move(classify));
  }
  if (!cls) co_return std::move(cls).error();
  const auto [target_class, reason] = *cls;
  // A remote class with no remote backend falls through to the local server: the model "openai"
  // then ends there with the reason model_hint if the probe is healthy, and in an error otherwise.
  if (target_class == TargetClass::remote && ctx.config.remote)
    co_return RoutedTarget{ProxyTarget::remote(*ctx.config.remote), reason};
  co_return co_await select_local_or_fallback(ctx, reason);
}

void log_routing_decision(std::string_view request_id, const ProxyTarget& target, RoutingReason reason) {
  plog::info(kRouterTarget, "proxy routing decision",
             {{"request_id", std::string(request_id)},
              {"target", std::string(to_string(target.kind))},
              {"reason", std::string(to_string(reason))}});
}

}  // namespace fennowl::proxy
