// Timings and token counts of one streamed answer (one request), for the statistics line
// under its bubble: a live snapshot while tokens arrive, a frozen one once
// the tracker is finished. The clock is injectable.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace fennowl::app {

struct ChatStreamMetrics {
  std::optional<long long> promptTokens;
  long long completionTokens = 0;  // the server's count, else the pieces seen
  bool completionIsEstimate = true;
  std::optional<double> ttftSeconds;
  std::optional<double> tokensPerSecond;
  bool isFinal = false;
  bool operator==(const ChatStreamMetrics&) const = default;
};

class ChatStreamStats {
 public:
  using Clock = std::function<double()>;  // seconds
  // A monotonic clock in seconds.
  static double defaultClock();

  explicit ChatStreamStats(Clock now = defaultClock) : now_(std::move(now)) {}

  void markDispatched();
  // Counts one non-empty piece of answer text; false (and nothing changes)
  // when empty or after finish().
  bool recordContentDelta(std::string_view text);
  // A piece of the answer that is not its text (reasoning, a tool call)
  // arrived: the first piece of either kind ends the time to first token.
  void recordToken();
  void applyUsage(std::optional<long long> promptTokens, std::optional<long long> completionTokens);
  // Freezes the rate at its value up to the last piece; once.
  void finish();
  ChatStreamMetrics metrics() const;
  // The metrics as finish() would freeze them now, without finishing: for
  // an answer the turn has moved on from while the tracker goes on.
  ChatStreamMetrics settledMetrics() const;

  long long effectiveCompletionTokens() const { return serverCompletionTokens_.value_or(deltaCount_); }
  bool completionIsEstimate() const { return !serverCompletionTokens_.has_value(); }
  std::optional<double> ttft() const;
  bool finalized() const { return finalized_; }

 private:
  std::optional<double> computeRate(bool final) const;

  Clock now_;
  std::optional<double> dispatchedAt_;
  std::optional<double> firstTokenAt_;
  // The first piece of any kind (the time to first token ends there).
  std::optional<double> firstPieceAt_;
  std::optional<double> lastTokenAt_;
  long long deltaCount_ = 0;
  std::optional<long long> serverPromptTokens_;
  std::optional<long long> serverCompletionTokens_;
  bool finalized_ = false;
  std::optional<double> settledTokensPerSecond_;
};

}  // namespace fennowl::app
