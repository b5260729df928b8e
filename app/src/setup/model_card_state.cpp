/*
 * Computes the texts and states that the setup window shows, as plain functions of their arguments
 * with no state kept between calls. cardState combines one model's facts with the window's context
 * and uses displayName, sizeLine, onDiskLine and ramLine for the wording. The download helpers
 * turn byte counts into the fraction and label that a card context carries. The proxy functions
 * judge the proxy together with the model server behind it, when one is given.
 */
#include "setup/model_card_state.h"

#include "core/platform_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace fennowl::app {

namespace {

// Sizes are divided by 1024^3 though the texts say GB: 5,368,709,120 bytes read "5.0 GB".
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

std::string installedNote(const CardModel& model) { return model.bundled ? "Bundled" : "Downloaded"; }

}  // namespace

// Builds the whole card anew from its inputs. The trailing part is the first match in a fixed
// order: this model's download, its server running or starting, its file on disk, no download
// offered, and last the Download button. A failed server matches none of the server cases, so a
// model on disk offers Load again while the card shows the error.
ModelCardState cardState(const CardModel& model, const CardContext& context) {
  ModelCardState s;
  s.id = model.id;
  s.title = displayName(model.name);
  // A file already here is not downloaded again: its card tells what it takes.
  s.sizeLine = model.onDisk ? onDiskLine(model.bytesOnDisk.value_or(model.sizeBytes)) : sizeLine(model.sizeBytes);
  s.ramLine = ramLine(model.minRamGB, model.runtimeRamGB);
  s.ramFits = context.ramGB >= model.minRamGB;
  s.recommended = context.recommendedId.has_value() && *context.recommendedId == model.id;
  s.recommendedNote = fmt::format("Best for your {} GB {}", context.ramGB, kComputerWord);
  // A download of any model disables the buttons of every card, not just its own.
  s.enabled = !context.downloadingModelId.has_value();
  s.error = context.error;
  // A server that could not run this model says why on its card.
  if (!s.error && context.instanceState && context.instanceState->kind == ServerState::Kind::failed)
    s.error = context.instanceState->message;

  const bool downloadingThis = context.downloadingModelId.has_value() && *context.downloadingModelId == model.id;
  const auto kind = context.instanceState ? std::optional(context.instanceState->kind) : std::nullopt;
  // Download states come before server states, so a model being fetched shows its progress
  // whatever its instance reports.
  if (downloadingThis && !context.downloadVerifying) {
    s.trailing = Trailing::downloading(context.downloadProgressFraction, context.downloadProgressLabel);
  } else if (downloadingThis) {
    s.trailing = Trailing::verifying();
  } else if (kind == ServerState::Kind::running) {
    s.statusNote = installedNote(model);
    s.trailing = Trailing::active();
  } else if (kind == ServerState::Kind::starting) {
    s.statusNote = "Starting...";
    s.trailing = Trailing::starting();
  } else if (model.onDisk) {
    s.statusNote = installedNote(model);
    s.trailing = Trailing::load();
  } else if (!model.downloadable) {
    s.trailing = Trailing::comingSoon();
    s.filePlace = model.filePlace;
  } else {
    s.trailing = Trailing::download(s.recommended);
  }
  return s;
}

// Splits at spaces and drops empty pieces, so runs of spaces collapse. Only one final "MTP" goes:
// "Foo  7B MTP" becomes "Foo 7B", and a name that is just "MTP" becomes empty.
std::string displayName(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto space = name.find(' ', i);
    const auto end = space == std::string_view::npos ? name.size() : space;
    if (end > i) words.push_back(name.substr(i, end - i));
    i = end + 1;
  }
  if (!words.empty() && words.back() == "MTP") words.pop_back();
  std::string out;
  for (const auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string sizeLine(std::int64_t sizeBytes) {
  return fmt::format("{:.1f} GB download.", static_cast<double>(sizeBytes) / kGiB);
}

std::string onDiskLine(std::int64_t bytes) {
  return fmt::format("{:.1f} GB on disk.", static_cast<double>(std::max<std::int64_t>(bytes, 0)) / kGiB);
}

std::string ramLine(std::int64_t minRamGB, std::optional<std::int64_t> runtimeRamGB) {
  std::string recommended = fmt::format("Recommended on {} GB+ RAM {}.", minRamGB, kComputersWord);
  if (!runtimeRamGB) return recommended;
  return fmt::format("Uses about {} GB of RAM. {}", *runtimeRamGB, recommended);
}

// A 10 GiB file with 32,768 tokens of context adds a 2 GiB cache: runtimeGB is 12 and minRamGB is
// 12 + 8 = 20. With a 2 GiB file the sum is 4, and minRamGB is 4 + 4 = 8. A negative file size
// counts as zero.
RamNeed modelFileRamNeed(std::int64_t fileBytes, std::uint32_t contextTokens) {
  constexpr double kCacheBytesPerToken = 64.0 * 1024.0;
  const double bytes = static_cast<double>(std::max<std::int64_t>(fileBytes, 0)) +
                       kCacheBytesPerToken * static_cast<double>(contextTokens);
  RamNeed need;
  need.runtimeBytes = static_cast<std::int64_t>(bytes);
  // Rounded up, so a need of 4.1 GB counts as 5 and is not understated.
  need.runtimeGB = static_cast<std::int64_t>(std::ceil(bytes / kGiB));
  need.minRamGB = need.runtimeGB + std::min<std::int64_t>(need.runtimeGB, 8);
  return need;
}

// Totals of 0 and -1 both give 0.0, which avoids a division by zero and a negative fraction.
double downloadFraction(std::int64_t downloaded, std::int64_t total) {
  return total >= 1 ? static_cast<double>(downloaded) / static_cast<double>(total) : 0.0;
}

// The percentage is cut, not rounded, so 100% appears only once all bytes are there. 3 GiB of 4
// GiB reads "3.0 / 4.0 GB (75%)".
std::string downloadProgressLabel(std::int64_t downloaded, std::int64_t total) {
  const double fraction = downloadFraction(downloaded, total);
  // An unknown total (reported as -1) reads 0.0, not -0.0.
  return fmt::format("{:.1f} / {:.1f} GB ({}%)", static_cast<double>(downloaded) / kGiB,
                     static_cast<double>(std::max<std::int64_t>(total, 0)) / kGiB,
                     static_cast<std::int64_t>(fraction * 100));
}

bool proxyReady(const ProxyServerState& state, const std::optional<LlamaServerState>& modelServer) {
  return state.isRunning() && (!modelServer || modelServer->isRunning());
}

// A running proxy whose model server is not running is handled first, because the plain state
// switch below would call it healthy. In every other case the proxy's own state decides the line.
std::string proxyDetailLine(const ProxyServerState& state, const std::optional<LlamaServerState>& modelServer) {
  const auto port = ProxySupervisor::defaultPort;
  if (state.isRunning() && modelServer && !modelServer->isRunning()) {
    switch (modelServer->kind) {
      case ServerState::Kind::starting:
        return fmt::format("Running on port {}; waiting for the local model to start{}", port, kEllipsis);
      case ServerState::Kind::failed:
        return fmt::format("Running on port {}, but the local model failed: local requests cannot be answered",
                           port);
      default:
        return fmt::format("Running on port {}, but the local model is not running: local requests cannot be "
                           "answered",
                           port);
    }
  }
  switch (state.kind) {
    case ServerState::Kind::notRunning:
      return fmt::format("Not running (port {})", port);
    case ServerState::Kind::starting:
      return fmt::format("Starting on port {}{}", port, kEllipsis);
    case ServerState::Kind::running:
      return fmt::format("Healthy on port {}", port);
    case ServerState::Kind::failed:
      return fmt::format("Not healthy on port {}", port);
  }
  // Reached only if `kind` holds none of the listed values.
  return {};
}

std::string machineContextLine(std::string_view chipName, std::int64_t ramGB) {
  return fmt::format("{}. {} GB RAM.", chipName.empty() ? std::string_view("Apple Silicon") : chipName, ramGB);
}

}  // namespace fennowl::app
