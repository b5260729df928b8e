/*
 * Drives ChatCompletionClient through real HTTP exchanges with a scripted fake server and checks
 * what comes out at both ends: the signals the client emits and the requests the server received.
 * A typical test queues the answers first, builds a client on the server's port or base URL,
 * attaches a Recorder, calls stream() and then spins the event loop until an ending signal
 * arrives. The order matters, because results are delivered only while the event loop runs and a
 * Recorder hears nothing emitted before it was connected. Clients built from a port ask the server
 * for its model name before they post the chat request, while those given a URL and a model post
 * at once. The remaining tests cover error texts, the TLS backend and the context size probe,
 * which reports through a callback instead of signals.
 */
#include "chat/chat_client.h"

#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QSslSocket>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "chat_test_support.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace sse = ::fennowl::fakes::sse;
using nlohmann::json;
using namespace std::chrono_literals;

// Everything one client delivers.
struct Recorder {
  std::vector<ChatStreamEvent> events;
  int finished = 0, cancelled = 0;
  std::vector<ChatCompletionError> errors;
  // The lambdas capture this, so a Recorder must stay at the address where it was built. The
  // client is the context object, so the connections end with it. Qt calls receivers in the order
  // they were connected, so a test that connects its own receiver afterwards finds the current
  // event already in events.
  explicit Recorder(ChatCompletionClient& c) {
    QObject::connect(&c, &ChatCompletionClient::streamEvent, &c, [this](const ChatStreamEvent& e) { events.push_back(e); });
    QObject::connect(&c, &ChatCompletionClient::finished, &c, [this] { ++finished; });
    QObject::connect(&c, &ChatCompletionClient::cancelled, &c, [this] { ++cancelled; });
    QObject::connect(&c, &ChatCompletionClient::failed, &c,
                     [this](const ChatCompletionError& e) { errors.push_back(e); });
  }
  // A stream must end in exactly one of the three ways, so this sum is also the number of streams
  // that have ended.
  int ends() const { return finished + cancelled + static_cast<int>(errors.size()); }
  // n counts endings since the Recorder was built, not since the last call: after a second
  // stream() on the same client, wait for 2, since 1 is already reached.
  bool waitEnd(int n = 1) { return testing::waitUntil([&] { return ends() >= n; }); }
};

const std::vector<ChatMessage> kConversation = {ChatMessage::system("be brief"), ChatMessage::user("hello")};

TEST(ChatClient, StreamsEventsInOrderAndSendsTheBody) {
  ::fennowl::fakes::FakeChatServer server;
  // Raw pieces put the cuts where they hurt: inside the opening think tag, inside the arguments of
  // one tool call, and with call index 1 arriving before index 0. The last piece follows the end
  // marker and must leave no event.
  server.push_sse_raw({
      sse::content("Sure <thi") + "\n\n",
      sse::content("nk>plan") + "\n\n" + sse::content("ning</think>Done") + "\n\n",
      sse::reasoning("native") + "\n\n",
      sse::tool_call(1, "c2", "grep", R"({"q":"x"})") + "\n\n",
      sse::tool_call(0, "c1", "read_file", R"({"path":)") + "\n\n" + sse::tool_call(0, std::nullopt, "", R"("a"})") +
          "\n\n",
      sse::finish("tool_calls") + "\n\n",
      R"(data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7}})" "\n\n",
      "data:  [DONE] \n\n",
      sse::content("after done") + "\n\n",
  });
  // The extra fields are merged into the body. The stream entry must change nothing there, since
  // the expected body below adds only reasoning_format to what requestBody gives.
  ChatCompletionClient client(server.port(), "fallback", json{{"reasoning_format", "none"}, {"stream", true}});
  Recorder rec(client);
  testing::ConsoleLines console;
  const json tool = {{"type", "function"}, {"function", {{"name", "grep"}}}};
  client.stream(kConversation, std::vector<json>{tool});
  EXPECT_TRUE(client.isStreaming());
  EXPECT_TRUE(rec.events.empty());  // nothing from inside the call
  ASSERT_TRUE(rec.waitEnd());
  EXPECT_EQ(rec.finished, 1);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_FALSE(client.isStreaming());
  // "Sure <thi" yields only "Sure ", because the rest may be the start of a tag. "nk>plan"
  // completes the tag, so "plan" is thinking, and "ning</think>Done" splits into the end of the
  // thinking and new content. The tool call fragments come out as one event, sorted by index: the
  // two parts of c1 join to {"path":"a"}, and c1 precedes c2 although it arrived later.
  const std::vector<ChatStreamEvent> expected = {
      event::Content{"Sure "},
      event::Thinking{"plan"},
      event::Thinking{"ning"},
      event::Content{"Done"},
      event::Thinking{"native"},
      event::ToolCalls{{{"c1", "read_file", R"({"path":"a"})"}, {"c2", "grep", R"({"q":"x"})"}}},
      event::Usage{11, 7},
      event::Done{},
  };
  EXPECT_EQ(rec.events, expected);

  const auto reqs = server.requests();
  // One stream from a client built on a port costs two requests: the model lookup, then the chat
  // request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[1].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  json body = reqs[1].body_json();
  // The model is the name the server listed, not "fallback", which counts only when the lookup
  // gives nothing usable.
  json want = requestBody(kConversation, "fake-model", std::vector<json>{tool});
  want["reasoning_format"] = "none";
  EXPECT_EQ(body, want);
}

// A request body of megabytes goes up whole, and not through this thread:
// its event loop sees the answer, not the upload's pieces.
TEST(ChatClient, ALargeBodyGoesUpWholeOffTheMainThread) {
  ::fennowl::fakes::FakeChatServer server;
  server.push_sse({sse::content("ok"), sse::done()});
  // The text holds characters that take several bytes in UTF-8, so a count of characters used as a
  // count of bytes, or a character damaged at a cut, would break the comparison below.
  std::string big;
  while (big.size() < 4 * 1024 * 1024) big += "line \u00e9\u4e2d of a large tool result\n";
  const std::vector<ChatMessage> conversation = {ChatMessage::user("read it"), ChatMessage::tool(big, "c1")};
  // Calls queued from other threads reach an object as MetaCall events. Installed on the
  // application object, the filter sees those for objects in the main thread, and returning false
  // lets them through unchanged.
  struct MetaCalls : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MetaCall) ++count;
      return false;
    }
  } calls;
  // A given model name avoids the lookup, whose own events would otherwise add to the count.
  ChatCompletionClient client(QUrl(QString::fromStdString(server.base_url())), std::nullopt, "m");
  Recorder rec(client);
  qApp->installEventFilter(&calls);
  client.stream(conversation);
  // The result is kept rather than asserted at once, because a failing ASSERT_TRUE returns from
  // the test and would skip the removal of the filter.
  const bool ended = rec.waitEnd();
  qApp->removeEventFilter(&calls);
  ASSERT_TRUE(ended);
  EXPECT_EQ(rec.finished, 1);
  ASSERT_EQ(server.chat_requests().size(), 1u);
  EXPECT_EQ(server.chat_requests()[0].body_json()["messages"][1]["content"], big);
  // A few for the answer and the body's builder; a 4 MB upload handed over
  // piece by piece would be hundreds.
  EXPECT_LT(calls.count, 40);
}

TEST(ChatClient, CommentLinesAndNoEndMarker) {
  ::fennowl::fakes::FakeChatServer server;
  // The comment and the event line yield no events. The lone "<" is held back as a possible tag
  // start and must be released as content ahead of the tool calls. The server closes without an
  // end marker, and that still counts as a normal finish with a Done event.
  server.push_sse({": keep-alive", "event: message", sse::content("partial <"), sse::tool_call(0, "t", "bash", "{}")});
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  EXPECT_EQ(rec.events, (std::vector<ChatStreamEvent>{event::Content{"partial "}, event::Content{"<"},
                                                      event::ToolCalls{{{"t", "bash", "{}"}}}, event::Done{}}));
  EXPECT_EQ(rec.finished, 1);
}

TEST(ChatClient, ALastLineWithoutLineFeedStillCounts) {
  ::fennowl::fakes::FakeChatServer server;
  // The second piece ends without any line feed, so its line is complete only because the response
  // ends. A parser that waits for a line feed would lose "y".
  server.push_sse_raw({sse::content("x") + "\n\n", sse::content("y")});
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  EXPECT_EQ(rec.events, (std::vector<ChatStreamEvent>{event::Content{"x"}, event::Content{"y"}, event::Done{}}));
}

TEST(ChatClient, ThinkStateDoesNotCarryIntoTheNextStream) {
  ::fennowl::fakes::FakeChatServer server;
  // The think tag is never closed here. If that state survived, the next answer would be reported
  // as Thinking instead of Content.
  server.push_sse({sse::content("<think>unfinished"), sse::done()});
  server.push_sse({sse::content("a plain answer"), sse::done()});
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  // Only the events are cleared. The finished count stays at 1, which is why the next wait asks
  // for 2.
  rec.events.clear();
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd(2));
  EXPECT_EQ(rec.events, (std::vector<ChatStreamEvent>{event::Content{"a plain answer"}, event::Done{}}));
}

TEST(ChatClient, ErrorStatusLogsTheServersMessage) {
  ::fennowl::fakes::FakeChatServer server;
  // The first body carries a message the client can extract. The second is not JSON, so only the
  // status code is left to report.
  server.push_status(503, R"({"error":{"message":"model is loading","type":"unavailable"}})");
  server.push_status(500, "not json", "text/plain");
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  testing::ConsoleLines console;
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd(2));
  ASSERT_EQ(rec.errors.size(), 2u);
  // The reason goes on a line of its own below the general text, and without a reason that line is
  // absent. The console line, checked further down, puts "HTTP 500" in the place of a missing
  // reason.
  EXPECT_EQ(rec.errors[0], ChatCompletionError::badStatus(503, "model is loading"));
  EXPECT_EQ(rec.errors[0].description(), "The model server returned an error (HTTP 503).\nmodel is loading");
  EXPECT_EQ(rec.errors[1], ChatCompletionError::badStatus(500));
  EXPECT_EQ(rec.errors[1].description(), "The model server returned an error (HTTP 500).");
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(rec.finished, 0);
  EXPECT_EQ(console.lines, (std::vector<std::string>{"[CV] server error 503: model is loading",
                                                     "[CV] server error 500: HTTP 500"}));
}

TEST(ChatClient, TheServersReasonIsShownShortAndPrintable) {
  struct Case {
    std::string name, body, reason;
  };
  const std::string overflow = "request (4333 tokens) exceeds the available context size (4096 tokens)";
  // 500 characters exceed the limit of 300, so the expected reason is 300 of them followed by the
  // three UTF-8 bytes of one ellipsis character.
  const std::string longReason(500, 'r');
  const std::vector<Case> cases = {
      {"context overflow",
       R"({"error":{"code":400,"message":")" + overflow + R"(","type":"exceed_context_size_error"}})", overflow},
      {"a long reason is cut", R"({"error":{"message":")" + longReason + R"("}})",
       std::string(300, 'r') + "\xE2\x80\xA6"},
      {"line breaks and control characters", R"({"error":{"message":"two\nlines\u0007 "}})", "two lines"},
      {"an error that is no object", R"({"error":"plain"})", ""},
      // Read up to a bound: a huge body ends the request unparsed.
      {"a body past the bound", R"({"error":{"message":")" + std::string(200 * 1024, 'x') + R"("}})", ""},
  };
  for (const auto& c : cases) {
    ::fennowl::fakes::FakeChatServer server;
    server.push_status(400, c.body);
    ChatCompletionClient client(server.port(), std::nullopt);
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd()) << c.name;
    ASSERT_EQ(rec.errors.size(), 1u) << c.name;
    EXPECT_EQ(rec.errors[0], ChatCompletionError::badStatus(400, c.reason)) << c.name;
  }
}

TEST(ChatClient, ModelNameFallsBackWhenTheServerNamesNone) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> fallback;
    // No value here means the body must have no model key at all, which differs from sending an
    // empty name.
    std::optional<std::string> sent;
  };
  // The first listed name wins, but only if the whole list is sound: the 7 next to "m1" makes the
  // client use the fallback. An empty id, an empty list, a body that is no object and an error
  // status do the same. An empty fallback counts as none.
  const std::vector<Case> cases = {
      {200, R"({"data":[]})", "Qwen 27B", "Qwen 27B"},
      {200, R"({"data":[]})", std::string(), std::nullopt},
      {200, R"({"data":[]})", std::nullopt, std::nullopt},
      {200, R"({"data":[{"id":""}]})", "fb", "fb"},
      {200, R"({"data":[{"id":"m1"},7]})", "fb", "fb"},
      {200, R"({"data":[{"id":"m1"},{"id":"m2"}]})", "fb", "m1"},
      {500, R"({"data":[{"id":"m1"}]})", "fb", "fb"},
      {200, "[]", "fb", "fb"},
  };
  for (const auto& c : cases) {
    ::fennowl::fakes::FakeChatServer server;
    server.set_models(c.status, c.body);
    server.push_sse({sse::done()});
    ChatCompletionClient client(server.port(), c.fallback);
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd()) << c.body;
    // chat_requests() leaves out the model lookup, so exactly one entry is expected whatever the
    // lookup gave.
    const auto posts = server.chat_requests();
    ASSERT_EQ(posts.size(), 1u);
    const json body = posts[0].body_json();
    if (c.sent)
      EXPECT_EQ(body.value("model", ""), *c.sent) << c.body;
    else
      EXPECT_FALSE(body.contains("model")) << c.body;
  }
}

TEST(ChatClient, CloudClientSendsItsKeyAndModelWithoutAsking) {
  ::fennowl::fakes::FakeChatServer server;
  server.push_sse({sse::content("ok"), sse::done()});
  server.push_sse({sse::done()});
  // The base URL has a path of its own, which must be kept: /v1/chat/completions is appended to it
  // and does not replace it.
  const QUrl base(QString::fromStdString(server.base_url() + "/compatible-mode"));
  {
    ChatCompletionClient client(base, "sk-123", "qwen3.6-flash", json{{"enable_thinking", false}});
    EXPECT_EQ(client.endpointURL().toString().toStdString(),
              server.base_url() + "/compatible-mode/v1/chat/completions");
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd());
  }
  {
    // Without a key the Authorization header must be absent, not sent with an empty value.
    ChatCompletionClient client(base, std::nullopt, "qwen3.6-flash");
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd());
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // no model lookup
  EXPECT_EQ(reqs[0].target, "/compatible-mode/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-123");
  EXPECT_EQ(reqs[0].body_json()["model"], "qwen3.6-flash");
  EXPECT_EQ(reqs[0].body_json()["enable_thinking"], false);
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
}

TEST(ChatClient, CancelMidStreamClosesTheConnection) {
  ::fennowl::fakes::FakeChatServer server;
  std::vector<std::string> lines;
  // 400 pieces at 20 ms each take about 8 s, so a cancel at the third event comes long before the
  // stream could end by itself.
  for (int i = 0; i < 400; ++i) lines.push_back(sse::content("tok "));
  lines.push_back(sse::done());
  server.push_sse(lines, 20ms);
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  // Connected after the Recorder, so the size already includes the event being delivered and the
  // cancel happens during the third one.
  QObject::connect(&client, &ChatCompletionClient::streamEvent, &client, [&](const ChatStreamEvent&) {
    if (rec.events.size() == 3) client.cancel();  // from inside a receiver
  });
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  EXPECT_EQ(rec.cancelled, 1);
  EXPECT_EQ(rec.finished, 0);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.events.size(), 3u);
  EXPECT_TRUE(testing::waitUntil([&] { return server.disconnects() == 1; }));
  // Time for about five more pieces. Neither a late event nor a second ending may show up.
  QTest::qWait(100);
  EXPECT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.ends(), 1);
  client.cancel();  // nothing runs: nothing happens
  EXPECT_EQ(rec.ends(), 1);
}

TEST(ChatClient, AReceiverMayDestroyTheClient) {
  ::fennowl::fakes::FakeChatServer server;
  // All events travel in one piece, so the client probably has more to deliver when the second one
  // is received.
  server.push_sse_raw({sse::content("a") + "\n\n" + sse::content("b") + "\n\n" + sse::content("c") + "\n\n" +
                       sse::done() + "\n\n"});
  auto* client = new ChatCompletionClient(server.port(), std::nullopt);
  int seen = 0;
  bool gone = false;
  // This connection has no context object and the flag lives in the test, so the flag can still be
  // set while the client is being destroyed.
  QObject::connect(client, &QObject::destroyed, [&] { gone = true; });
  QObject::connect(client, &ChatCompletionClient::streamEvent, client, [&](const ChatStreamEvent&) {
    // After each signal the client must check that it still exists before touching its members or
    // going on to the next event. Otherwise "c" would be delivered from freed memory.
    if (++seen == 2) delete client;  // in the middle of one batch of events
  });
  client->stream(kConversation);
  ASSERT_TRUE(testing::waitUntil([&] { return gone; }));
  QTest::qWait(50);
  EXPECT_EQ(seen, 2);
}

TEST(ChatClient, CancelWhileAskingForTheModel) {
  ::fennowl::fakes::FakeChatServer server;
  ::fennowl::fakes::ScriptedResponse hang;
  hang.hang = true;
  server.set_models_response(hang);
  ChatCompletionClient client(server.port(), std::nullopt);
  Recorder rec(client);
  client.stream(kConversation);
  // Waiting until the server has the lookup makes sure the cancel falls between the two requests,
  // not before the first.
  ASSERT_TRUE(testing::waitUntil([&] { return server.requests().size() == 1; }));
  client.cancel();
  // No event loop runs between the two lines, so cancel() must emit the signal before it returns.
  EXPECT_EQ(rec.cancelled, 1);
  QTest::qWait(100);
  EXPECT_EQ(server.chat_requests().size(), 0u);
  EXPECT_EQ(rec.ends(), 1);
}

// A body is built on a pool thread: a stream that ends, or a client that
// goes, while its body is still being built sends nothing and hears nothing.
TEST(ChatClient, ABodyStillBeingBuiltIsDroppedWhenTheStreamEnds) {
  ::fennowl::fakes::FakeChatServer server;
  server.push_sse({sse::content("hi"), sse::done()});
  server.push_sse({sse::content("hi"), sse::done()});
  // The pool's threads are held, so the bodies wait to be built.
  QThreadPool* pool = QThreadPool::globalInstance();
  QSemaphore hold;
  const int threads = pool->maxThreadCount();
  // One blocked task for each thread the pool may use, so nothing queued afterwards can start
  // before the release. The tasks refer to the semaphore on this stack, which is why the pool is
  // drained below.
  for (int i = 0; i < threads; ++i) pool->start([&hold] { hold.acquire(); });
  const QUrl base(QString::fromStdString(server.base_url()));
  // With the model given there is no lookup, so building the body is the first thing this stream
  // waits for.
  ChatCompletionClient cancelled(base, std::nullopt, "m");
  Recorder rec(cancelled);
  cancelled.stream(kConversation);
  auto* gone = new ChatCompletionClient(base, std::nullopt, "m");
  Recorder goneRec(*gone);
  gone->stream(kConversation);
  QCoreApplication::processEvents();  // both requests start; their bodies wait
  cancelled.cancel();
  EXPECT_EQ(rec.cancelled, 1);
  delete gone;
  // The held tasks return and the pool gets to the queued bodies. waitForDone() covers the work on
  // the pool threads, and the wait after it lets results posted to this thread arrive, which must
  // then be ignored.
  hold.release(threads);
  pool->waitForDone();
  QTest::qWait(100);
  EXPECT_EQ(server.chat_requests().size(), 0u);
  EXPECT_EQ(rec.ends(), 1);
  EXPECT_TRUE(rec.events.empty());
  // The client streams again afterwards.
  cancelled.stream(kConversation);
  // The cancelled stream was the first ending, so this one is the second.
  ASSERT_TRUE(rec.waitEnd(2));
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(server.chat_requests().size(), 1u);
}

TEST(ChatClient, IdleLimits) {
  ::fennowl::fakes::FakeChatServer server;
  ::fennowl::fakes::ScriptedResponse hang;
  hang.hang = true;
  ChatClientSession session = ChatClientSession::make(false);
  // The lookup and the chat request have separate idle limits, shortened here so that the hanging
  // answers are given up quickly.
  session.modelsIdle = 200ms;
  session.requestIdle = 300ms;

  // A silent model list only selects the fallback name.
  server.set_models_response(hang);
  server.push_sse({sse::content("hi"), sse::done()});
  {
    ChatCompletionClient client(server.port(), "fb", json::object(), session);
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd());
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(server.chat_requests().at(0).body_json()["model"], "fb");
  }
  // A silent chat request ends with a transport error.
  server.push(hang);
  {
    // The model is given, so the lookup that still hangs on this server is not made and only the
    // chat request can time out.
    ChatCompletionClient client(QUrl(QString::fromStdString(server.base_url())), std::nullopt, "m", json::object(),
                                session);
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], ChatCompletionError::transport("The request timed out."));
  }
  // A stream that keeps talking is not cut by the idle limit, only by the total.
  std::vector<std::string> slow;
  // The 50 ms gaps stay well below the idle limit of 300 ms, yet 200 pieces need about 10 s. With
  // a total of 1500 ms the stream is cut after roughly 30 pieces.
  for (int i = 0; i < 200; ++i) slow.push_back(sse::content("."));
  server.push_sse(slow, 50ms);
  {
    // A copy, so that the total limit applies to this client alone.
    ChatClientSession s = session;
    s.total = 1500ms;
    ChatCompletionClient client(QUrl(QString::fromStdString(server.base_url())), std::nullopt, "m", json::object(), s);
    Recorder rec(client);
    client.stream(kConversation);
    ASSERT_TRUE(rec.waitEnd());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].description(), "The connection to the model server failed: The request timed out.");
    EXPECT_GT(rec.events.size(), 5u);  // far more than one idle limit's worth
  }
}

TEST(ChatClient, TransportFailures) {
  // The lookup fails on this port as well, but that only leaves the model unnamed. The chat
  // request that follows is what reports the single error.
  const std::uint16_t port = test::free_port();
  ChatCompletionClient client(port, std::nullopt);
  Recorder rec(client);
  client.stream(kConversation);
  ASSERT_TRUE(rec.waitEnd());
  ASSERT_EQ(rec.errors.size(), 1u);
  // The wording comes from the network layer, so only the kind and the presence of a text are
  // checked.
  EXPECT_EQ(rec.errors[0].kind, ChatCompletionError::Kind::transport);
  EXPECT_FALSE(rec.errors[0].message.empty());

  // The server reads the request and closes the connection (twice: a
  // request on a reused connection is sent once more).
  ::fennowl::fakes::FakeChatServer server;
  server.push_drop();
  server.push_drop();
  ChatCompletionClient c2(server.port(), std::nullopt);
  Recorder rec2(c2);
  c2.stream(kConversation);
  ASSERT_TRUE(rec2.waitEnd());
  ASSERT_EQ(rec2.errors.size(), 1u);
  EXPECT_EQ(rec2.errors[0].kind, ChatCompletionError::Kind::transport);
  EXPECT_TRUE(rec2.events.empty());

  // A body that cannot be serialised (text that is not UTF-8).
  ChatCompletionClient c3(server.port(), std::nullopt);
  Recorder rec3(c3);
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann::json throws by default when it
  // serialises such text. The failure must arrive as an ordinary failed signal, not as an
  // exception leaving the client.
  c3.stream({ChatMessage::user("\xff bad")});
  ASSERT_TRUE(rec3.waitEnd());
  ASSERT_EQ(rec3.errors.size(), 1u);
  EXPECT_EQ(rec3.errors[0].kind, ChatCompletionError::Kind::transport);
}

TEST(ChatClient, ErrorTexts) {
  EXPECT_EQ(ChatCompletionError::transport("refused").description(),
            "The connection to the model server failed: refused");
  // This kind has a fixed text, unlike a transport error, which appends its message to a common
  // prefix.
  EXPECT_EQ(ChatCompletionError::serverNotReady().description(),
            "The local model server is not ready yet. Start a model, then try again.");
}

TEST(ChatClient, TlsBackendLoads) {
  // Qt loads its TLS backend as a plugin at run time, so a missing plugin or library shows up here
  // and not when the program is linked. The active backend is checked too, because Qt may offer
  // several and choose another.
  EXPECT_TRUE(QSslSocket::supportsSsl());
  EXPECT_TRUE(QSslSocket::availableBackends().contains(QStringLiteral("openssl")));
  EXPECT_EQ(QSslSocket::activeBackend(), QStringLiteral("openssl"));
}

}  // namespace
}  // namespace fennowl::app

namespace fennowl::app {
namespace {

TEST(ChatClient, TheContextSizeProbeGivesUpOnASilentOrTricklingServer) {
  using fennowl::fakes::ScriptedResponse;
  ChatClientSession session = ChatClientSession::make(false);
  // The probe is bounded by the limit of the model lookup, so shortening that one is enough here.
  session.modelsIdle = 300ms;
  ScriptedResponse hang;
  hang.hang = true;
  ScriptedResponse trickle;  // a byte every 100 ms: never idle, never done
  trickle.headers = {{"Content-Type", "application/json"}};
  // 80 pieces at 100 ms each make the 8 s, and each gap is below the idle limit of 300 ms, so an
  // idle limit alone would not stop it. Blanks before a JSON value are valid, so a client that
  // waited to the end would get 4096 and fail the case.
  trickle.pieces = std::vector<std::string>(80, " ");
  trickle.pieces.push_back(R"({"default_generation_settings":{"n_ctx":4096}})");
  trickle.pause = 100ms;
  ScriptedResponse props;
  props.headers = {{"Content-Type", "application/json"}};
  props.pieces = {R"({"default_generation_settings":{"n_ctx":4096}})"};
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::optional<std::uint32_t> size;
  };
  for (const auto& c : std::vector<Case>{{"answers", props, 4096u}, {"silent", hang, std::nullopt},
                                         {"trickling", trickle, std::nullopt}}) {
    ::fennowl::fakes::FakeChatServer server;
    server.set_fixed("GET /props", c.answer);
    ChatCompletionClient client(server.port(), std::nullopt, json::object(), session);
    // Kept apart from size, because a probe that gave up also calls back, with no value. Only this
    // flag tells that from a callback that has not come yet.
    bool called = false;
    std::optional<std::uint32_t> size;
    const auto started = std::chrono::steady_clock::now();
    client.fetchContextSize([&](std::optional<std::uint32_t> n) {
      called = true;
      size = n;
    });
    ASSERT_TRUE(testing::waitUntil([&] { return called; })) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    // Given up long before the trickle (8 s) would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << c.name;
  }
}

}  // namespace
}  // namespace fennowl::app
