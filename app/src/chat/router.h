// Routing of chat prompts: the session's routing mode, the sensitive and
// conversational tests, the cloud key of the app-support .env file and, in
// smart mode, the classifier program's verdict decide whether a prompt goes
// to the primary local model server or to one of the cloud models.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/classifier.h"
#include "core/env_file.h"
#include "core/services.h"

class QObject;

namespace fennowl::app {

enum class RoutingMode { allLocal = 0, smart = 1, allAPI = 2, rpli = 3 };

std::optional<RoutingMode> routingModeFromRaw(int raw);
const std::vector<RoutingMode>& allRoutingModes();
std::string_view routingModeLabel(RoutingMode mode);
std::string_view routingModeToolTip(RoutingMode mode);

enum class RouteTarget { large, cloudFlash, cloudFrontier };

struct RoutingDecision {
  RouteTarget target = RouteTarget::large;
  std::string label;
  double confidence = 1.0;
  std::uint16_t port = 0;
  std::string modelName;
  std::optional<std::string> fallbackReason;
  std::optional<std::string> cloudBaseURL;
  std::optional<std::string> cloudAPIKey;
  bool disableThinking = false;

  // "large", "cloud-flash", "cloud-frontier"
  std::string_view targetName() const;
  bool isCloud() const { return target != RouteTarget::large; }

  static RoutingDecision local(RouteTarget target, std::string label, double confidence, std::uint16_t port,
                               std::string modelName, std::optional<std::string> fallbackReason,
                               bool disableThinking);
  static RoutingDecision cloud(RouteTarget target, std::string label, std::string modelName, std::string baseURL,
                               std::optional<std::string> apiKey, bool disableThinking,
                               std::optional<std::string> fallbackReason = std::nullopt);
  bool operator==(const RoutingDecision&) const = default;
};

// What the router reads at every decision.
struct RouterContext {
  // The supervisor of the model servers (held, not owned); none: no primary.
  const ModelServerSupervisor* servers = nullptr;
  // The app-support .env pairs in file order, read afresh on every call.
  std::function<EnvPairs()> loadEnv;
  // The cloud endpoint's root (its path is "/compatible-mode").
  std::string cloudBaseURL;
  ClassifierLocations classifier;

  // The app's own: the real supervisor is set by the caller, the .env file
  // of the app-support folder, the default cloud host, this build's
  // classifier locations.
  static RouterContext defaults(const ModelServerSupervisor* servers);
};

// Keeps a routing in progress alive; cancel() kills the classifier program
// and the decision never arrives.
class RouteCall {
 public:
  virtual ~RouteCall() = default;
  virtual void cancel() = 0;
};

class ChatRouter {
 public:
  // A second, small routing model is switched off: the model-server
  // supervisor never starts it.
  static constexpr bool routingEnabled = false;
  static constexpr double smartCloudThreshold = 0.75;
  static constexpr std::string_view cloudFlashModel = "qwen3.6-flash";
  static constexpr std::string_view cloudFrontierModel = "qwen3.8-max-preview";
  static const std::string& defaultCloudBaseURL();
  static constexpr std::string_view noKeyReason =
      "No cloud API key configured. Open Cloud & Routing (Ctrl+,) to add one.";

  static const std::vector<std::string>& sensitiveLocalKeywords();
  static const std::vector<std::string>& conversationalKeywords();

  static bool looksConversational(std::string_view prompt);
  static bool promptContainsSensitiveContent(std::string_view prompt);
  // CLOUD_CHAT_API_KEY, else QWEN_API_KEY: the first non-empty value of each.
  static std::optional<std::string> cloudAPIKey(const EnvPairs& pairs);

  // Whether routing `prompt` in `mode` runs the classifier program.
  static bool needsClassifier(std::string_view prompt, RoutingMode mode);
  // The decision, given the classifier's verdict where one is needed (a
  // missing one counts as a failed run).
  static RoutingDecision decide(std::string_view prompt, RoutingMode mode, const RouterContext& ctx,
                                const std::optional<Verdict>& verdict = std::nullopt);

  // Routes asynchronously: `done` runs later on `receiver`'s thread, unless
  // the call is cancelled or the receiver is gone. The classifier program,
  // when needed, runs on a thread of its own.
  static std::shared_ptr<RouteCall> route(std::string prompt, RoutingMode mode, RouterContext ctx, QObject* receiver,
                                          std::function<void(RoutingDecision)> done);

 private:
  static std::optional<RoutingDecision> cloudDecision(const RouterContext& ctx, RouteTarget target, std::string label,
                                                      std::optional<std::string> model, bool disableThinking);
};

// Runs the classifier on a thread of its own; `done` runs on `receiver`'s
// thread with the verdict, unless cancelled (which kills the program) or
// the receiver is gone.
std::shared_ptr<RouteCall> classifyAsync(ClassifierLocations where, std::string prompt, QObject* receiver,
                                         std::function<void(Verdict)> done);

}  // namespace fennowl::app
