// What one model card of the setup window shows, and the rules that compute
// it from the model, the machine and the window's download state. No Qt: the
// card view only applies a ModelCardState.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/services.h"

namespace fennowl::app {

// What the right-hand side of a card shows.
struct Trailing {
  enum class Kind { download, downloading, verifying, load, starting, active, comingSoon };
  Kind kind = Kind::comingSoon;
  bool primary = false;  // download: the button answers Return
  double fraction = 0;   // downloading: 0 to 1
  std::string label;     // downloading: the text under the bar

  static Trailing download(bool primary) { return {Kind::download, primary, 0, {}}; }
  static Trailing downloading(double fraction, std::string label) {
    return {Kind::downloading, false, fraction, std::move(label)};
  }
  static Trailing verifying() { return {Kind::verifying, false, 0, {}}; }
  static Trailing load() { return {Kind::load, false, 0, {}}; }
  // The model's server is starting: not active until it answers.
  static Trailing starting() { return {Kind::starting, false, 0, {}}; }
  static Trailing active() { return {Kind::active, false, 0, {}}; }
  static Trailing comingSoon() { return {Kind::comingSoon, false, 0, {}}; }
  bool operator==(const Trailing&) const = default;
};

struct ModelCardState {
  std::string id;
  std::string title;
  std::string sizeLine;
  std::string ramLine;
  bool ramFits = false;
  std::optional<std::string> statusNote;
  bool recommended = false;
  std::optional<std::string> recommendedNote;
  Trailing trailing;
  bool enabled = false;
  std::optional<std::string> error;
  // Where the model's file goes, shown when it cannot be downloaded, so that
  // the user can place it by hand.
  std::optional<std::string> filePlace;
  bool operator==(const ModelCardState&) const = default;
};

// The facts about one manifest model that its card depends on.
struct CardModel {
  std::string id;
  std::string name;
  std::int64_t sizeBytes = 0;
  std::int64_t minRamGB = 0;
  std::optional<std::int64_t> runtimeRamGB;
  bool bundled = false;
  bool downloadable = true;
  bool onDisk = false;
  // The size of its file on disk, when it is there and could be read.
  std::optional<std::int64_t> bytesOnDisk;
  // The full path its file takes on this machine, when known.
  std::optional<std::string> filePlace;
};

// The window's state that a card depends on.
struct CardContext {
  std::int64_t ramGB = 0;
  std::optional<std::string> recommendedId;     // none without a recommended model
  std::optional<std::string> downloadingModelId;
  bool downloadVerifying = false;
  double downloadProgressFraction = 0;
  std::string downloadProgressLabel;
  std::optional<LlamaServerState> instanceState;  // the model's instance, if any
  std::optional<std::string> error;               // the model's last download failure
};

ModelCardState cardState(const CardModel& model, const CardContext& context);

// The manifest name without a final word "MTP", words joined by one space.
std::string displayName(std::string_view name);
// "4.7 GB download."
std::string sizeLine(std::int64_t sizeBytes);
// What a model whose file is on disk takes there.
std::string onDiskLine(std::int64_t bytes);
// "Recommended on 16 GB+ RAM computers." (the platform's word), with "Uses about N GB of RAM. " before it
// when the runtime memory is known.
std::string ramLine(std::int64_t minRamGB, std::optional<std::int64_t> runtimeRamGB);

// What a model file without a manifest entry asks of the memory, in whole
// GB, in the terms of the manifest's `runtime_ram_gb` and `min_ram_gb`: it
// uses about its file plus the cache of its context (64 KiB a token), and is
// recommended, as the manifest's models are, on computers with as much again
// (at most 8 GB more) for the system and the other programs.
struct RamNeed {
  std::int64_t runtimeBytes = 0;
  std::int64_t runtimeGB = 0;
  std::int64_t minRamGB = 0;
  bool fits(std::int64_t ramGB) const { return ramGB >= minRamGB; }
};
RamNeed modelFileRamNeed(std::int64_t fileBytes, std::uint32_t contextTokens);
// The fraction of a download (0 when the total is unknown, below 1) and the
// text under its bar: "1.2 / 4.7 GB (25%)".
double downloadFraction(std::int64_t downloaded, std::int64_t total);
std::string downloadProgressLabel(std::int64_t downloaded, std::int64_t total);

// The proxy row's detail line; it always names the default port 8800. A
// running proxy serves local requests only while the model server runs:
// with `modelServer` given and not running, the line says so.
std::string proxyDetailLine(const ProxyServerState& state,
                            const std::optional<LlamaServerState>& modelServer = std::nullopt);
// Whether the proxy row is complete: the proxy and (when given) the model
// server behind it run.
bool proxyReady(const ProxyServerState& state, const std::optional<LlamaServerState>& modelServer = std::nullopt);

// "<chip>. <ram> GB RAM."; an empty chip name reads "Apple Silicon".
std::string machineContextLine(std::string_view chipName, std::int64_t ramGB);

}  // namespace fennowl::app
