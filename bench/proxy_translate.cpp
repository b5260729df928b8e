// Streamed answers of the local model server translated into messages
// events: typical text chunks (one token each) through the line splitting
// and AnthropicStreamBuilder, as the messages endpoint does for every
// upstream piece. Reports chunks per second; the target is at least 200k/s.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxy/translate.h"

namespace {

using fennowl::proxy::AnthropicStreamTranslator;

constexpr double kTargetChunksPerSecond = 200'000;

// `n` text chunks as the local server sends them, one network piece each,
// then a finish chunk, a usage chunk and the end marker.
std::vector<std::string> stream_pieces(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)"
                  R"("choices":[{"index":0,"delta":{"content":" tok)" +
                  std::to_string(i % 100) + R"("},"finish_reason":null}]})" + "\n\n");
  out.push_back(R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n");
  out.push_back(R"(data: {"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":1000}})" "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

void BM_TranslateTextStream(benchmark::State& state) {
  const auto pieces = stream_pieces(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    AnthropicStreamTranslator t("local-model");
    for (const auto& p : pieces) {
      auto out = t.feed(p);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
    auto rest = t.end();
    benchmark::DoNotOptimize(rest);
  }
  const auto chunks = static_cast<double>(pieces.size()) * static_cast<double>(state.iterations());
  state.counters["chunks_per_s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
  state.counters["target_chunks_per_s"] = kTargetChunksPerSecond;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TranslateTextStream)->Arg(1000);

// The same chunks split in two at an arbitrary byte, as a network may
// deliver them.
void BM_TranslateSplitPieces(benchmark::State& state) {
  const auto whole = stream_pieces(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> pieces;
  for (const auto& p : whole) {
    pieces.push_back(p.substr(0, p.size() / 2));
    pieces.push_back(p.substr(p.size() / 2));
  }
  for (auto _ : state) {
    AnthropicStreamTranslator t("local-model");
    for (const auto& p : pieces) {
      auto out = t.feed(p);
      benchmark::DoNotOptimize(out);
    }
    auto rest = t.end();
    benchmark::DoNotOptimize(rest);
  }
  const auto chunks = static_cast<double>(whole.size()) * static_cast<double>(state.iterations());
  state.counters["chunks_per_s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranslateSplitPieces)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
