/*
 * Turns the lines of a streamed chat response into events. feedLine() has parseSSELine() cut a
 * line into chunks and passes each to handle(), which sends content through the think splitter,
 * forwards reasoning and usage directly and gathers tool-call pieces by index. Two things are held
 * between lines: a possible partial tag in the splitter and the unfinished calls in pending_.
 * complete() flushes both and emits the end event, so a body that stops without an end marker
 * needs finish().
 */
#include "chat/stream_decoder.h"

#include <algorithm>
#include <cmath>

#include "chat/console.h"

namespace fennowl::app {

namespace {

using nlohmann::json;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// An integer, also when written with a fraction of zero (12.0).
std::optional<long long> integerAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Below 9e15 a double still holds whole numbers exactly and the cast cannot overflow. 12.0
    // gives 12, while 12.5, infinity and NaN give nothing.
    if (std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

bool isListOfObjects(const json& v) {
  if (!v.is_array()) return false;
  // An empty array passes too, which is why parseSSELine() checks choices for emptiness
  // separately.
  return std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
}

std::optional<std::string> stringAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

}  // namespace

std::vector<SSEChunk> parseSSELine(std::string_view line) {
  std::vector<SSEChunk> chunks;
  line = trimBlanks(line);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return chunks;
  const std::string_view payload = trimBlanks(line.substr(kData.size()));
  if (payload == "[DONE]") {
    chunks.emplace_back(sse_chunk::Done{});
    return chunks;
  }
  if (payload.empty()) return chunks;
  // With exceptions turned off, malformed JSON comes back as a discarded value, and the line is
  // then ignored instead of ending the stream.
  json obj = json::parse(payload, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return chunks;

  // Read before choices, because a chunk that carries usage with an empty choices list returns
  // early below.
  if (auto u = obj.find("usage"); u != obj.end() && u->is_object()) {
    sse_chunk::Usage usage{integerAt(*u, "prompt_tokens"), integerAt(*u, "completion_tokens")};
    if (usage.promptTokens || usage.completionTokens) chunks.emplace_back(usage);
  }
  auto choices = obj.find("choices");
  if (choices == obj.end() || !isListOfObjects(*choices) || choices->empty()) return chunks;
  const json& choice = choices->front();
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
    const json& delta = *d;
    auto calls = delta.find("tool_calls");
    if (calls != delta.end() && isListOfObjects(*calls)) {
      for (const auto& call : *calls) {
        sse_chunk::ToolCallDelta td;
        // Pieces without an index all count as index 0 and so are joined into one call.
        td.index = integerAt(call, "index").value_or(0);
        td.id = stringAt(call, "id");
        if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
          td.name = stringAt(*fn, "name");
          td.arguments = stringAt(*fn, "arguments").value_or("");
        }
        chunks.emplace_back(std::move(td));
      }
    } else if (auto content = stringAt(delta, "content"); content && !content->empty()) {
      chunks.emplace_back(sse_chunk::Content{std::move(*content)});
    } else if (auto reasoning = stringAt(delta, "reasoning_content"); reasoning && !reasoning->empty()) {
      chunks.emplace_back(sse_chunk::Thinking{std::move(*reasoning)});
    }
  }
  if (auto reason = stringAt(choice, "finish_reason")) chunks.emplace_back(sse_chunk::Finish{std::move(*reason)});
  return chunks;
}

// --- inline reasoning ---------------------------------------------------------

std::size_t InlineThinkSplitter::longestPartialTagSuffix(std::string_view text, std::string_view tag) {
  // Starts one short of the full tag, since split() has already searched for whole ones. For "a
  // <th" and "<think>" the lengths 5 and 4 fail and 3 matches. The tag must not be empty, as
  // size() - 1 would wrap.
  for (std::size_t len = std::min(tag.size() - 1, text.size()); len >= 1; --len) {
    if (text.substr(text.size() - len) == tag.substr(0, len)) return len;
  }
  return 0;
}

std::vector<InlineThinkSplitter::Segment> InlineThinkSplitter::split(std::string_view text) {
  std::vector<Segment> segments;
  // The held tail goes in front of the new piece so that a cut tag becomes whole. "a<thi" yields
  // "a" and holds "<thi"; a following "nk>b" then reads as "<think>b" and yields "b" as thinking.
  std::string buffer = std::exchange(held_, {});
  buffer.append(text);
  std::string_view rest = buffer;
  while (!rest.empty()) {
    // Only the tag that would change the state is searched for, so a second "<think>" inside a
    // block is ordinary text.
    const std::string_view tag = active_ ? kClose : kOpen;
    const std::size_t at = rest.find(tag);
    if (at != std::string_view::npos) {
      if (at > 0) segments.push_back({active_, std::string(rest.substr(0, at))});
      active_ = !active_;
      rest.remove_prefix(at + tag.size());
      continue;
    }
    const std::size_t partial = longestPartialTagSuffix(rest, tag);
    const std::string_view shown = rest.substr(0, rest.size() - partial);
    if (!shown.empty()) segments.push_back({active_, std::string(shown)});
    // Copied into a string of its own, because rest is a view into buffer, which ends with this
    // call.
    held_ = std::string(rest.substr(rest.size() - partial));
    break;
  }
  return segments;
}

std::optional<InlineThinkSplitter::Segment> InlineThinkSplitter::finish() {
  std::optional<Segment> seg;
  if (!held_.empty()) seg = Segment{active_, std::exchange(held_, {})};
  active_ = false;
  return seg;
}

// --- one stream -----------------------------------------------------------------

bool ChatStreamDecoder::feedLine(std::string_view line, std::vector<ChatStreamEvent>& out) {
  if (complete_) return false;
  auto chunks = parseSSELine(line);
  for (auto& c : chunks) {
    handle(c, out);
    if (complete_) break;
  }
  return !complete_;
}

void ChatStreamDecoder::finish(std::vector<ChatStreamEvent>& out) {
  if (!complete_) complete(out);
}

void ChatStreamDecoder::handle(SSEChunk& chunk, std::vector<ChatStreamEvent>& out) {
  if (auto* c = std::get_if<sse_chunk::Content>(&chunk)) {
    for (auto& seg : splitter_.split(c->text)) {
      if (seg.isThinking)
        out.emplace_back(event::Thinking{std::move(seg.text)});
      else
        out.emplace_back(event::Content{std::move(seg.text)});
    }
  } else if (auto* t = std::get_if<sse_chunk::Thinking>(&chunk)) {
    out.emplace_back(event::Thinking{std::move(t->text)});
  } else if (auto* u = std::get_if<sse_chunk::Usage>(&chunk)) {
    out.emplace_back(event::Usage{u->promptTokens, u->completionTokens});
  } else if (auto* d = std::get_if<sse_chunk::ToolCallDelta>(&chunk)) {
    // One call arrives in many pieces: arguments are appended in order, so {"a" and :1} become
    // {"a":1}. An id or name is replaced only when the piece brings one, and an empty name never
    // erases an earlier one.
    Pending& p = pending_[d->index];
    if (d->id) p.id = std::move(d->id);
    if (d->name && !d->name->empty()) p.name = std::move(d->name);
    p.args.append(d->arguments);
  } else if (auto* f = std::get_if<sse_chunk::Finish>(&chunk)) {
    finishReason_ = f->reason;
    // The flag keeps a repeated finish reason, and later complete(), from sending the same calls
    // twice.
    if (f->reason == "tool_calls" && !toolCallsSent_) sendToolCalls(out);
  } else if (std::holds_alternative<sse_chunk::Done>(chunk)) {
    complete(out);
  }
}

void ChatStreamDecoder::sendToolCalls(std::vector<ChatStreamEvent>& out) {
  std::vector<ToolCall> calls;
  for (const auto& [index, p] : pending_) {  // ascending index
    if (!p.name || p.name->empty()) continue;
    calls.push_back({p.id.value_or(""), *p.name, p.args});
  }
  // Returns without setting toolCallsSent_, so calls whose names arrive later can still be sent by
  // complete().
  if (calls.empty()) return;
  std::string line = "[CV] parsed tool_calls: ";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) line += ", ";
    line += calls[i].name + "(" + calls[i].arguments + ")";
  }
  consoleLine(line);
  out.emplace_back(event::ToolCalls{std::move(calls)});
  toolCallsSent_ = true;
}

void ChatStreamDecoder::complete(std::vector<ChatStreamEvent>& out) {
  // Text held back as a possible partial tag belongs to this answer: it is
  // sent now, and the next stream starts outside any think block.
  if (auto seg = splitter_.finish()) {
    if (seg->isThinking)
      out.emplace_back(event::Thinking{std::move(seg->text)});
    else
      out.emplace_back(event::Content{std::move(seg->text)});
  }
  // Covers streams that gathered calls but never gave "tool_calls" as a finish reason. It has to
  // precede the end event, which closes the stream for good.
  if (!toolCallsSent_) sendToolCalls(out);
  out.emplace_back(event::Done{});
  complete_ = true;
}

}  // namespace fennowl::app
