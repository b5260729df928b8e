// The chat engine's hot paths:
// - a streamed answer of 100,000 content chunks from a fast loopback server
//   through ChatCompletionClient: events per second, and main-thread CPU
//   time per event (decoding and delivery; the socket is read on Qt's own
//   network thread). Targets: at least 50,000 events/s, under 10 us per event.
// - requestBody of a 500-message, 2 MB conversation, serialised as the
//   client sends it. Target: under 10 ms.
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include "chat/chat_client.h"
#include "chat/messages.h"
#include "fakes/fast_sse_server.h"

namespace {

using namespace fennowl;
using namespace fennowl::app;

double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_StreamThroughClient(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  fakes::FastSseServer server(chunks);
  const QUrl base(QString::fromStdString(server.base_url()));
  const std::vector<ChatMessage> conv = {ChatMessage::user("tag-bench")};
  std::size_t events = 0;
  double cpu = 0, all = 0;
  for (auto _ : state) {
    ChatCompletionClient client(base, std::nullopt, "m");
    QEventLoop loop;
    std::size_t n = 0;
    bool ok = false;
    QObject::connect(&client, &ChatCompletionClient::streamEvent, &client, [&](const ChatStreamEvent&) { ++n; });
    QObject::connect(&client, &ChatCompletionClient::finished, &loop, [&] {
      ok = true;
      loop.quit();
    });
    QObject::connect(&client, &ChatCompletionClient::failed, &loop, [&](const ChatCompletionError& e) {
      state.SkipWithError(e.description().c_str());
      loop.quit();
    });
    const double c0 = threadCpuSeconds(), p0 = processCpuSeconds();
    client.stream(conv);
    loop.exec();
    cpu += threadCpuSeconds() - c0;
    all += processCpuSeconds() - p0;
    if (!ok) break;
    if (n != chunks + 1) state.SkipWithError("wrong number of events");
    events += n;
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["main_us_per_event"] = events ? cpu * 1e6 / static_cast<double>(events) : 0;
  // Every thread of the process: the server's, Qt's network thread, the main one.
  state.counters["process_us_per_event"] = events ? all * 1e6 / static_cast<double>(events) : 0;
}
BENCHMARK(BM_StreamThroughClient)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<ChatMessage> largeConversation() {
  // 500 messages, 2 MB of text: users and assistants with tool calls and
  // their results, with escapes and non-ASCII text in the mix.
  std::vector<ChatMessage> conv;
  const std::string chunk = "line of code with \"quotes\", a tab\t and \u00e9\u00e8 text\n";
  std::string body;
  while (body.size() < 5200) body += chunk;
  conv.push_back(ChatMessage::system(body));
  for (int i = 1; i < 500; ++i) {
    switch (i % 4) {
      case 0: conv.push_back(ChatMessage::user(body)); break;
      case 1:
        conv.push_back(ChatMessage::assistant(body.substr(0, 1000),
                                              std::vector<ToolCall>{{"call_" + std::to_string(i), "read_file",
                                                                     R"({"path":"src/main.cpp"})"}}));
        break;
      case 2: conv.push_back(ChatMessage::tool(body, "call_" + std::to_string(i - 1))); break;
      default: conv.push_back(ChatMessage::assistant(body, std::nullopt, std::string(200, 'r'))); break;
    }
  }
  return conv;
}

void BM_RequestBody(benchmark::State& state) {
  const auto conv = largeConversation();
  std::size_t bytes = 0;
  for (const auto& m : conv) bytes += m.text.size();
  const std::vector<nlohmann::json> tools(6, nlohmann::json{{"type", "function"}, {"function", {{"name", "bash"}}}});
  for (auto _ : state) {
    auto body = requestBody(conv, std::string("qwen"), tools);
    if (state.range(0)) {
      auto out = compactJson(body);
      benchmark::DoNotOptimize(out->data());
    }
    benchmark::DoNotOptimize(body);
  }
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["messages"] = static_cast<double>(conv.size());
}
BENCHMARK(BM_RequestBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
