/*
 * Pins down the events an agent emits and the bounded channel that carries them from producers to
 * one reader. The first tests fix the order, names and written forms of the event types; the rest
 * drive both channel ends through the non-blocking, awaiting and timed calls. Between them they
 * set the channel's contract: ordinary events may be dropped when it is full, the end-of-turn
 * event may not, and closing it releases whoever waits.
 */
#include "agent/agent_events.h"
#include "agent/event_channel.h"
#include "base/runtime.h"

#include <gtest/gtest.h>

#include "event_printing.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

namespace fennowl::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AgentEvent, KindsAreInDeclarationOrder) {
  // One default-constructed event per alternative, so the position in this array must equal the
  // variant's index. A new kind needs an entry here and in the names below, and a new count in
  // both the assertion and the loop.
  const AgentEvent kinds[] = {Text{},
                              Thinking{},
                              ToolProgress{},
                              ToolStart{},
                              ToolDone{},
                              TokenRate{},
                              ContextUsage{},
                              Warning{},
                              Done{},
                              ServerRestarted{},
                              UserPrompt{},
                              Plan{},
                              Diagnosis{},
                              StepStart{},
                              StepComplete{},
                              MemoryWarning{},
                              ModelSwap{},
                              PromotionAvailable{},
                              CommandOutput{},
                              Classification{},
                              ModelSwitch{}};
  static_assert(std::variant_size_v<AgentEvent> == 21);
  const char* names[] = {"Text",         "Thinking",      "ToolProgress",   "ToolStart",          "ToolDone",
                         "TokenRate",    "ContextUsage",  "Warning",        "Done",               "ServerRestarted",
                         "UserPrompt",   "Plan",          "Diagnosis",      "StepStart",          "StepComplete",
                         "MemoryWarning", "ModelSwap",    "PromotionAvailable", "CommandOutput",  "Classification",
                         "ModelSwitch"};
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(kinds[i].index(), i);
    EXPECT_EQ(kind_name(kinds[i]), names[i]);
  }
  // Events cross threads by value: nothing in them is shared.
  static_assert(std::is_nothrow_move_constructible_v<AgentEvent>);
}

TEST(StepStatus, WrittenFormsAndSeverity) {
  EXPECT_EQ(to_string(StepStatus::Pass), "pass");
  EXPECT_EQ(to_string(StepStatus::Warn), "warn");
  EXPECT_EQ(to_string(StepStatus::Fail), "fail");
  // The result must not depend on which argument comes first: Pass with Warn gives Warn both ways
  // round. Fail outranks Warn, and Warn outranks Pass.
  EXPECT_EQ(worse(StepStatus::Pass, StepStatus::Warn), StepStatus::Warn);
  EXPECT_EQ(worse(StepStatus::Warn, StepStatus::Pass), StepStatus::Warn);
  EXPECT_EQ(worse(StepStatus::Warn, StepStatus::Fail), StepStatus::Fail);
  EXPECT_EQ(worse(StepStatus::Fail, StepStatus::Pass), StepStatus::Fail);
  EXPECT_EQ(worse(StepStatus::Pass, StepStatus::Pass), StepStatus::Pass);
}

TEST(RoutingDecision, DisplayIsKindColonReason) {
  using router::RoutingDecision;
  EXPECT_EQ(router::to_string(RoutingDecision::conversation("conversational intent (score=0.812)")),
            "Conversation: conversational intent (score=0.812)");
  EXPECT_EQ(router::to_string(RoutingDecision::fast_path("x")), "FastPath: x");
  EXPECT_EQ(router::to_string(RoutingDecision::standard("x")), "Standard: x");
  EXPECT_EQ(router::to_string(RoutingDecision::plan_first("x")), "PlanFirst: x");
  EXPECT_EQ(router::to_string(RoutingDecision::caution("x")), "Caution: x");
}

TEST(ClassificationOutput, DisplayHasThreeDimensionLines) {
  // 0.8125 is exact in binary and lies halfway between 0.812 and 0.813, so three decimals round it
  // to the even digit, 0.812. The empty third dimension checks that its label is still printed,
  // with nothing after the colon.
  classifier::ClassificationOutput c{
      {"intent", {{"bugfix", 0.8125F}, {"plan", 0.4F}, {"conversation", 0.0F}, {"typo", -0.25F}}},
      {"capability", {{"SSH", 0.5F}}},
      {"difficulty", {}}};
  EXPECT_EQ(classifier::to_string(c),
            "Classification:\n"
            "  intent: bugfix=0.812 plan=0.400 conversation=0.000 typo=-0.250\n"
            "  capability: SSH=0.500\n"
            "  difficulty:\n");
  EXPECT_EQ(classifier::top_display(c.capability), "SSH=0.500");
  // A dimension without entries gives an empty string, so callers need no check of their own
  // first.
  EXPECT_EQ(classifier::top_display(c.difficulty), "");
}

// ---- the channel ----

std::vector<AgentEvent> drain_now(EventReceiver& rx) {
  std::vector<AgentEvent> out;
  while (auto ev = rx.try_receive()) out.push_back(std::move(*ev));
  return out;
}

TEST(EventChannel, FullChannelDropsOrdinaryEventsButNeverTheTurnEnd) {
  // Capacity 4 is used up by the loop below, so the later sends meet a full channel.
  auto [tx, rx] = make_event_channel(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(Text{std::to_string(i)}));
  // Full: the sink returns at once and the event is gone.
  EXPECT_FALSE(tx.try_send(Text{"lost"}));
  EXPECT_FALSE(tx.try_send(Warning{"lost too"}));
  tx(Text{"lost through the sink form"});
  // The end of the turn still gets through, also twice in a row.
  EXPECT_TRUE(tx.try_send(Done{}));
  EXPECT_TRUE(tx.try_send(Done{}));

  auto got = drain_now(rx);
  // Four texts plus two end-of-turn events: the capacity bounds ordinary events only, so the queue
  // can grow past 4. The dropped events leave no gap, and the order of sending is kept.
  ASSERT_EQ(got.size(), 6U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], AgentEvent(Text{std::to_string(i)}));
  EXPECT_EQ(got[4], AgentEvent(Done{}));
  EXPECT_EQ(got[5], AgentEvent(Done{}));
  // Once read, there is room again.
  EXPECT_TRUE(tx.try_send(Text{"again"}));
}

TEST(EventChannel, DefaultCapacityIs256) {
  auto [tx, rx] = make_event_channel();
  int accepted = 0;
  // Nobody reads during the loop, so the first 256 sends succeed and the other 44 are refused.
  for (int i = 0; i < 300; ++i) accepted += tx.try_send(TokenRate{double(i)}) ? 1 : 0;
  EXPECT_EQ(accepted, 256);
  EXPECT_TRUE(tx.try_send(Done{}));
  // 256 accepted rates plus the Done that went in over the limit.
  EXPECT_EQ(rx.size(), 257U);
}

TEST(EventChannel, ClosedChannelDropsEverythingSilently) {
  auto [tx, rx] = make_event_channel(4);
  ASSERT_TRUE(tx.try_send(Text{"queued"}));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(Text{"a"}));
  EXPECT_FALSE(tx.try_send(Done{}));
  tx(Warning{"w"});  // the sink form neither throws nor blocks
  // The text queued before close() is gone as well: closing from the reading side discards what is
  // waiting, unlike the case where the senders go away.
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  rt::Runtime runtime(1, 1);
  // Both awaiting calls must finish at once on a closed channel; if either one waited, block_on
  // would hang the test.
  EXPECT_FALSE(runtime.block_on(tx.send(Text{"waits for nothing"})));
  EXPECT_EQ(runtime.block_on(rx.receive()), std::nullopt);
}

TEST(EventChannel, DroppingTheReceiverClosesTheChannel) {
  auto pair = make_event_channel(4);
  // This is a copy, so pair.first stays a live sender too. The channel must close because its
  // receiver goes, whatever number of senders remain.
  EventSender tx = pair.first;
  { EventReceiver gone = std::move(pair.second); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(Done{}));
}

TEST(EventChannel, ReceiverSeesQueuedEventsThenTheEndWhenSendersAreGone) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(8);
  {
    // Moved, not copied: a handle left in the outer tx would keep the channel open, and the last
    // receive below would wait forever instead of reporting the end.
    EventSender a = std::move(tx);
    EventSender b = a;  // a second producer keeps the channel open
    a.try_send(Text{"1"});
    b.try_send(Done{});
  }
  // Both senders are already destroyed here, yet their two events are still delivered, in order,
  // before the empty result marks the end.
  EXPECT_EQ(runtime.block_on(rx.receive()), AgentEvent(Text{"1"}));
  EXPECT_EQ(runtime.block_on(rx.receive()), AgentEvent(Done{}));
  EXPECT_EQ(runtime.block_on(rx.receive()), std::nullopt);
}

TEST(EventChannel, AwaitingSendWaitsForRoom) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(2);
  ASSERT_TRUE(tx.try_send(Text{"a"}));
  ASSERT_TRUE(tx.try_send(Text{"b"}));

  std::atomic<int> finished{0};
  // The coroutine runs on the runtime's own threads, so this thread is free to watch the future
  // and to make room later.
  auto fut = asio::co_spawn(
      runtime.io(),
      [&, sender = tx]() -> rt::Task<bool> {
        // (g++ 12 mishandles class temporaries inside co_await expressions:
        // build the event first.)
        AgentEvent ev = ModelSwap{"big", "small", "memory"};
        bool ok = co_await sender.send(std::move(ev));
        finished = 1;
        co_return ok;
      },
      asio::use_future);
  // The sender cannot finish while the channel is full.
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  // The flag is set only after the awaited send returns, so zero shows that the coroutine is still
  // held inside send().
  EXPECT_EQ(finished.load(), 0);

  // Taking one event frees one of the two slots, which is what lets the waiting send complete.
  EXPECT_EQ(rx.try_receive(), AgentEvent(Text{"a"}));
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(rx.try_receive(), AgentEvent(Text{"b"}));
  // The delayed event comes out after "b", so a send that had to wait still joins at the back of
  // the queue.
  EXPECT_EQ(rx.try_receive(), AgentEvent(ModelSwap{"big", "small", "memory"}));
}

TEST(EventChannel, AwaitingSendIsReleasedWhenTheChannelCloses) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(1);
  ASSERT_TRUE(tx.try_send(Text{"a"}));
  auto fut = asio::co_spawn(runtime.io(), tx.send(Text{"b"}), asio::use_future);
  // The only slot is taken, so the send is still pending when close() is called; otherwise its
  // release would not be tested.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  rx.close();
  // A false result tells the producer that its event was not delivered.
  EXPECT_FALSE(fut.get());
}

TEST(EventChannel, ReceiveForTimesOutThenGetsALateEvent) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(8);
  auto r = runtime.block_on(rx.receive_for(20ms));
  EXPECT_EQ(r.status, EventReceiver::Status::Timeout);

  // The event is sent about 30 ms into the second wait, so the reader is normally already waiting.
  // The 10 s limit is only a ceiling for a failing run.
  std::thread producer([sender = tx] {
    std::this_thread::sleep_for(30ms);
    sender.try_send(Warning{"late"});
  });
  auto late = runtime.block_on(rx.receive_for(10s));
  // Joined before the checks, so the thread has ended whatever they find; destroying a joinable
  // std::thread would terminate the program.
  producer.join();
  EXPECT_EQ(late.status, EventReceiver::Status::Event);
  EXPECT_EQ(late.event, AgentEvent(Warning{"late"}));

  rx.close();
  EXPECT_EQ(runtime.block_on(rx.receive_for(10s)).status, EventReceiver::Status::Closed);
}

TEST(EventChannel, TimedWaitsLeaveNothingBehind) {
  // Waits whose time ran out must leave the channel taking events, and the
  // marks that end them never surface as events nor hide one.
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime.block_on(rx.receive_for(1ms)).status, EventReceiver::Status::Timeout);
  EXPECT_TRUE(tx.try_send(Text{"a"}));
  // Queued before this wait began: delivered, however short the wait.
  auto a = runtime.block_on(rx.receive_for(0ms));
  EXPECT_EQ(a.status, EventReceiver::Status::Event);
  EXPECT_EQ(a.event, AgentEvent(Text{"a"}));
  EXPECT_TRUE(tx.try_send(Text{"b"}));
  EXPECT_EQ(rx.try_receive(), AgentEvent(Text{"b"}));
  EXPECT_TRUE(tx.try_send(Text{"c"}));
  EXPECT_EQ(runtime.block_on(rx.receive()), AgentEvent(Text{"c"}));
  // The size must be zero after six sends and waits of mixed kinds: a leftover mark from a
  // timed-out wait would be counted here.
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(EventChannel, ManyProducersKeepTheirOwnOrder) {
  rt::Runtime runtime(4, 1);
  auto [tx, rx] = make_event_channel(16);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;

  // Each producer awaits room, so nothing is dropped and every producer's
  // events must arrive in its own order.
  std::vector<std::future<void>> futs;
  for (int p = 0; p < kProducers; ++p) {
    futs.push_back(asio::co_spawn(
        runtime.io(),
        [p, sender = tx]() -> rt::Task<void> {
          // The first field carries the producer's number and the second a running count, which
          // the reader uses to check the order per producer.
          for (int i = 0; i < kEach; ++i) co_await sender.send(ContextUsage{std::uint64_t(p), std::uint64_t(i)});
        },
        asio::use_future));
  }
  tx = make_event_channel(1).first;  // our own handle goes; producers keep theirs

  // next[p] is the count expected next from producer p. Events of different producers may
  // interleave freely; only the order within each one is checked.
  std::vector<std::uint64_t> next(kProducers, 0);
  int received = 0;
  auto reader = [&]() -> rt::Task<void> {
    // The loop ends when the last producer drops its handle and the queue is empty, so no end
    // event is needed.
    while (auto ev = co_await rx.receive()) {
      const auto& u = std::get<ContextUsage>(*ev);
      EXPECT_EQ(u.total, next[u.used]);
      next[u.used] = u.total + 1;
      ++received;
    }
  };
  runtime.block_on(reader());
  for (auto& f : futs) f.get();
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(EventChannel, TurnEndArrivesWhileTheReaderLagsBehindAFloodOfText) {
  // A producer that never waits floods the channel while the reader is slow;
  // the reader must still see the Done that ends the turn, after everything
  // it did receive.
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = make_event_channel(8);
  // The handle moves into the thread, so the channel closes when the thread ends. Should Done be
  // lost, the reader would get the end of the channel and return -1 instead of hanging.
  std::thread producer([sender = std::move(tx)] {
    for (int i = 0; i < 5000; ++i) sender(Text{"x"});
    sender(Done{});
  });
  auto reader = [&]() -> rt::Task<int> {
    int texts = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      auto ev = co_await rx.receive();
      if (!ev) co_return -1;  // channel ended without a Done
      if (std::holds_alternative<Done>(*ev)) co_return texts;
      ++texts;
      // A pause after each text keeps the reader slower than the producer, so the 8 slots fill up
      // and texts get dropped.
      t.expires_after(50us);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  const int texts = runtime.block_on(reader());
  producer.join();
  // The first 8 texts always find room in the empty channel and come before Done, so fewer than 8
  // means a loss; 5000 would mean that nothing was dropped.
  EXPECT_GE(texts, 8);
  EXPECT_LE(texts, 5000);
}

}  // namespace
}  // namespace fennowl::agent
