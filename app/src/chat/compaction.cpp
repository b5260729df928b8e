/*
 * Shrinks a long conversation by having the local model summarize it. The request is either the
 * conversation itself between a system prompt and a closing request (summaryMessages), or a
 * plain-text transcript (transcriptOf) cut into parts (pieces), each wrapped by pieceMessages.
 * Both kinds go through stream(), which gathers the streamed text and hands the trimmed summary,
 * or none, to the callback. buildCompactedConversation then puts the summary in front of the last
 * few original messages.
 */
#include "chat/compaction.h"

#include "chat/console.h"

#include <algorithm>

namespace fennowl::app {

namespace {

bool isSummarySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const std::string& ChatCompaction::summarySystemPrompt() {
  static const std::string text =
      "You are a conversation summarizer. Your job is to produce a concise summary of the conversation so far that "
      "preserves all information needed to continue the work. Include: the user's goal, key decisions made, files "
      "created or modified, important tool results, errors encountered and how they were resolved, and any open "
      "questions or next steps. Omit: pleasantries, repeated context, intermediate reasoning that led nowhere, and "
      "verbose tool output that has already been acted upon. Write the summary as a single coherent paragraph or a "
      "short bulleted list. Be thorough but concise \u2014 aim for 200-500 words.";
  return text;
}

bool ChatCompaction::shouldCompact(long long lastPromptTokens, std::uint32_t ctxSize) {
  // A size of 0 means the context size is not known, and then nothing is compacted; otherwise any
  // positive token count would exceed the threshold of 0.
  if (ctxSize == 0) return false;
  return static_cast<double>(ctxSize) * autoCompactFraction < static_cast<double>(lastPromptTokens);
}

std::vector<ChatMessage> ChatCompaction::summaryMessages(const std::vector<ChatMessage>& conversation) {
  std::vector<ChatMessage> out;
  out.reserve(conversation.size() + 2);
  out.push_back(ChatMessage::system(summarySystemPrompt()));
  out.insert(out.end(), conversation.begin(), conversation.end());
  out.push_back(ChatMessage::user(std::string(summaryRequest)));
  return out;
}

std::optional<std::string> ChatCompaction::summaryFromAnswer(std::string_view text) {
  while (!text.empty() && isSummarySpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSummarySpace(text.back())) text.remove_suffix(1);
  // An answer of nothing but white space counts as no summary, which the callback receives as
  // nullopt.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::unique_ptr<ChatCompletionClient> ChatCompaction::summarize(const std::vector<ChatMessage>& conversation,
                                                                std::uint16_t port,
                                                                std::optional<std::string> modelName,
                                                                std::function<void(std::optional<std::string>)> done,
                                                                ChatClientSession session) {
  return stream(summaryMessages(conversation), port, std::move(modelName), std::move(done), nlohmann::json::object(),
                session);
}

std::unique_ptr<ChatCompletionClient> ChatCompaction::summarizeMessages(
    const std::vector<ChatMessage>& messages, std::uint16_t port, std::optional<std::string> modelName,
    std::function<void(std::optional<std::string>)> done, nlohmann::json extra) {
  return stream(messages, port, std::move(modelName), std::move(done), std::move(extra), ChatClientSession::make(false));
}

// The caller has to keep the returned client until `done` has run: the connections belong to the
// client, so destroying it drops the callback. `cancelled` is not connected, so a stream stopped
// with cancel() does not call `done` either.
std::unique_ptr<ChatCompletionClient> ChatCompaction::stream(const std::vector<ChatMessage>& messages,
                                                             std::uint16_t port, std::optional<std::string> modelName,
                                                             std::function<void(std::optional<std::string>)> done,
                                                             nlohmann::json extra, ChatClientSession session) {
  auto client = std::make_unique<ChatCompletionClient>(port, std::move(modelName), std::move(extra), session);
  auto text = std::make_shared<std::string>();
  // Shared because both the failure and the success handler hold it; a stream ends in just one of
  // the two, so it runs at most once.
  auto callback = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  ChatCompletionClient* c = client.get();
  QObject::connect(c, &ChatCompletionClient::streamEvent, c, [text](const ChatStreamEvent& ev) {
    // Only answer text enters the summary; other kinds of event are ignored.
    if (auto* content = std::get_if<event::Content>(&ev)) text->append(content->text);
  });
  QObject::connect(c, &ChatCompletionClient::failed, c, [callback](const ChatCompletionError& error) {
    consoleLine("[CV] compaction summary failed: " + error.description());
    if (*callback) (*callback)(std::nullopt);
  });
  QObject::connect(c, &ChatCompletionClient::finished, c, [text, callback] {
    auto summary = summaryFromAnswer(*text);
    if (!summary) consoleLine("[CV] compaction produced empty summary");
    if (*callback) (*callback)(std::move(summary));
  });
  // Started after the connections are made, so that no signal can be missed.
  c->stream(messages);
  return client;
}

std::string ChatCompaction::transcriptOf(const std::vector<const ChatMessage*>& messages) {
  std::size_t size = 0;
  // The 32 bytes a message are an estimate for its label and separator; notes on images and tool
  // calls may make the string grow further.
  for (const ChatMessage* m : messages) size += m->text.size() + 32;
  std::string out;
  out.reserve(size);
  for (const ChatMessage* m : messages) {
    if (!out.empty()) out += "\n\n";
    // In the order of ChatMessage::Role: user, assistant, system, tool.
    static constexpr std::string_view kWho[] = {"User: ", "Assistant: ", "Earlier summary: ", "Tool result: "};
    out += kWho[static_cast<std::size_t>(m->role)];
    std::string_view text = m->text;
    // The header that buildCompactedConversation put there is dropped, as the label already says
    // it is a summary.
    if (m->role == ChatMessage::Role::system && text.rfind(summaryHeader, 0) == 0) text.remove_prefix(summaryHeader.size());
    out += text;
    if (!m->images.empty()) out += " [" + std::to_string(m->images.size()) + " image(s)]";
    if (m->toolCalls)
      for (const auto& call : *m->toolCalls) out += "\n[called " + call.name + " " + call.arguments + "]";
  }
  return out;
}

namespace {

// The length of the longest start of `text` of at most `n` bytes that ends
// at a whole character.
std::size_t wholeCharacters(std::string_view text, std::size_t n) {
  // This also keeps text[n] in range for the loop below. Bytes of the form 10xxxxxx continue a
  // UTF-8 character, so the end moves back to the character's first byte: for the two bytes C3 A9
  // and n = 1 the result is 0.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::vector<std::string> ChatCompaction::pieces(std::string_view text, std::size_t pieceBytes, std::size_t maxPieces) {
  // At least 64 bytes leaves room for a whole UTF-8 character (at most 4 bytes), so each cut moves
  // forward.
  pieceBytes = std::max<std::size_t>(pieceBytes, 64);
  maxPieces = std::max<std::size_t>(maxPieces, 1);
  // Declared out here because `text` may view it until the last piece is copied.
  std::string shortened;
  if (text.size() > pieceBytes * maxPieces) {
    // The start and the end, which say what the conversation was about and
    // where it stands; a line of the cut's size in between.
    const std::size_t note = 80;
    // The note has 47 fixed bytes plus the digits of the count, so 80 are set aside. With pieces
    // of 1000 bytes and 4 of them, room is 3920; of 10000 ASCII bytes the first 1960 and the last
    // 1960 stay, and the note reports 6080 left out.
    const std::size_t room = pieceBytes * maxPieces > 2 * note ? pieceBytes * maxPieces - note : pieceBytes * maxPieces / 2;
    const std::size_t head = wholeCharacters(text, room / 2);
    // Bytes the head gave up to end at a whole character go to the tail, whose start then moves
    // forward past any split character.
    std::size_t tail = text.size() - (room - head);
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    shortened.reserve(room + note);
    shortened.append(text.substr(0, head));
    shortened += "\n[... " + std::to_string(tail - head) + " bytes of the conversation left out ...]\n";
    shortened.append(text.substr(tail));
    text = shortened;
  }
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t cut = wholeCharacters(text, pieceBytes);
    if (cut < text.size()) {
      // After a line, when one ends in the piece's second half.
      const std::size_t line = text.rfind('\n', cut - 1);
      // For a cut at 1000, a line ending at byte 700 shortens the piece to 701 bytes, while one at
      // byte 300 is ignored, as it would leave a small piece. The line break stays with its piece,
      // so no byte is lost between pieces.
      if (line != std::string_view::npos && line + 1 > cut / 2) cut = line + 1;
      if (cut == 0) cut = std::min(text.size(), pieceBytes);  // a character longer than a piece: never here
    }
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

std::vector<ChatMessage> ChatCompaction::pieceMessages(const std::optional<std::string>& summarySoFar,
                                                       std::string_view piece, std::size_t index, std::size_t count) {
  std::string text;
  text.reserve(piece.size() + (summarySoFar ? summarySoFar->size() : 0) + 200);
  // Each part is a request of its own, so the model knows of earlier parts only through this
  // summary.
  if (summarySoFar) text += "Summary of the conversation before this part:\n" + *summarySoFar + "\n\n";
  // `index` counts from 0, the text from 1; a single part gets no numbering.
  text += count > 1 ? "The conversation, part " + std::to_string(index + 1) + " of " + std::to_string(count) + ":\n\n"
                    : "The conversation:\n\n";
  text.append(piece);
  text += "\n\n";
  text += summaryRequest;
  return {ChatMessage::system(summarySystemPrompt()), ChatMessage::user(std::move(text))};
}

std::vector<ChatMessage> ChatCompaction::buildCompactedConversation(const std::string& summary,
                                                                    const std::vector<ChatMessage>& originalConversation,
                                                                    std::size_t tailCount) {
  const std::size_t n = originalConversation.size();
  // The min keeps the unsigned subtraction from wrapping when the tail is longer than the
  // conversation. With 10 messages and a tail of 3, start is 7; if 7 and 6 are tool results and 5
  // is the assistant's call, it moves back to 5 and five messages are kept. A tail of 0 keeps
  // none, only the summary.
  std::size_t start = n - std::min(tailCount, n);
  // A tool result needs the assistant message that asked for it: servers
  // refuse a conversation where it comes without one.
  if (start < n) {
    while (start > 0 && originalConversation[start].role == ChatMessage::Role::tool) --start;
  }
  std::vector<ChatMessage> out;
  out.reserve(n - start + 1);
  // The header marks the message as a summary, which transcriptOf recognizes when the conversation
  // is compacted again.
  out.push_back(ChatMessage::system(std::string(summaryHeader) + summary));
  out.insert(out.end(), originalConversation.begin() + static_cast<std::ptrdiff_t>(start), originalConversation.end());
  return out;
}

}  // namespace fennowl::app
