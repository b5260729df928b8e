/*
 * Decides which messages of a chat go to the local model server and shrinks them until they fit a
 * share of the model's context. The context size comes from the manifest and one probe per server.
 * Token counts come from the server, with byte sizes as the cheap upper bound tried first. Two
 * asynchronous chains do the long work: a fitting round that counts, drops old messages and counts
 * again, and a compaction that plans a cut, requests one or more summaries and reports a result.
 * The caller then hands that result to applySummary. Callbacks hold weak references, so dropping
 * the keeper or the compaction ends its chain.
 */
#include "chatui/context_keeper.h"

#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "chat/compaction.h"
#include "chat/console.h"
#include "chatui/session_keeper.h"
#include "core/model_selection.h"
#include "sessions/chat_session.h"

namespace fennowl::app::chatui {

namespace {

using Messages = std::vector<const ChatMessage*>;

// Compared with steady clock differences: a count that failed at 5000 ms is tried again from 65000
// ms on.
constexpr std::int64_t kCountRetryMs = 60000;
// Pieces a summary is made of at most: a longer chat loses its middle.
constexpr std::size_t kMaxPieces = 6;
// Times a piece too large for its request is halved at most.
constexpr int kMaxSplits = 8;

// The steady clock does not jump when the system time is changed. Its values mean something only
// as differences.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// About the bytes a message takes in a request (its text and what goes
// with it, and some for its keys): no fewer than the tokens it takes.
std::size_t messageBytes(const ChatMessage& m) {
  // The 32 stands for the keys around a message, so one with only the text "hello" is taken as 37
  // bytes. Images count with their whole base64 text.
  std::size_t n = 32 + m.text.size() + (m.reasoning ? m.reasoning->size() : 0);
  for (const auto& image : m.images) n += image.base64Data.size();
  if (m.toolCalls)
    for (const auto& call : *m.toolCalls) n += 48 + call.name.size() + call.arguments.size();
  return n;
}

// Tools are measured by their serialised JSON, which makes this a real serialisation for each tool
// on each call.
std::size_t headBytes(const ContextKeeper::Head& head) {
  std::size_t n = 0;
  for (const auto& m : head.messages) n += messageBytes(m);
  if (head.tools)
    for (const auto& t : *head.tools) n += t.dump().size();
  return n;
}

std::size_t bytesOf(const Messages& messages) {
  std::size_t n = 0;
  for (const ChatMessage* m : messages) n += messageBytes(*m);
  return n;
}

// A request that certainly fits: a token takes a byte at least, and the
// template adds less than its room.
bool fitsByBytes(std::size_t bytes, long long budget) {
  constexpr std::size_t kTemplateRoom = 2048;
  // With a budget of 7372 tokens, up to 5324 bytes pass. A false result proves nothing: the
  // request may still fit and has to be counted.
  return static_cast<long long>(bytes + kTemplateRoom) <= budget;
}

// How many of a chat's tokens a summary may take.
long long summaryTokens(long long budget) { return std::clamp<long long>(budget / 6, 128, 1024); }

// The first message kept when the last `tail` are (ChatCompaction's rule:
// a kept part never begins with a tool result).
std::size_t tailStart(const Messages& s, std::size_t tail) {
  // With 12 messages and a tail of 8 the start is 4. If message 4 is a tool result and message 3
  // the call, it moves back to 3, so slightly more than the tail is kept. A tail of 0 or an empty
  // list gives the end, which must not be dereferenced.
  std::size_t start = s.size() - std::min(tail, s.size());
  if (start < s.size())
    while (start > 0 && s[start]->role == ChatMessage::Role::tool) --start;
  return start;
}

// Where a kept part may begin at or after `cut`: at a user message, so that
// the summary stands between exchanges and never between a message and its
// answer (or inside a tool loop); past the end when no user message follows.
std::size_t exchangeStart(const Messages& s, std::size_t cut) {
  while (cut < s.size() && s[cut]->role != ChatMessage::Role::user) ++cut;
  // The cut only moves forward, so the kept part can shrink to nothing; callers must accept a
  // result equal to the size.
  return cut;
}

// The notices are in English, so digits are grouped as in 12,345 whatever the user's locale.
QString thousands(long long n) { return QLocale(QLocale::English).toString(n); }

}  // namespace

// ---------------------------------------------------------------------------
// The context

ContextKeeper::ContextKeeper(Environment env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

ContextKeeper::~ContextKeeper() = default;

// Answers at once with what is known and, as a side effect, starts a probe when the port or model
// differs from the one last asked. A later call then sees the server's figure.
std::optional<std::uint32_t> ContextKeeper::ctxSize(const std::string& modelName, std::optional<std::uint16_t> port) {
  std::optional<std::uint32_t> size;
  if (auto m = env_.manifest ? env_.manifest() : std::nullopt) {
    for (const auto& def : m->models) {
      if (def.name == modelName) {
        // The entry's size depends on the machine's memory, so it is resolved for the memory given
        // by the environment, or this machine's.
        size = def.resolved(env_.ramGB ? env_.ramGB() : machineRAMGB()).ctx_size;
        break;
      }
    }
  }
  // Without a port nothing is asked and serverContext_ stays as it is; the result is the
  // manifest's size alone.
  if (!port) return size;
  if (serverContext_.port != *port || serverContext_.model != modelName) {
    // Another server or model: ask it (the answer serves the next sends).
    std::vector<std::function<void()>> waiting = std::move(serverContext_.waiting);
    // The old answer is saved before serverContext_ is overwritten, so the model keeps a known
    // limit while its next server is still silent.
    if (serverContext_.answered && serverContext_.size && *serverContext_.size > 0)
      lastServerSize_[serverContext_.model] = *serverContext_.size;
    // Set before the probe starts, because the answer is accepted only if port and model still
    // match this entry.
    serverContext_ = ServerContext{*port, modelName, std::nullopt, false, {}};
    contextProbe_ = std::make_unique<ChatCompletionClient>(*port, std::nullopt);
    QPointer<ContextKeeper> self = this;
    contextProbe_->fetchContextSize([self, p = *port, modelName](std::optional<std::uint32_t> n) {
      // An answer that arrives after a switch to another server or model belongs to an entry that
      // is gone and is ignored.
      if (!self || self->serverContext_.port != p || self->serverContext_.model != modelName) return;
      self->serverContext_.size = n;
      // Set even when the server gave no size, so that it is not probed again and those waiting
      // are released.
      self->serverContext_.answered = true;
      consoleLine((n ? QStringLiteral("[CV] server context n_ctx=%1 port=%2").arg(*n)
                     : QStringLiteral("[CV] server context unknown port=%1"))
                      .arg(p)
                      .toStdString());
      // The list is taken out before the callbacks run, since a callback may call back into the
      // keeper and add to it.
      for (auto& w : std::exchange(self->serverContext_.waiting, {})) w();
    });
    // Those that waited for another server learn this one's.
    for (auto& w : waiting) w();
  }
  return withServerSize(size, modelName);
}

// Prefers the current server's answer, then the last one saved for the same model, and narrows the
// manifest's size by it.
std::optional<std::uint32_t> ContextKeeper::withServerSize(std::optional<std::uint32_t> size,
                                                           const std::string& modelName) const {
  std::optional<std::uint32_t> server;
  // A reported size of 0 counts as no answer.
  if (serverContext_.model == modelName && serverContext_.answered && serverContext_.size && *serverContext_.size > 0) {
    server = serverContext_.size;
  } else {
    if (const auto it = lastServerSize_.find(modelName); it != lastServerSize_.end()) server = it->second;
  }
  // A manifest size of 32768 and a server's 8192 give 8192; 4096 and 8192 give 4096. A missing or
  // zero manifest size leaves the server's figure alone.
  if (server) return size && *size > 0 ? std::min(*size, *server) : *server;
  return size;
}

std::optional<std::uint32_t> ContextKeeper::knownCtxSize(const std::string& modelName) {
  // Calling ctxSize without a port is what keeps this from starting a probe.
  return withServerSize(ctxSize(modelName), modelName);
}

// `done` may run inside this call or later from the probe's answer, so the caller must be ready
// for both. It is not called if the keeper is destroyed first.
void ContextKeeper::whenContextKnown(const Server& server, std::function<void(std::optional<std::uint32_t>)> done) {
  // Called for its side effect: it makes serverContext_ describe this server, so the flag tested
  // next is about the right one.
  ctxSize(server.model, server.port);
  if (serverContext_.answered) {
    done(ctxSize(server.model, server.port));
    return;
  }
  QPointer<ContextKeeper> self = this;
  serverContext_.waiting.push_back([self, server, done = std::move(done)] {
    if (self) done(self->ctxSize(server.model, server.port));
  });
}

long long ContextKeeper::promptBudget(std::uint32_t ctx) {
  // Rounded down so the budget is not exceeded by a fraction: at 90 %, a context of 8192 gives
  // 7372.
  return static_cast<long long>(std::floor(static_cast<double>(ctx) * ChatCompaction::autoCompactFraction));
}

void ContextKeeper::noteUsage(std::optional<long long> promptTokens, std::optional<long long> completionTokens) {
  // A report without a prompt size keeps both earlier values, so the pair stays from one and the
  // same request.
  if (!promptTokens) return;
  lastPromptTokens_ = *promptTokens;
  lastCompletionTokens_ = completionTokens.value_or(0);
}

// An unknown context size gives false. The answer is counted too because it becomes part of the
// next prompt.
bool ContextKeeper::lastRequestFilledContext(const Server& server) {
  const auto size = ctxSize(server.model, server.port);
  return size && ChatCompaction::shouldCompact(lastPromptTokens_ + lastCompletionTokens_, *size);
}

// ---------------------------------------------------------------------------
// What is sent

std::vector<const ChatMessage*> ContextKeeper::sentMessages(const std::vector<ChatMessage>& conversation,
                                                            std::size_t end) {
  // The default `end` is the largest size_t, so this turns it into the whole chat.
  end = std::min(end, conversation.size());
  std::size_t start = end;
  while (start > 0 && !SessionKeeper::isSummary(conversation[start - 1])) --start;
  // The loop stops just after the last summary, and this steps back onto it. For user, answer,
  // summary, user, answer it stops at 3 and start becomes 2. With no summary it stops at 0 and the
  // whole chat is taken.
  if (start > 0) --start;  // the summary itself
  // The user messages a refusal answers (those right before it) never go
  // out: one refused for its size, or those that were held when their turn
  // ended.
  std::vector<bool> refused(end - start, false);
  bool answeredByRefusal = false;
  // Runs backwards over the whole chat, past `end` too, because the refusal that answers a message
  // may stand after `end`.
  for (std::size_t i = conversation.size(); i-- > start;) {
    const ChatMessage& m = conversation[i];
    if (SessionKeeper::isRefusal(m)) {
      // With user, answer, user, user, refusal, the last two user messages are marked. The answer
      // before them clears the flag, so the first one is still sent.
      answeredByRefusal = true;
    } else if (m.role != ChatMessage::Role::user) {
      answeredByRefusal = false;
    } else if (i < end) {
      refused[i - start] = answeredByRefusal;
    }
  }
  // The result points into `conversation` and is valid only until that vector is changed or
  // destroyed.
  std::vector<const ChatMessage*> sent;
  sent.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    const ChatMessage& m = conversation[i];
    if (SessionKeeper::isEmptyAnswer(m) || refused[i - start]) continue;
    sent.push_back(&m);
  }
  return sent;
}

bool ContextKeeper::certainlyFits(const Head& head, const std::vector<const ChatMessage*>& messages,
                                  std::uint32_t ctx) {
  return fitsByBytes(headBytes(head) + bytesOf(messages), promptBudget(ctx));
}

// A change of port replaces the client, while the encoding cache is handed on, so messages already
// encoded need not be encoded again.
ChatCompletionClient& ContextKeeper::counter(std::uint16_t port) {
  if (!counter_ || counterPort_ != port) {
    counter_ = std::make_unique<ChatCompletionClient>(port, std::nullopt);
    counter_->setEncodingCache(encodingCache_);
    counterPort_ = port;
  }
  return *counter_;
}

void ContextKeeper::setEncodingCache(std::shared_ptr<MessageEncodingCache> cache) {
  encodingCache_ = std::move(cache);
  // The existing client has to be told as well; a client made later gets the cache in counter().
  if (counter_) counter_->setEncodingCache(encodingCache_);
}

void ContextKeeper::count(const Server& server, const Head& head, const std::vector<const ChatMessage*>& messages,
                          std::function<void(std::optional<long long>)> done) {
  countWith(counter(server.port), server.port, head, messages, std::move(done));
}

void ContextKeeper::countWith(ChatCompletionClient& client, std::uint16_t port, const Head& head,
                              const std::vector<const ChatMessage*>& messages,
                              std::function<void(std::optional<long long>)> done) {
  // Inside the waiting time `done` is called before this function returns, so callers must not
  // rely on a later turn of the loop. The failure is noted per port and shared by the chat's and
  // the compaction's clients.
  if (const auto it = countFailedAt_.find(port); it != countFailedAt_.end() && nowMs() - it->second < kCountRetryMs) {
    done(std::nullopt);
    return;
  }
  QPointer<ContextKeeper> self = this;
  client.countPromptTokens(head.messages, messages, head.tools,
                         [self, port, done = std::move(done)](std::optional<long long> n) {
                           if (!self) return;
                           if (n) {
                             // One success lifts the wait for this port.
                             self->countFailedAt_.erase(port);
                           } else {
                             self->countFailedAt_[port] = nowMs();
                           }
                           done(n);
                         });
}

// One request being made to fit: counted, its oldest messages left out,
// counted again.
struct ContextKeeper::FitRound : std::enable_shared_from_this<FitRound> {
  QPointer<ContextKeeper> keeper;
  Server server;
  Head head;
  Messages messages;
  // Parallel to `messages`: bytes[i] is the size of messages[i], so the two must be erased
  // together.
  std::vector<std::size_t> bytes;
  std::size_t fixedBytes = 0;
  long long budget = 0;
  std::size_t leftOut = 0;
  // Cuts made so far; it lowers the target of each new one and bounds their number.
  int rounds = 0;
  // Must be asked before `messages` is dereferenced, since those pointers may dangle after a wait.
  std::function<bool()> valid;
  std::function<void(Fit)> done;

  void countAgain() {
    if (!keeper || !valid()) return;
    // The callback's shared pointer is what keeps this round alive while the server counts.
    keeper->count(server, head, messages, [self = shared_from_this()](std::optional<long long> n) { self->counted(n); });
  }

  void counted(std::optional<long long> n) {
    if (!keeper || !valid()) return;
    // No count is treated as a fit: the messages go out as they are, without what earlier rounds
    // dropped.
    if (!n || *n <= budget) {
      if (leftOut > 0 && n)
        consoleLine("[CV] context: left out " + std::to_string(leftOut) + " oldest messages, " + std::to_string(*n) +
                    " of " + std::to_string(budget) + " tokens");
      done(Fit{std::move(messages), leftOut, std::nullopt});
      return;
    }
    // Leave out the oldest: after a leading summary, never the last; the
    // summary itself only when nothing else is left.
    const std::size_t first = !messages.empty() && SessionKeeper::isSummary(*messages.front()) ? 1 : 0;
    // `at` and `drop` describe the run to erase; a `drop` still 0 below means there is nothing
    // more to give up.
    std::size_t at = first;
    std::size_t drop = 0;
    if (messages.size() > first + 1) {
      std::size_t total = fixedBytes;
      for (std::size_t b : bytes) total += b;
      // Tokens per byte measured on this very request, which turns the known byte sizes into token
      // estimates.
      const double perByte = static_cast<double>(*n) / static_cast<double>(std::max<std::size_t>(total, 1));
      // A little lower each round: the estimate goes by bytes.
      const double target = static_cast<double>(budget) * (0.9 - 0.1 * rounds);
      double estimate = static_cast<double>(*n);
      const std::size_t droppable = messages.size() - first - 1;
      // For 10000 tokens, a budget of 7372 and messages of about 1000 tokens each, the target is
      // 6634.8 and four are dropped, leaving about 6000.
      while (drop < droppable && estimate > target) {
        estimate -= static_cast<double>(bytes[first + drop]) * perByte;
        ++drop;
      }
      // A tool result without the call before it is refused by servers.
      while (drop < droppable && messages[first + drop]->role == ChatMessage::Role::tool) ++drop;
    } else if (first == 1) {
      // A summary with a single message after it: the summary goes, so that the message itself can
      // still be sent.
      at = 0;
      drop = 1;
    }
    // Allows four cuts. A fifth count over the budget ends the round with its figure as tooLarge.
    if (drop == 0 || ++rounds > 4) {
      done(Fit{std::move(messages), leftOut, *n});
      return;
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(at),
                   messages.begin() + static_cast<std::ptrdiff_t>(at + drop));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + drop));
    leftOut += drop;
    countAgain();
  }
};

// Tries the byte bound first, in which case `done` runs inside this call and no server is asked.
// Otherwise the round goes on by itself through its callbacks.
void ContextKeeper::fit(const Server& server, std::uint32_t ctx, const Head& head, Messages messages,
                        std::function<bool()> valid, std::function<void(Fit)> done) {
  auto round = std::make_shared<FitRound>();
  round->keeper = this;
  round->server = server;
  round->head = head;
  round->budget = promptBudget(ctx);
  round->fixedBytes = headBytes(head);
  // The messages' sizes are taken now: what they point at may go while the
  // server counts (`valid` then says so).
  round->bytes.reserve(messages.size());
  std::size_t total = round->fixedBytes;
  for (const ChatMessage* m : messages) {
    round->bytes.push_back(messageBytes(*m));
    total += round->bytes.back();
  }
  round->messages = std::move(messages);
  round->valid = std::move(valid);
  round->done = std::move(done);
  if (fitsByBytes(total, round->budget)) {
    round->done(Fit{std::move(round->messages), 0, std::nullopt});
    return;
  }
  round->countAgain();
}

// ---------------------------------------------------------------------------
// Compaction

QString ContextKeeper::tooLargeText(long long tokens, std::uint32_t ctx) {
  return QStringLiteral(
             "This message was not sent: it is too long for the model. With the chat's instructions it takes %1 "
             "tokens, and the model's context holds %2, of which a request may take %3 to leave room for the "
             "answer. Shorten it or send it in parts; the chat goes on without it.")
      .arg(thousands(tokens), thousands(ctx), thousands(promptBudget(ctx)));
}

QString ContextKeeper::nothingToCompactNotice(std::size_t messages, bool afterSummary) {
  const QString count = messages == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(messages);
  const QString has = afterSummary ? QStringLiteral("%1 follow the last summary").arg(count)
                                   : QStringLiteral("this chat has %1").arg(count);
  return QStringLiteral("\u25D0 Nothing to compact yet: %1, and compaction needs more than %2 (it keeps the last %3 "
                        "as they are).")
      .arg(has)
      .arg(ChatCompaction::tailWindowCount + 2)
      .arg(ChatCompaction::tailWindowCount);
}

QString ContextKeeper::compactedNotice(std::size_t sentBefore, std::size_t sentAfter) {
  // What was sent before less what is kept (the summary stands for the rest).
  const std::size_t kept = sentAfter > 0 ? sentAfter - 1 : 0;
  // With 20 messages sent before and 9 after, 8 are kept and 12 were summarised. An earlier
  // summary among the 20 counts as one of the 12.
  const std::size_t summarised = sentBefore > kept ? sentBefore - kept : 0;
  const auto messages = [](std::size_t n) {
    return n == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(n);
  };
  const QString reads = kept == 0 ? QStringLiteral("the summary alone")
                                  : QStringLiteral("the summary and the last %1").arg(messages(kept));
  return QStringLiteral("\u25D0 Compacted: %1 summarised; the model now reads %2. The summary is in the chat above "
                        "them.")
      .arg(messages(summarised), reads);
}

// A compaction under way: its own copy of the chat, the counts and the
// summary requests, one after another.
class ContextKeeper::Compaction : public std::enable_shared_from_this<Compaction> {
 public:
  Compaction(ContextKeeper& keeper, const std::vector<ChatMessage>& conversation, CompactionRequest request,
             std::function<void()> summarizing, std::function<void(CompactionResult)> done)
      : keeper_(&keeper),
        conversation_(conversation),
        request_(std::move(request)),
        summarizing_(std::move(summarizing)),
        done_(std::move(done)) {}

  // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
  // object. Without a context size, or when the bytes already fit, it plans by message number;
  // otherwise it counts first.
  void start() {
    // The pointers go into conversation_, this object's own copy, so changes to the chat on screen
    // cannot invalidate them.
    sent_ = sentMessages(conversation_, request_.end);
    for (std::size_t i = std::min(request_.end, conversation_.size()); i < conversation_.size(); ++i)
      following_.push_back(&conversation_[i]);
    result_.sentBefore = sent_.size();
    result_.afterSummary = !sent_.empty() && SessionKeeper::isSummary(*sent_.front());
    if (sent_.empty()) return finish(CompactionResult::Kind::nothing);
    if (!request_.ctx) return byTheRule();
    budget_ = promptBudget(*request_.ctx);
    Messages all = sent_;
    all.insert(all.end(), following_.begin(), following_.end());
    bytes_.reserve(sent_.size());
    for (const ChatMessage* m : sent_) bytes_.push_back(messageBytes(*m));
    allBytes_ = headBytes(request_.head) + bytesOf(all);
    if (!request_.lastFilled && fitsByBytes(allBytes_, budget_)) return byTheRule();
    keeper_->count(request_.server, request_.head, all, [w = weak_from_this()](std::optional<long long> n) {
      const auto self = w.lock();
      if (!self || !self->keeper_) return;
      if (!n) return self->byTheRule();
      self->total_ = *n;
      // The second count covers the head and the messages not being compacted: tokens the next
      // request needs whatever is summarised.
      self->keeper_->count(self->request_.server, self->request_.head, self->following_,
                           [w](std::optional<long long> f) {
                             const auto job = w.lock();
                             if (!job) return;
                             // What follows (or the head alone, which a
                             // template may not take): by its bytes.
                             const std::size_t fixedBytes = headBytes(job->request_.head) + bytesOf(job->following_);
                             // If that count fails, its share of the first one is taken by bytes:
                             // 2000 of 20000 bytes in a request of 5000 tokens give 500.
                             job->fixed_ = f ? *f
                                             : static_cast<long long>(static_cast<double>(fixedBytes) *
                                                                      static_cast<double>(job->total_) /
                                                                      static_cast<double>(std::max<std::size_t>(job->allBytes_, 1)));
                             job->byCount();
                           });
    });
  }

 private:
  // Without counts: the last 8 messages kept, the rest in one request.
  void byTheRule() {
    if (!hasEnoughToCompact()) return finish(CompactionResult::Kind::nothing);
    // With 12 messages the tail starts at 4; if the next user message is number 5, the cut is 5.
    // If none follows, all 12 are summarised.
    cut_ = exchangeStart(sent_, tailStart(sent_, ChatCompaction::tailWindowCount));
    summarizeWhole(false);
  }

  // With a window of 8, ten messages are too few and eleven are enough.
  bool hasEnoughToCompact() const { return sent_.size() > ChatCompaction::tailWindowCount + 2; }

  void byCount() {
    // 5000 tokens in 20000 bytes give 0.25, the rate behind every estimate that follows.
    perByte_ = static_cast<double>(total_) / static_cast<double>(std::max<std::size_t>(allBytes_, 1));
    // Over the budget a manual request goes on even with few messages, since something has to give
    // way.
    if (request_.manual && total_ <= budget_ && !hasEnoughToCompact()) return finish(CompactionResult::Kind::nothing);
    summaryTokens_ = summaryTokens(budget_);
    // What the next request keeps of the chat must leave room for the
    // summary, what follows it and a margin.
    const double keep = static_cast<double>(budget_ - fixed_ - summaryTokens_ - budget_ / 20);
    // Walks back from the newest message while it fits in `keep`, stopping at the tail window. If
    // even the newest is too large, or `keep` is negative, nothing is kept and the whole list is
    // summarised.
    std::size_t cut = sent_.size();
    double kept = 0;
    while (cut > 0 && sent_.size() - cut < ChatCompaction::tailWindowCount &&
           kept + estimate(cut - 1) <= keep) {
      kept += estimate(cut - 1);
      --cut;
    }
    if (request_.manual && hasEnoughToCompact()) cut = std::max(cut, tailStart(sent_, ChatCompaction::tailWindowCount));
    // Every message fits as it is, so no part is left to summarise.
    if (cut == 0) return finish(CompactionResult::Kind::nothing);
    cut = exchangeStart(sent_, cut);
    cut_ = cut;
    // One request when the part fits one, else pieces.
    double part = 0;
    for (std::size_t i = 0; i < cut_; ++i) part += estimate(i);
    const double prompt = static_cast<double>(ChatCompaction::summarySystemPrompt().size() + 200) * perByte_;
    // The request has to hold the part and the prompt and still leave room for the summary the
    // model writes.
    if (part + prompt <= static_cast<double>(budget_ - summaryTokens_)) {
      summarizeWhole(true);
    } else {
      summarizeInPieces();
    }
  }

  // The summary requests are counted by a client of their own: their
  // messages are no chat's.
  ChatCompletionClient& counter() {
    if (!counter_) counter_ = std::make_unique<ChatCompletionClient>(request_.server.port, std::nullopt);
    return *counter_;
  }

  // A message of 1200 bytes at 0.25 tokens per byte gives 304, with 4 added per message.
  double estimate(std::size_t i) const { return static_cast<double>(bytes_[i]) * perByte_ + 4; }

  Messages part() const { return Messages(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(cut_)); }

  nlohmann::json extra() const {
    // summaryTokens_ is set only in byCount, so a compaction planned without counts sends no
    // limit.
    return summaryTokens_ > 0 ? nlohmann::json{{"max_tokens", summaryTokens_}} : nlohmann::json::object();
  }

  // The part as it is, in one request (counted first where counts are at
  // hand).
  void summarizeWhole(bool counted) {
    std::vector<ChatMessage> part;
    part.reserve(cut_);
    for (const ChatMessage* m : this->part()) part.push_back(*m);
    auto messages = ChatCompaction::summaryMessages(part);
    if (!counted) return summarize(std::move(messages), [w = weak_from_this()](std::optional<std::string> s) {
      if (const auto self = w.lock()) self->summarized(std::move(s));
    });
    Messages refs;
    for (const auto& m : messages) refs.push_back(&m);
    // Moving the vector keeps its elements where they are, so `refs` stays valid. The callback
    // shares `held`, which keeps them alive until the count is in.
    auto held = std::make_shared<std::vector<ChatMessage>>(std::move(messages));
    keeper_->countWith(counter(), request_.server.port, {}, refs, [w = weak_from_this(), held](std::optional<long long> n) {
      const auto self = w.lock();
      if (!self) return;
      // The count overrules the estimate that chose a single request. Without a count the request
      // is sent anyway.
      if (n && *n > self->budget_ - self->summaryTokens_) return self->summarizeInPieces();
      self->summarize(std::move(*held), [w](std::optional<std::string> s) {
        if (const auto again = w.lock()) again->summarized(std::move(s));
      });
    });
  }

  void summarizeInPieces() {
    const std::string text = ChatCompaction::transcriptOf(part());
    // Room for the prompt, the summary so far and the summary to come.
    const double prompt = static_cast<double>(ChatCompaction::summarySystemPrompt().size() + 300) * perByte_;
    // The summary is subtracted twice: once as the text carried into the next prompt, once as the
    // answer to come.
    const double room = static_cast<double>(budget_ - 2 * summaryTokens_ - budget_ / 20) - prompt;
    // So little room would make pieces too small to be of use, so the compaction fails before any
    // summary request.
    if (room < 64) return finish(CompactionResult::Kind::failed);
    // 4000 tokens of room at 0.25 tokens per byte give pieces of 16000 bytes. The lower bound
    // keeps a rate of 0 from dividing.
    const auto pieceBytes = static_cast<std::size_t>(room / std::max(perByte_, 1e-3));
    pieces_ = ChatCompaction::pieces(text, pieceBytes, kMaxPieces);
    consoleLine("[CV] compaction in " + std::to_string(pieces_.size()) + " pieces of up to " +
                std::to_string(pieceBytes) + " bytes");
    nextPiece(0, std::nullopt);
  }

  // Works through the pieces in order, each request carrying the summary of those before it, so
  // the last answer covers them all.
  void nextPiece(std::size_t index, std::optional<std::string> soFar) {
    if (index >= pieces_.size()) return summarized(std::move(soFar));
    auto messages =
        std::make_shared<std::vector<ChatMessage>>(ChatCompaction::pieceMessages(soFar, pieces_[index], index,
                                                                                 pieces_.size()));
    Messages refs;
    for (const auto& m : *messages) refs.push_back(&m);
    keeper_->countWith(counter(), request_.server.port, {}, refs,
                       [w = weak_from_this(), messages, index, soFar](std::optional<long long> n) mutable {
                     const auto self = w.lock();
                     if (!self) return;
                     // A piece is halved only while the limit on splits, shared by all pieces, is
                     // not used up and it is longer than 256 bytes. After that it is sent as it
                     // is.
                     if (n && *n > self->budget_ - self->summaryTokens_ && self->splits_ < kMaxSplits &&
                         self->pieces_[index].size() > 256) {
                       // Larger than the estimate: in two.
                       ++self->splits_;
                       // Half plus one, so that two pieces can hold everything: 1001 bytes give a
                       // size of 501, and twice that is 1002.
                       auto halves = ChatCompaction::pieces(self->pieces_[index], self->pieces_[index].size() / 2 + 1, 2);
                       self->pieces_.erase(self->pieces_.begin() + static_cast<std::ptrdiff_t>(index));
                       self->pieces_.insert(self->pieces_.begin() + static_cast<std::ptrdiff_t>(index), halves.begin(),
                                            halves.end());
                       // The same index again, now the first half, with the summary so far
                       // unchanged; the half is counted anew and may be split further.
                       return self->nextPiece(index, std::move(soFar));
                     }
                     self->summarize(std::move(*messages), [w, index](std::optional<std::string> s) {
                       const auto again = w.lock();
                       if (!again) return;
                       // One failed piece fails the whole compaction, since a summary with a gap
                       // would stand for messages it does not cover.
                       if (!s) return again->summarized(std::nullopt);
                       again->nextPiece(index + 1, std::move(s));
                     });
                   });
  }

  void summarize(std::vector<ChatMessage> messages, std::function<void(std::optional<std::string>)> then) {
    if (!keeper_) return;
    // Emptied on first use, so later pieces do not report the start again.
    if (auto s = std::exchange(summarizing_, nullptr)) s();
    // The client that delivered the last summary goes after it has.
    if (client_) {
      // With pieces this code runs inside the old client's own callback; destroying the client
      // here would pull it away while it is still running.
      std::shared_ptr<ChatCompletionClient> old(std::move(client_));
      QTimer::singleShot(0, keeper_, [old] {});
    }
    // Owned here, so dropping the compaction destroys the client along with it.
    client_ = ChatCompaction::summarizeMessages(messages, request_.server.port, request_.server.model, std::move(then),
                                                extra());
  }

  void summarized(std::optional<std::string> summary) {
    if (!summary) return finish(CompactionResult::Kind::failed);
    result_.summary = std::move(*summary);
    // One for the summary plus what is kept: 20 sent and a cut at 12 give 9.
    result_.sentAfter = 1 + sent_.size() - cut_;
    // sent_ skips messages and may begin at an earlier summary, so its index is not the chat's.
    // The distance from the start of the copy is.
    result_.position = cut_ < sent_.size() ? static_cast<std::size_t>(sent_[cut_] - conversation_.data())
                                           : std::min(request_.end, conversation_.size());
    finish(CompactionResult::Kind::done);
  }

  void finish(CompactionResult::Kind kind) {
    result_.kind = kind;
    if (!keeper_) return;
    // Told on a later turn of the loop: the receiver may drop this object.
    QTimer::singleShot(0, keeper_, [w = weak_from_this()] {
      const auto self = w.lock();
      if (!self) return;
      // Taken out before the call, so it runs once at most; `self` keeps this object alive even if
      // the receiver drops its own pointer meanwhile.
      if (auto d = std::exchange(self->done_, nullptr)) d(std::move(self->result_));
    });
  }

  QPointer<ContextKeeper> keeper_;
  const std::vector<ChatMessage> conversation_;
  CompactionRequest request_;
  std::function<void()> summarizing_;
  std::function<void(CompactionResult)> done_;
  Messages sent_;
  Messages following_;
  // Parallel to sent_, and filled only when the context size is known.
  std::vector<std::size_t> bytes_;
  std::size_t allBytes_ = 0;
  long long budget_ = 0;
  long long total_ = 0;
  // Tokens of the next request that compaction cannot reduce: the head and following_.
  long long fixed_ = 0;
  long long summaryTokens_ = 0;
  double perByte_ = 0;
  // sent_ before this index is summarised, the rest is kept.
  std::size_t cut_ = 0;
  std::vector<std::string> pieces_;
  int splits_ = 0;
  std::unique_ptr<ChatCompletionClient> client_;
  std::unique_ptr<ChatCompletionClient> counter_;
  CompactionResult result_;
};

// `done` comes on a later turn of the loop, after the caller has the returned pointer.
// `summarizing` may already run inside this call when no count is needed.
std::shared_ptr<ContextKeeper::Compaction> ContextKeeper::compact(const std::vector<ChatMessage>& conversation,
                                                                  CompactionRequest request,
                                                                  std::function<void()> summarizing,
                                                                  std::function<void(CompactionResult)> done) {
  auto c = std::make_shared<Compaction>(*this, conversation, std::move(request), std::move(summarizing), std::move(done));
  c->start();
  return c;
}

void ContextKeeper::applySummary(ChatSession& session, const std::string& summary, std::size_t position) {
  // The position was worked out on a copy, and the chat may have become shorter since.
  position = std::min(position, session.conversation.size());
  // Recorded before the insertion, while `position` still refers to the chat without the summary,
  // and before the reset below clears the token count it stores.
  SessionKeeper::persistCompaction(session, summary, position, lastPromptTokens_);
  session.conversation.insert(session.conversation.begin() + static_cast<std::ptrdiff_t>(position),
                              ChatMessage::system(std::string(ChatCompaction::summaryHeader) + summary));
  // The old count described a longer prompt; kept, it could make lastRequestFilledContext report a
  // full context right after compacting.
  resetPromptTokens();
}

}  // namespace fennowl::app::chatui
