// Chat session files: loading a long conversation, starting the store over
// many session files, and appending one message.
//
// Targets: a 10,000-entry (~20 MB) session loads in under 300 ms; the store
// starts over 500 files in under 500 ms; an append takes under 1 ms.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/paths.h"
#include "chat/console.h"
#include "sessions/chat_session.h"
#include "test_support.h"

namespace {

using namespace fennowl;
using namespace fennowl::app;
using Role = ChatMessage::Role;

// A session of `count` entries whose messages carry `textBytes` of text
// each: users, assistants with a tool call, tool results.
std::filesystem::path writeSession(int count, std::size_t textBytes) {
  ChatSession s;
  const std::string text(textBytes, 'w');
  for (int i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        s.persistMessage(ChatMessage::user(text));
        break;
      case 1:
        s.persistMessage(ChatMessage::assistant(text,
                                                std::vector<ToolCall>{
                                                    {"call_" + std::to_string(i), "read", R"({"path":"src/main.cpp"})"}},
                                                std::string("thinking about it")),
                         std::string("qwen"), std::nullopt, 1200, 80);
        break;
      default:
        s.persistMessage(ChatMessage::tool(text, "call_" + std::to_string(i - 1)));
    }
  }
  return *s.fileURL;
}

struct Home {
  Home() {
    paths::set_home_override_for_testing(dir.path().string());
    setConsoleSink([](const std::string&) {});
  }
  ~Home() { paths::clear_home_override_for_testing(); }
  test::TempDir dir;
};

void BM_LoadLongConversation(benchmark::State& state) {
  Home home;
  const auto file = writeSession(10000, 2000);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  for (auto _ : state) {
    auto loaded = ChatSessionPersistence::loadConversation(file);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadLongConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoreStartWith500Files(benchmark::State& state) {
  Home home;
  for (int i = 0; i < 500; ++i) writeSession(30, 400);
  for (auto _ : state) {
    ChatSessionStore store;
    benchmark::DoNotOptimize(store.sessions.size());
  }
}
BENCHMARK(BM_StoreStartWith500Files)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AppendMessage(benchmark::State& state) {
  Home home;
  ChatSession s;
  const ChatMessage m = ChatMessage::assistant(std::string(500, 'a'));
  s.persistMessage(m);
  for (auto _ : state) benchmark::DoNotOptimize(s.persistMessage(m, std::string("qwen"), std::nullopt, 100, 20));
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
