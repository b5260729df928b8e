// What the chat window's model is sent and how much of its context that
// takes: the context size the model runs with (its manifest's, or the
// smaller one its server reports), the prompt size of the last request, the
// count of a request's tokens (by the server's own template and tokenizer),
// fitting a request into the context by leaving out its oldest messages,
// and compaction: a summary of the older part of a chat, in pieces when it
// is longer than one request may be, which from then on stands for that
// part in what is sent. Main thread only.
//
// What is sent of a chat: its messages from the last summary on (the
// summary itself first), without answers that have nothing to send (an
// error) and without a message that was refused for its size. The earlier
// messages stay in the chat, on screen and in its file.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_client.h"
#include "chat/messages.h"
#include "core/manifest.h"

namespace fennowl::app {
class ChatSession;
}

namespace fennowl::app::chatui {

class ContextKeeper : public QObject {
  Q_OBJECT
 public:
  struct Environment {
    // The model manifest (none: no sizes from it).
    std::function<std::optional<ModelManifest>()> manifest;
    // The machine's memory the manifest's entries are resolved for; none:
    // this machine's.
    std::function<std::int64_t()> ramGB;
  };
  // The local model server a request goes to.
  struct Server {
    std::uint16_t port = 0;
    std::string model;
  };
  // What a request sends before the chat: its system message and tools.
  struct Head {
    std::vector<ChatMessage> messages;
    std::optional<std::vector<nlohmann::json>> tools;
  };

  explicit ContextKeeper(Environment env, QObject* parent = nullptr);
  ~ContextKeeper() override;

  // --- the context ------------------------------------------------------

  // The context the compaction goes by: the manifest's size for the model,
  // or the size the server at `port` reported when that is smaller (the
  // server may run with less). Asks the server once per port and model;
  // until it has answered, the manifest's size alone.
  std::optional<std::uint32_t> ctxSize(const std::string& modelName, std::optional<std::uint16_t> port = std::nullopt);
  // The context `modelName` runs with as far as known without asking: what
  // a server of it reported (the one now, else the one before), else the
  // manifest's size.
  std::optional<std::uint32_t> knownCtxSize(const std::string& modelName);
  // `done` with ctxSize once the server has answered (or could not), at
  // once when it has.
  void whenContextKnown(const Server& server, std::function<void(std::optional<std::uint32_t>)> done);
  // The most a request's prompt may take of a context: 90 %, the rest is
  // left for the answer.
  static long long promptBudget(std::uint32_t ctx);

  // The prompt size of the last request of the chat on screen and the size
  // of its answer (their usage report); 0 after a switch or a compaction.
  long long lastPromptTokens() const { return lastPromptTokens_; }
  void noteUsage(std::optional<long long> promptTokens, std::optional<long long> completionTokens);
  void resetPromptTokens() {
    lastPromptTokens_ = 0;
    lastCompletionTokens_ = 0;
  }
  // Whether the last request and its answer took more than 90 % of the
  // context: where a request's tokens cannot be counted, the sign that the
  // next one will not fit.
  bool lastRequestFilledContext(const Server& server);

  // --- what is sent -------------------------------------------------------

  // What is sent of `conversation` (see above), of its first `end`
  // messages.
  static std::vector<const ChatMessage*> sentMessages(const std::vector<ChatMessage>& conversation,
                                                      std::size_t end = static_cast<std::size_t>(-1));

  // Whether a request of `head` and `messages` fits the prompt budget of
  // `ctx` whatever its tokenizer (a token takes a byte at least), without
  // counting.
  static bool certainlyFits(const Head& head, const std::vector<const ChatMessage*>& messages, std::uint32_t ctx);

  // The tokens of a request of `head` and `messages`, counted by the server;
  // none when it cannot tell (a server that could not is asked again only
  // after a minute).
  void count(const Server& server, const Head& head, const std::vector<const ChatMessage*>& messages,
             std::function<void(std::optional<long long>)> done);
  // The encodings of the messages counted, shared with the requests that
  // send them (each message is encoded once).
  void setEncodingCache(std::shared_ptr<MessageEncodingCache> cache);

  // A request's messages made to fit its model's context.
  struct Fit {
    std::vector<const ChatMessage*> messages;  // what is sent
    std::size_t leftOut = 0;                   // oldest messages left out of it
    // The tokens of the request that does not fit, with no more to leave
    // out; none when it fits (or cannot be counted).
    std::optional<long long> tooLarge;
  };
  // Counts the request and, while it is larger than the prompt budget of
  // `ctx`, leaves out its oldest messages (after a leading summary; never
  // the last; a tool result never first). `done` with what fits.
  // `valid` says whether the messages pointed at are still there (checked
  // after every count); when they are not, `done` is not called.
  void fit(const Server& server, std::uint32_t ctx, const Head& head, std::vector<const ChatMessage*> messages,
           std::function<bool()> valid, std::function<void(Fit)> done);

  // --- compaction ---------------------------------------------------------

  // The text of a refusal of a message that alone takes `tokens` of a
  // context of `ctx`.
  static QString tooLargeText(long long tokens, std::uint32_t ctx);
  // What /compact says when there is nothing to compact.
  static QString nothingToCompactNotice(std::size_t messages, bool afterSummary);
  // What /compact says when it is done: how many messages the summary
  // stands for and what the model reads from now on (`sentBefore` and
  // `sentAfter` of the result).
  static QString compactedNotice(std::size_t sentBefore, std::size_t sentAfter);

  struct CompactionRequest {
    Server server;
    // The model's context; none: the rule for a context that is not known
    // (the last 8 messages kept, the rest summarised in one request).
    std::optional<std::uint32_t> ctx;
    // The head of the chat's requests, for the room the next one needs.
    Head head;
    // Messages from `end` on are not compacted (the message being sent).
    std::size_t end = 0;
    // Asked for by /compact: the last 8 messages kept even where all fit.
    bool manual = false;
    // The last request took most of the context (its usage said so): the
    // chat is counted even when its bytes say it fits.
    bool lastFilled = false;
  };
  struct CompactionResult {
    enum class Kind { nothing, failed, done };
    Kind kind = Kind::nothing;
    std::string summary;
    // Where the summary goes in the conversation: before the first
    // message it kept.
    std::size_t position = 0;
    // What is sent of the chat before and after (the summary and the
    // messages kept), in messages, before the message being sent.
    std::size_t sentBefore = 0;
    std::size_t sentAfter = 0;
    bool afterSummary = false;
  };
  class Compaction;
  // Compacts `conversation` (copied): plans what to keep, has the model
  // summarise the rest (in pieces where it must) and calls `done` with the
  // summary, or says there is nothing to compact or the summary failed.
  // `summarizing` is called when the first summary request goes out.
  // Dropping the returned object abandons the compaction at once: its
  // requests are dropped and `done` is not called.
  std::shared_ptr<Compaction> compact(const std::vector<ChatMessage>& conversation, CompactionRequest request,
                                      std::function<void()> summarizing,
                                      std::function<void(CompactionResult)> done);
  // Puts the summary into the session's conversation at `position` (the
  // messages stay), records the compaction in its file and starts the
  // prompt count afresh.
  void applySummary(ChatSession& session, const std::string& summary, std::size_t position);

 private:
  struct FitRound;
  ChatCompletionClient& counter(std::uint16_t port);
  void countWith(ChatCompletionClient& client, std::uint16_t port, const Head& head,
                 const std::vector<const ChatMessage*>& messages, std::function<void(std::optional<long long>)> done);

  Environment env_;
  long long lastPromptTokens_ = 0;
  long long lastCompletionTokens_ = 0;
  // The context size a server reported, by the port and model it was asked
  // for (none: it did not tell), the request under way and who waits.
  struct ServerContext {
    std::uint16_t port = 0;
    std::string model;
    std::optional<std::uint32_t> size;
    bool answered = false;
    std::vector<std::function<void()>> waiting;
  };
  ServerContext serverContext_;
  // `size` (the manifest's) narrowed by what a server of `modelName` reported.
  std::optional<std::uint32_t> withServerSize(std::optional<std::uint32_t> size, const std::string& modelName) const;
  // What the server before answered, per model: until a new server (the
  // same model moved to another port, say) answers, the smaller of that and
  // the manifest's size is the plan.
  std::map<std::string, std::uint32_t> lastServerSize_;
  std::unique_ptr<ChatCompletionClient> contextProbe_;
  // The client that counts, by port, and when a server last could not.
  std::uint16_t counterPort_ = 0;
  std::unique_ptr<ChatCompletionClient> counter_;
  std::shared_ptr<MessageEncodingCache> encodingCache_ = std::make_shared<MessageEncodingCache>();
  std::map<std::uint16_t, std::int64_t> countFailedAt_;
};

}  // namespace fennowl::app::chatui
