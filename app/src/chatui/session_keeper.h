// What the chat window keeps of a chat and shows of it again: the messages
// a turn records in its own session (written on the session writer
// thread), an answer with the model, ending and statistics it had, the
// place of a compaction in the session file, and, for a chat read back,
// what the bubble of each message shows. Main thread only.
#pragma once

#include <QString>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/messages.h"
#include "chat/stats.h"
#include "sessions/transcript.h"
#include "tools/chat_tools.h"

namespace fennowl::app {
class ChatSession;
}

namespace fennowl::app::chatui {

struct ChatTurn;

// One bubble of a chat read back: a user's message, a summary, or a turn's
// answers. The answers a turn gave after the user's message (each request
// of its tool loop, with the tool calls and their results) share one
// bubble, as they did while the turn ran.
struct ShownMessage {
  enum class Kind { user, assistant, summary };
  // One answer of a turn: its text, then the tool calls it asked for with
  // the results that follow them.
  struct Step {
    std::string text;
    std::vector<ToolCall> calls;
    std::vector<ToolResult> results;
  };
  Kind kind = Kind::assistant;
  // A user's message or a summary.
  std::string text;
  std::vector<ChatImage> images;
  // The answers, in order.
  std::vector<Step> steps;
  // The routing line the turn showed (after its arrow), else its model.
  std::optional<std::string> route;
  // The last answer's model, statistics and ending.
  std::optional<AnswerInfo> answer;
  // The statistics line: the last answer's that has one.
  std::optional<ChatStreamMetrics> metrics;
  // A last answer that is only an error: its reason, shown as the error.
  std::optional<std::string> error;
};

class SessionKeeper {
 public:
  SessionKeeper() = delete;

  // The stop reason of a turn that reached the tool loop's request cap,
  // and the note it shows.
  static constexpr const char* kToolLimitReason = "toolLimit";
  static QString toolLimitNote();
  // The note on an answer the server cut off at its length limit.
  static const QString& lengthNote();
  // The note on an answer cut off at a length limit, told by its counts:
  // when prompt and answer took the whole context `ctx` of the model, the
  // context is full, said with its numbers and what the user can do;
  // otherwise (or with counts or context unknown) `lengthNote()`.
  // `estimated` answer counts are allowed a little slack.
  static QString lengthNote(std::optional<long long> promptTokens, long long completionTokens,
                            std::optional<std::uint32_t> ctx, bool estimated = false);
  // The stop reason a stream's finish reason is recorded as.
  static std::string stopReasonOf(const std::optional<std::string>& finishReason);
  // An answer of the turn as recorded: its text, how it ended and what its
  // statistics line shows.
  static ChatMessage answerMessage(const ChatTurn& t, std::string text, std::string stopReason,
                                   std::optional<std::string> error = std::nullopt);

  // An answer that is only an error: no text, the reason kept with the
  // model and route it went to, when known. `stopReason` "error", or
  // "refused" for a message that was not sent for its size.
  static ChatMessage errorAnswer(std::string reason, std::optional<std::string> model = std::nullopt,
                                 std::optional<std::string> route = std::nullopt, std::string stopReason = "error");
  // The answer to messages that were never sent (their turn ended before
  // they went out): `reason` as its error; like a refusal it keeps them out
  // of later requests.
  static ChatMessage notSentAnswer(std::string reason);
  // A summary that marks where the model's context starts.
  static bool isSummary(const ChatMessage& m);
  // An assistant message with nothing to send: no text, no tool calls (an
  // error answer, say).
  static bool isEmptyAnswer(const ChatMessage& m);
  // The answer to a message that was not sent (for its size, or because its
  // turn ended before it went out).
  static bool isRefusal(const ChatMessage& m);

  // Appends `message` to `session`'s conversation and queues its entry for
  // the file (a tool's output is tens of kilobytes: the window goes on
  // meanwhile). Nothing without a session.
  static void record(const std::shared_ptr<ChatSession>& session, ChatMessage message,
                     const std::optional<std::string>& model = {}, const std::optional<std::string>& stopReason = {},
                     long long promptTokens = 0, long long completionTokens = 0);
  // Records an answer with the model, stop reason and counts it carries.
  static void recordAnswer(const std::shared_ptr<ChatSession>& session, ChatMessage message);
  // Records a compaction whose summary goes before the message at
  // `position` of the session's conversation: that message is named by its
  // own entry in the file (no entry when none is kept, so that a reload
  // puts the summary where the conversation ended).
  static void persistCompaction(ChatSession& session, std::string_view summary, std::size_t position,
                                long long tokensBefore);

  // --- the answer being written ---------------------------------------------
  // An answer is recorded in its chat's file when it ends. While it streams,
  // what arrived so far is kept beside that file (the file's name and
  // ".answer", owner-only): one message entry of the file's own form,
  // replaced as the answer grows and removed once the answer is recorded,
  // so that a crash loses at most what arrived since it was last kept.
  // Readers of the chat's file never see it; the next start records it in
  // the chat as an answer the app's end interrupted.
  static std::filesystem::path progressFile(const std::filesystem::path& sessionFile);
  // Keeps `answer` (on the session files' writer thread, after what is
  // queued there). Nothing without a file.
  static void saveProgress(const ChatSession& session, const ChatMessage& answer);
  // Removes what `saveProgress` kept, after what is queued.
  static void dropProgress(const ChatSession& session);
  // Keeps the answer the turn streams when it is time: as soon as it has
  // text, then every `every`, or sooner when much has arrived since.
  static void keepProgress(ChatTurn& t, std::chrono::milliseconds every);
  // The turn's answer is recorded (or gone): what was kept of it goes.
  static void dropProgress(ChatTurn& t);
  // An answer a crash left kept beside the session's file: recorded in the
  // chat as interrupted (unless the chat ends with it already), the kept
  // file removed. Whether one was recorded.
  static bool recoverProgress(const std::shared_ptr<ChatSession>& session);
  // The reason an answer recovered so carries.
  static const std::string& appEndedReason();
  // The most of an answer's text kept beside the file.
  static constexpr std::size_t kMaxProgressBytes = 8u << 20;

  // A tool result as the bubble shows it: the bubble shows at most 500
  // characters of an output, so a long one is cut (at a whole character)
  // long before that, sparing it the count of a megabyte of text.
  static ToolResult shownResult(const ToolResult& r);
  // The messages of a chat read back as their bubbles show them: the
  // answers between two other messages share a bubble, tool results go
  // with the calls before them, system messages other than a compaction's
  // summary are not shown, nor are answers with nothing to show (files of
  // earlier versions kept empty ones); an answer that is only an error
  // shows its reason, a summary shows its heading (`summaryHeading`) in
  // place of the one the model reads.
  static std::vector<ShownMessage> shownMessages(const std::vector<ChatMessage>& messages);
  // The first line of a summary's bubble: what it stands for (the
  // `messagesAbove` messages shown above it) and whether it is the one the
  // model's context starts from or one a later summary replaced.
  static std::string summaryHeading(std::size_t messagesAbove, bool latest);
  // What the statistics line of an answer read back shows; none when it
  // has nothing to show.
  static std::optional<ChatStreamMetrics> shownMetrics(const AnswerInfo& answer);
  // The same for an answer's live statistics: none when they have nothing
  // to show (a request stopped before its first token).
  static std::optional<ChatStreamMetrics> shownMetrics(const ChatStreamMetrics& metrics);
  // The note under an answer read back ("stopped", the length note, the
  // request cap, "interrupted: " and the error); none for an answer that
  // ended normally.
  static std::optional<QString> shownNote(const AnswerInfo& answer, std::optional<std::uint32_t> ctx = std::nullopt);

  // Writes `session`'s transcript to `path` in `format`, owner-only and in
  // place of a file there: the Markdown transcript with `header` under its
  // title, or the session file's lines as they are (its entries queued
  // are written first). The reason on failure.
  static std::optional<std::string> exportTranscript(ChatSession& session, const std::filesystem::path& path,
                                                     TranscriptFormat format, std::string_view header);
};

}  // namespace fennowl::app::chatui
