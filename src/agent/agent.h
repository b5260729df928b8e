// The agent: one conversation with a chat-completions server, the tools it
// may run in a project folder, and the turn loop that drives them.
//
// An Agent is owned by exactly one task (the one-shot task or the agent task
// of the terminal interface), which serialises turns and conversation
// operations; it has no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_events.h"
#include "agent/agent_settings.h"
#include "base/error.h"
#include "agent/llm.h"
#include "base/runtime.h"
#include "agent/session_trace.h"
#include "agent/step_tracker.h"
#include "base/watch.h"

namespace fennowl::agent {

// The latest generation speed (tokens per second), shared with the memory
// monitor.
using TokenRateSender = Watch<std::optional<double>>::Sender;

inline constexpr std::uint32_t kMaxRounds = 50;
inline constexpr std::uint32_t kMaxContinuations = 8;
inline constexpr std::uint32_t kMaxParseRetries = 2;

inline constexpr const char* kContinuationPrompt =
    "Your previous response was cut off because it reached the generation length limit. Continue EXACTLY where you "
    "left off. Do not repeat anything already written \xE2\x80\x94 resume from the cut-off point.";
inline constexpr const char* kMalformedArgsNote =
    "Your previous tool call had malformed JSON arguments. Please try again with valid JSON.";

struct AgentOptions {
  std::string api_url;
  std::filesystem::path project_dir;
  std::uint32_t ctx_size = 200000;
  std::string system_prompt;
  AgentSettings settings;
  // Step events (the one-shot JSON-lines output only).
  bool step_mode = false;
  std::optional<TokenRateSender> token_rate_tx;
  llm::HeaderMap headers;
};

class Agent {
 public:
  explicit Agent(AgentOptions opts);
  // With `open_trace` false no session-trace file is written (tests, tools).
  Agent(AgentOptions opts, bool open_trace);

  // --- the turn loop ------------------------------------------------------
  // Runs one user message to completion. Every call ends with exactly one
  // Done through `sink` (unless the caller abandons the coroutine). Fails
  // only on a context overflow and on a failed model request.
  rt::Task<Status> process_message(std::string text, EventSink sink);

  // --- conversation operations --------------------------------------------
  void push_message(llm::Message m);
  void set_api_url(std::string url, std::string model_name, llm::HeaderMap headers);
  Result<std::size_t> load_session(const std::string& path);
  Result<std::string> change_directory(const std::string& text);
  std::string dump_conversation(const std::optional<std::string>& path) const;

  // Cuts the conversation back to the system message.
  void clear_conversation();

  const std::vector<llm::Message>& messages() const { return messages_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }
  std::uint64_t turn_count() const { return turn_count_; }
  void set_turn_count(std::uint64_t n) { turn_count_ = n; }
  std::uint32_t ctx_size() const { return ctx_size_; }
  std::uint32_t max_tool_failures() const { return max_tool_failures_; }
  // The endpoint the agent was created with and its headers (the session's
  // provider and key): a switch back to that URL gets them again.
  const std::string& session_url() const { return session_url_; }
  const llm::HeaderMap& session_headers() const { return session_headers_; }
  const llm::LlmClient& client() const { return *client_; }
  llm::LlmClient& client() { return *client_; }
  const std::optional<session_trace::TraceWriter>& trace_writer() const { return trace_writer_; }
  StepTracker& step_tracker() { return step_tracker_; }

 private:
  // Leaves the oldest whole turn (from the first message after the system
  // prompt up to the next user message, which must be at or before
  // `keep_from`) out of the conversation; how many messages went (0: none
  // could).
  std::size_t leave_out_oldest_turn(std::size_t keep_from);
  struct TurnState {
    std::uint32_t rounds = 0;
    std::uint32_t parse_failures = 0;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t continuations = 0;
    std::uint32_t ctx_size = 0;
  };

  void prepare_turn(const std::string& text, const EventSink& sink);
  // Awaited at once by process_message, on objects of its frame.
  rt::Task<Result<llm::ChatResult>> call_llm(const EventSink& sink);
  rt::Task<bool> execute_single_tool_call(const llm::ToolCall& call, TurnState& st, const EventSink& sink);
  void emit_context_check(std::uint32_t ctx_size, const EventSink& sink);
  void flush_and_complete(const EventSink& sink);
  bool handle_parse_failure(const std::string& call_id, TurnState& st, const Error& err, const EventSink& sink);
  bool handle_text_response(const EventSink& sink);
  std::filesystem::path resolve_user_path(const std::string& text) const;

  std::unique_ptr<llm::LlmClient> client_;
  llm::HeaderMap headers_;
  std::string session_url_;
  llm::HeaderMap session_headers_;
  std::vector<llm::Message> messages_;
  std::filesystem::path project_dir_;
  StepTracker step_tracker_;
  std::optional<session_trace::TraceWriter> trace_writer_;
  std::uint64_t turn_count_ = 0;
  std::optional<TokenRateSender> token_rate_tx_;
  std::uint64_t bash_timeout_;
  std::uint32_t ctx_size_;
  std::uint32_t max_tool_failures_;
  bool skip_permissions_;
};

}  // namespace fennowl::agent
