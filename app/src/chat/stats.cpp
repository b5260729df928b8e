/*
 * Derives time to first token and tokens per second for one streamed answer from a few clock
 * readings. markDispatched() sets the start, the record calls set the first and last marks, and
 * metrics() computes from them live until finish() stores the rate. All times come from the same
 * clock, so only their differences matter.
 */
#include "chat/stats.h"

#include <chrono>

namespace fennowl::app {

double ChatStreamStats::defaultClock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ChatStreamStats::markDispatched() { dispatchedAt_ = now_(); }

bool ChatStreamStats::recordContentDelta(std::string_view text) {
  if (finalized_ || text.empty()) return false;
  const double t = now_();
  if (!firstTokenAt_) firstTokenAt_ = t;
  if (!firstPieceAt_) firstPieceAt_ = t;
  lastTokenAt_ = t;
  ++deltaCount_;
  return true;
}

void ChatStreamStats::recordToken() {
  if (!finalized_ && !firstPieceAt_) firstPieceAt_ = now_();
}

// Not blocked by finish(): usage that arrives later still changes the token counts, while the
// stored rate stays as it was.
void ChatStreamStats::applyUsage(std::optional<long long> promptTokens, std::optional<long long> completionTokens) {
  if (promptTokens) serverPromptTokens_ = promptTokens;
  if (completionTokens) serverCompletionTokens_ = completionTokens;
}

std::optional<double> ChatStreamStats::ttft() const {
  if (!dispatchedAt_ || !firstPieceAt_) return std::nullopt;
  const double d = *firstPieceAt_ - *dispatchedAt_;
  return d < 0 ? 0.0 : d;
}

std::optional<double> ChatStreamStats::computeRate(bool final) const {
  const long long tokens = effectiveCompletionTokens();
  if (tokens < 1 || !firstTokenAt_) return std::nullopt;
  double end = 0;
  if (final) {
    if (!lastTokenAt_) return std::nullopt;
    end = *lastTokenAt_;
  } else {
    end = now_();
  }
  const double span = end - *firstTokenAt_;
  if (span <= 0) return std::nullopt;
  double rate = static_cast<double>(tokens) / span;
  // Text that arrives in one burst gives a tiny span and an absurd rate, so the time since
  // dispatch is used instead. 50 tokens between 10.00 and 10.01 s would be 5000 per second; with
  // dispatch at 9.00 they become 50 / 1.01, about 49.5.
  if (rate > 1000 && dispatchedAt_ && span < end - *dispatchedAt_)
    rate = static_cast<double>(tokens) / (end - *dispatchedAt_);
  return rate;
}

void ChatStreamStats::finish() {
  if (finalized_) return;
  settledTokensPerSecond_ = computeRate(true);
  finalized_ = true;
}

ChatStreamMetrics ChatStreamStats::metrics() const {
  ChatStreamMetrics m;
  m.promptTokens = serverPromptTokens_;
  m.completionTokens = effectiveCompletionTokens();
  m.completionIsEstimate = completionIsEstimate();
  m.ttftSeconds = ttft();
  m.tokensPerSecond = finalized_ ? settledTokensPerSecond_ : computeRate(false);
  m.isFinal = finalized_;
  return m;
}

ChatStreamMetrics ChatStreamStats::settledMetrics() const {
  ChatStreamMetrics m = metrics();
  m.tokensPerSecond = finalized_ ? settledTokensPerSecond_ : computeRate(true);
  m.isFinal = true;
  return m;
}

}  // namespace fennowl::app
