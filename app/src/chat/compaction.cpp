#include "chat/compaction.h"

#include "chat/console.h"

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
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::unique_ptr<ChatCompletionClient> ChatCompaction::summarize(const std::vector<ChatMessage>& conversation,
                                                                std::uint16_t port,
                                                                std::optional<std::string> modelName,
                                                                std::function<void(std::optional<std::string>)> done,
                                                                ChatClientSession session) {
  auto client = std::make_unique<ChatCompletionClient>(port, std::move(modelName), nlohmann::json::object(), session);
  auto text = std::make_shared<std::string>();
  auto callback = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  ChatCompletionClient* c = client.get();
  QObject::connect(c, &ChatCompletionClient::streamEvent, c, [text](const ChatStreamEvent& ev) {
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
  c->stream(summaryMessages(conversation));
  return client;
}

std::vector<ChatMessage> ChatCompaction::buildCompactedConversation(const std::string& summary,
                                                                    const std::vector<ChatMessage>& originalConversation,
                                                                    std::size_t tailCount) {
  const std::size_t n = originalConversation.size();
  std::size_t start = n - std::min(tailCount, n);
  // A tool result needs the assistant message that asked for it: servers
  // refuse a conversation where it comes without one.
  if (start < n) {
    while (start > 0 && originalConversation[start].role == ChatMessage::Role::tool) --start;
  }
  std::vector<ChatMessage> out;
  out.reserve(n - start + 1);
  out.push_back(ChatMessage::system(std::string(summaryHeader) + summary));
  out.insert(out.end(), originalConversation.begin() + static_cast<std::ptrdiff_t>(start), originalConversation.end());
  return out;
}

}  // namespace fennowl::app
