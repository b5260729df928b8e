/*
 * Turns what a chat turn produced into messages kept both in the session's conversation and,
 * through a queue, in its file, and turns a stored conversation back into bubbles. Stop reasons
 * tie the two halves together: the strings put into an answer when it is recorded are those that
 * shownNote and isRefusal compare later. Saving and removing an unfinished answer go through the
 * writer's queue, so they happen in the order they were asked for. Code that reads the session
 * file itself settles the session first. State between calls lives in the ChatTurn and the
 * ChatSession.
 */
#include "chatui/session_keeper.h"

#include <QLocale>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_io.h"
#include "core/file_replace.h"
#include "chatui/chat_turn.h"
#include "core/owner_only.h"
#include "sessions/chat_session.h"
#include "sessions/session_format.h"

namespace fennowl::app::chatui {

namespace fs = std::filesystem;

namespace {

// The ids of the message entries a session file holds that read back as
// chat messages, in file order.
std::vector<std::string> messageEntryIds(const fs::path& file) {
  std::vector<std::string> ids;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // The first line is passed over without being decoded, so a file with nothing after it gives
    // no ids.
    if (first) {
      first = false;
      continue;
    }
    auto entry = session_format::decodeEntry(line, session_format::KindOrder::loading);
    // A line that does not decode is skipped and reading goes on. persistCompaction uses the
    // position in this list as a message number, so an entry that yields no chat message must not
    // be counted either.
    if (!entry || entry->kind != session_format::Entry::Kind::message) continue;
    if (session_format::chatMessage(*entry)) ids.push_back(entry->id);
  }
  return ids;
}

}  // namespace

const QString& SessionKeeper::lengthNote() {
  static const QString text = QStringLiteral("cut off: the answer reached the model's length limit");
  return text;
}

QString SessionKeeper::lengthNote(std::optional<long long> promptTokens, long long completionTokens,
                                  std::optional<std::uint32_t> ctx, bool estimated) {
  if (!promptTokens || !ctx || *ctx == 0 || *promptTokens < 0 || completionTokens < 0) return lengthNote();
  const long long used = *promptTokens + completionTokens;
  // An estimated count may fall short of the real one, so 2% of the context, and at least 16
  // tokens, is allowed. With a context of 8192 the slack is 163: an estimated total of 8030 counts
  // as full (8193), while 8028 does not (8191). An exact count has to reach 8192 itself.
  const long long slack = estimated ? std::max<long long>(16, *ctx / 50) : 0;
  if (used + slack < static_cast<long long>(*ctx)) return lengthNote();
  const QLocale english(QLocale::English);
  return QStringLiteral("cut off: the model's context is full (%1 tokens: %2 of prompt and %3 of answer). Your next "
                        "message makes room by summarising older messages; /\u2060compact does it now, or start a new "
                        "chat.")
      .arg(english.toString(static_cast<qlonglong>(*ctx)), english.toString(static_cast<qlonglong>(*promptTokens)),
           english.toString(static_cast<qlonglong>(completionTokens)));
}

std::string SessionKeeper::stopReasonOf(const std::optional<std::string>& finishReason) {
  // A missing or empty reason counts as a normal end. Only "tool_calls" is renamed; others pass
  // unchanged, which is how "length" reaches shownNote.
  if (!finishReason || finishReason->empty()) return "stop";
  if (*finishReason == "tool_calls") return "toolUse";
  return *finishReason;
}

ChatMessage SessionKeeper::answerMessage(const ChatTurn& t, std::string text, std::string stopReason,
                                         std::optional<std::string> error) {
  ChatMessage m = ChatMessage::assistant(std::move(text));
  AnswerInfo a;
  a.model = t.fallbackModelName;
  a.stopReason = std::move(stopReason);
  a.errorMessage = std::move(error);
  a.route = t.routeLine;
  // A turn without statistics leaves the counts and timings at their AnswerInfo defaults, and
  // shownMetrics decides later whether that is enough for a statistics line.
  if (t.stats) {
    const ChatStreamMetrics metrics = t.stats->settledMetrics();
    a.promptTokens = metrics.promptTokens;
    a.completionTokens = metrics.completionTokens;
    a.completionIsEstimate = metrics.completionIsEstimate;
    a.tokensPerSecond = metrics.tokensPerSecond;
    a.ttftSeconds = metrics.ttftSeconds;
  }
  m.answer = std::move(a);
  return m;
}

ChatMessage SessionKeeper::errorAnswer(std::string reason, std::optional<std::string> model,
                                       std::optional<std::string> route, std::string stopReason) {
  ChatMessage m = ChatMessage::assistant("");
  AnswerInfo a;
  a.model = std::move(model);
  a.stopReason = std::move(stopReason);
  a.errorMessage = std::move(reason);
  a.route = std::move(route);
  m.answer = std::move(a);
  return m;
}

ChatMessage SessionKeeper::notSentAnswer(std::string reason) {
  // The stop reason "refused" is what isRefusal looks for; the two must change together.
  return errorAnswer(std::move(reason), std::nullopt, std::nullopt, "refused");
}

bool SessionKeeper::isSummary(const ChatMessage& m) {
  // rfind with start position 0 can match only at the very beginning, so this asks whether the
  // text starts with the prefix without searching the rest.
  return m.role == ChatMessage::Role::system && m.text.rfind(session_format::kSummaryPrefix, 0) == 0;
}

bool SessionKeeper::isEmptyAnswer(const ChatMessage& m) {
  return m.role == ChatMessage::Role::assistant && m.text.empty() && (!m.toolCalls || m.toolCalls->empty());
}

bool SessionKeeper::isRefusal(const ChatMessage& m) {
  return m.role == ChatMessage::Role::assistant && m.answer && m.answer->stopReason == "refused";
}

void SessionKeeper::record(const std::shared_ptr<ChatSession>& session, ChatMessage message,
                           const std::optional<std::string>& model, const std::optional<std::string>& stopReason,
                           long long promptTokens, long long completionTokens) {
  if (!session) return;
  // The conversation takes a copy first, because the next line moves the message away to the
  // queue.
  session->conversation.push_back(message);
  session->persistMessageLater(std::move(message), model, stopReason, promptTokens, completionTokens);
}

void SessionKeeper::recordAnswer(const std::shared_ptr<ChatSession>& session, ChatMessage message) {
  // Copied out before the message is moved into record, since the model, stop reason and counts
  // passed beside it would otherwise refer to a message already given away.
  const AnswerInfo a = message.answer.value_or(AnswerInfo{});
  record(session, std::move(message), a.model, a.stopReason, a.promptTokens.value_or(0), a.completionTokens);
}

void SessionKeeper::persistCompaction(ChatSession& session, std::string_view summary, std::size_t position,
                                      long long tokensBefore) {
  // Entries still queued have to be in the file before its ids are read, or the list would be
  // shorter than the conversation and the message looked up would be missing.
  session.settle();
  std::string firstKept;
  if (session.fileURL && position < session.conversation.size()) {
    // The file holds the messages of the conversation but not its summaries.
    std::size_t inFile = 0;
    // Turns a conversation index into an index among the file's messages. For summary, user,
    // answer, user and position 3, the summary is not counted, so inFile is 2 and ids[2] names the
    // last user message.
    for (std::size_t i = 0; i < position; ++i)
      if (!isSummary(session.conversation[i])) ++inFile;
    const auto ids = messageEntryIds(*session.fileURL);
    // When the file has fewer messages than expected, firstKept stays empty and the compaction is
    // recorded as one that keeps no message.
    if (inFile < ids.size()) firstKept = ids[inFile];
  }
  session.persistCompaction(summary, firstKept, tokensBefore);
}

fs::path SessionKeeper::progressFile(const fs::path& sessionFile) {
  fs::path p = sessionFile;
  // The suffix is joined to the file name itself; the path operator / would make it a name inside
  // a directory.
  p += ".answer";
  return p;
}

const std::string& SessionKeeper::appEndedReason() {
  static const std::string text = "the app ended while this answer was being written";
  return text;
}

void SessionKeeper::saveProgress(const ChatSession& session, const ChatMessage& answer) {
  if (!session.fileURL) return;
  ChatMessage kept = answer;
  if (kept.text.size() > kMaxProgressBytes) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte
    // that starts one. If a three-byte character starts one byte before the limit, the cut moves
    // back by one and the whole character is left out.
    std::size_t cut = kMaxProgressBytes;
    while (cut > 0 && (static_cast<unsigned char>(kept.text[cut]) & 0xC0) == 0x80) --cut;
    kept.text.resize(cut);
  }
  // The job runs later on the writer thread, so it owns its path and its copy of the answer and
  // touches neither the session nor the turn.
  ChatSessionPersistence::writeLater([file = progressFile(*session.fileURL), kept = std::move(kept)] {
    const auto now = std::chrono::system_clock::now();
    const AnswerInfo a = kept.answer.value_or(AnswerInfo{});
    nlohmann::json entry = session_format::entryRecord("message", session_format::randomHex8(), std::nullopt, now);
    // The kept entry already carries the stop reason "error", as an answer found here later is one
    // that never finished.
    entry["message"] = session_format::messageBody(kept, a.model, "error", a.promptTokens.value_or(0),
                                                   a.completionTokens, now);
    if (const auto line = session_format::encodeLine(entry)) (void)replaceFile(file, *line, 0600, 0600);
  });
}

void SessionKeeper::dropProgress(const ChatSession& session) {
  if (!session.fileURL) return;
  // Removal is queued like the saves. Done at once, it could run before a save still waiting,
  // which would then put the file back.
  ChatSessionPersistence::writeLater([file = progressFile(*session.fileURL)] {
    std::error_code ec;
    fs::remove(file, ec);
  });
}

void SessionKeeper::keepProgress(ChatTurn& t, std::chrono::milliseconds every) {
  constexpr std::size_t kEveryBytes = 64 * 1024;
  if (!t.session || t.text.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call with text saves at once. Later calls save when `every` has passed or 64 KiB
  // have been added: after a save at 10,000 bytes, reaching 75,536 bytes saves again however
  // little time has gone by.
  if (t.progressKept && now - t.progressAt < every && t.text.size() < t.progressBytes + kEveryBytes) return;
  t.progressAt = now;
  t.progressBytes = t.text.size();
  t.progressKept = true;
  saveProgress(*t.session, answerMessage(t, t.text, "error"));
}

void SessionKeeper::dropProgress(ChatTurn& t) {
  if (!t.progressKept || !t.session) return;
  // Clearing the flag makes a second call do nothing, and lets the next keepProgress save without
  // waiting.
  t.progressKept = false;
  dropProgress(*t.session);
}

bool SessionKeeper::recoverProgress(const std::shared_ptr<ChatSession>& s) {
  if (!s || !s->fileURL) return false;
  ChatSession& session = *s;
  const fs::path file = progressFile(*session.fileURL);
  std::error_code ec;
  // symlink_status looks at the name itself, so a symbolic link there is neither read nor removed.
  // A missing file, the usual case, ends here too.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::optional<ChatMessage> answer;
  // The text kept, its entry's keys and some room for escapes.
  if (const auto size = fs::file_size(file, ec); !ec && size <= 2 * kMaxProgressBytes + 65536) {
    if (auto bytes = file_io::read_file(file)) {
      while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == '\r')) bytes->pop_back();
      // The kept file is a single entry with no leading line to skip, unlike the session file, so
      // its whole content is decoded at once.
      if (auto entry = session_format::decodeEntry(*bytes, session_format::KindOrder::loading);
          entry && entry->kind == session_format::Entry::Kind::message)
        answer = session_format::chatMessage(*entry);
    }
  }
  bool recorded = false;
  if (answer && answer->role == ChatMessage::Role::assistant && !answer->text.empty()) {
    // The comparison below needs the stored messages; against a conversation not yet loaded, an
    // answer already recorded would look new and be added twice.
    session.loadConversationIfNeeded();
    // Recorded already when the app ended between the answer and the
    // removal of what was kept.
    const auto& conv = session.conversation;
    // A prefix is enough, because the kept text may be an earlier or shortened state of the
    // answer: "The sum is" matches a recorded "The sum is 12.".
    const bool there = !conv.empty() && conv.back().role == ChatMessage::Role::assistant &&
                       conv.back().text.rfind(answer->text, 0) == 0;
    if (!there) {
      // Model, route and counts are carried over from the kept entry; only the ending is set anew.
      AnswerInfo a = answer->answer.value_or(AnswerInfo{});
      a.stopReason = "error";
      a.errorMessage = appEndedReason();
      ChatMessage m = ChatMessage::assistant(std::move(answer->text));
      m.answer = std::move(a);
      recordAnswer(s, std::move(m));
      recorded = true;
    }
  }
  // Queued after recordAnswer has queued the entry, so the kept text is still there until the
  // entry's turn has come. This also runs when the kept file was too large, unreadable or already
  // recorded, so the next start does not meet it again.
  ChatSessionPersistence::writeLater([file] {
    std::error_code ec2;
    fs::remove(file, ec2);
  });
  return recorded;
}

ToolResult SessionKeeper::shownResult(const ToolResult& r) {
  constexpr std::size_t kShown = 16384;
  if (r.output.size() <= kShown) return r;
  // Cut back to the start of a character, as in saveProgress.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(r.output[cut]) & 0xC0) == 0x80) --cut;
  return ToolResult{r.output.substr(0, cut), r.success};
}

std::vector<ShownMessage> SessionKeeper::shownMessages(const std::vector<ChatMessage>& messages) {
  std::vector<ShownMessage> shown;
  shown.reserve(messages.size());
  // The loop has no step of its own: the system and user branches move past one message, and the
  // inner loop below moves past a whole run of answers. A step here would skip the message that
  // ended the run.
  for (std::size_t i = 0; i < messages.size();) {
    const ChatMessage& m = messages[i];
    if (m.role == ChatMessage::Role::system) {
      ++i;
      // A compaction's summary is shown; other system messages are not.
      if (!isSummary(m)) continue;
      ShownMessage s;
      s.kind = ShownMessage::Kind::summary;
      s.text = m.text.substr(session_format::kSummaryPrefix.size());
      shown.push_back(std::move(s));
      continue;
    }
    if (m.role == ChatMessage::Role::user) {
      ++i;
      ShownMessage s;
      s.kind = ShownMessage::Kind::user;
      s.text = m.text;
      s.images = m.images;
      shown.push_back(std::move(s));
      continue;
    }
    // The answers up to the next message of another kind, with the tool
    // results among them: one turn's bubble.
    ShownMessage s;
    const ChatMessage* last = nullptr;
    const std::size_t first = i;
    for (; i < messages.size(); ++i) {
      const ChatMessage& a = messages[i];
      if (a.role == ChatMessage::Role::tool) continue;  // taken with its calls (one without calls is not shown)
      if (a.role != ChatMessage::Role::assistant) break;
      last = &a;
      ShownMessage::Step step;
      step.text = a.text;
      if (a.toolCalls && !a.toolCalls->empty()) {
        step.calls = *a.toolCalls;
        // Looks ahead without moving i; the inner loop then passes over these tool messages
        // itself. An answer with two calls, two results and a closing answer become one bubble of
        // two steps, the first holding both results.
        for (std::size_t j = i + 1; j < messages.size() && messages[j].role == ChatMessage::Role::tool; ++j)
          step.results.push_back(shownResult({messages[j].text, !messages[j].isError}));
      }
      if (!step.text.empty() || !step.calls.empty()) s.steps.push_back(std::move(step));
      if (a.answer) {
        // The first route of the run is kept, while the statistics are overwritten by each later
        // answer that has some.
        if (!s.route && a.answer->route) s.route = a.answer->route;
        if (const auto metrics = shownMetrics(*a.answer)) s.metrics = metrics;
      }
    }
    if (last == nullptr) continue;  // tool results with no call before them
    // With no route in the run, the first model named in it stands in.
    if (!s.route)
      for (std::size_t k = first; k < i && !s.route; ++k)
        if (messages[k].answer && messages[k].answer->model) s.route = messages[k].answer->model;
    s.answer = last->answer;
    // An answer that failed before any text: its reason.
    if (isEmptyAnswer(*last) && last->answer && last->answer->errorMessage) s.error = last->answer->errorMessage;
    // Nothing to show: an empty answer an earlier version kept.
    if (s.steps.empty() && !s.error && !s.answer) continue;
    shown.push_back(std::move(s));
  }
  // Each summary says what it stands for: the messages above it, and for
  // all but the last that a later one replaced it.
  std::size_t messagesAbove = 0;
  // Searching from the end finds the latest summary. A reverse iterator's base() lies one past its
  // element, hence the std::prev below; that is evaluated only at a summary, so one has been found
  // by then.
  const auto last = std::find_if(shown.rbegin(), shown.rend(),
                                 [](const ShownMessage& s) { return s.kind == ShownMessage::Kind::summary; });
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    if (it->kind != ShownMessage::Kind::summary) {
      // Counts bubbles, not stored messages, and does not start again at a summary: user, answer,
      // summary, user, summary gives 2 for the first heading and 3 for the second.
      ++messagesAbove;
      continue;
    }
    it->text = summaryHeading(messagesAbove, it == std::prev(last.base())) + "\n\n" + it->text;
  }
  return shown;
}

std::string SessionKeeper::summaryHeading(std::size_t messagesAbove, bool latest) {
  const std::string count = messagesAbove == 1 ? "the message above" : "the " + std::to_string(messagesAbove) + " messages above";
  return latest ? "[Summary of " + count + " \u2014 the model's context starts here]"
                : "[Earlier summary of " + count + " \u2014 replaced by a later summary below]";
}

std::optional<ChatStreamMetrics> SessionKeeper::shownMetrics(const AnswerInfo& answer) {
  // A time to first token alone is not enough for a statistics line.
  if (!answer.promptTokens && answer.completionTokens <= 0 && !answer.tokensPerSecond) return std::nullopt;
  ChatStreamMetrics metrics;
  metrics.promptTokens = answer.promptTokens;
  metrics.completionTokens = answer.completionTokens;
  metrics.completionIsEstimate = answer.completionIsEstimate;
  metrics.tokensPerSecond = answer.tokensPerSecond;
  metrics.ttftSeconds = answer.ttftSeconds;
  // An answer read back no longer grows, so its numbers are marked final.
  metrics.isFinal = true;
  return metrics;
}

std::optional<ChatStreamMetrics> SessionKeeper::shownMetrics(const ChatStreamMetrics& metrics) {
  if (!metrics.promptTokens && metrics.completionTokens <= 0 && !metrics.tokensPerSecond) return std::nullopt;
  return metrics;
}

QString SessionKeeper::toolLimitNote() {
  return QStringLiteral("max tool iterations (%1) reached").arg(ChatTurn::maxRequests);
}

std::optional<QString> SessionKeeper::shownNote(const AnswerInfo& answer, std::optional<std::uint32_t> ctx) {
  const std::string reason = answer.stopReason.value_or("");
  if (reason == "aborted") return QStringLiteral("stopped");
  if (reason == kToolLimitReason) return toolLimitNote();
  if (reason == "length")
    return lengthNote(answer.promptTokens, answer.completionTokens, ctx, answer.completionIsEstimate);
  if (reason == "error")
    return QStringLiteral("interrupted: ") + QString::fromStdString(answer.errorMessage.value_or(""));
  // Reasons such as "stop", "toolUse" and "refused", or none, give no note; a refusal's text
  // reaches its bubble as the error set in shownMessages.
  return std::nullopt;
}

std::optional<std::string> SessionKeeper::exportTranscript(ChatSession& session, const std::filesystem::path& path,
                                                          TranscriptFormat format, std::string_view header) {
  std::string bytes;
  if (format == TranscriptFormat::jsonLines) {
    if (!session.fileURL) return "the chat has no file yet";
    session.settle();
    auto lines = file_io::read_file(*session.fileURL);
    if (!lines) return lines.error().message();
    bytes = std::move(*lines);
  } else {
    session.loadConversationIfNeeded();
    bytes = transcriptMarkdown(session.name, session.conversation, header) + "\n";
  }
  // The content is complete before this point because opening with O_TRUNC empties a file already
  // there; a session file that cannot be read leaves the target untouched.
  const int fd = openOwnerOnly(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    // Saved first, as close may change errno. The descriptor is still ours when fdopen fails; once
    // it succeeds, fclose closes it.
    const int error = errno;
    ::close(fd);
    return std::error_code(error, std::generic_category()).message();
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int error = errno;
  // fclose flushes what is still buffered, so a full disk may show only here. It comes first in
  // the condition so that it runs even after a short write, whose own errno was saved above and is
  // the one reported.
  if (std::fclose(f) != 0 || !written) return std::error_code(written ? errno : error, std::generic_category()).message();
  return std::nullopt;
}

}  // namespace fennowl::app::chatui
