/*
 * Describes the offered tools from one constant table and carries out a tool call as a coroutine.
 * The tool list and the usage text both walk that table, so they name the same tools in the same
 * order. dispatch checks the arguments before anything runs, awaits the shell command, and then
 * either ends early (failure, cancellation, timeout, no output) or hands the shortened output to
 * the model. An optional Cancellation is passed down through these steps and consulted between
 * them, so that a cancelled call writes no activity line.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include "mcp/handlers.h"

namespace fennowl::mcp::tools {

namespace {

constexpr std::string_view kSummarize = "local_summarize";
// Given both to run_command and to the compact_output that builds the model's prompt, so the two
// steps work to one limit.
constexpr std::size_t kCompactLimit = 90000;
constexpr std::uint32_t kMaxTokens = 512;
// How much of a timed-out command's output its error result quotes.
constexpr std::size_t kTimedOutExcerpt = 4000;

// The bytes \xE2\x80\x94 are an em dash in UTF-8. A hex escape takes in every hex digit that
// follows, so keep the space after it when editing the text.
constexpr std::string_view kSystemText =
    "You are a local offload model running on the user's machine. A frontier AI assistant (Claude) has "
    "delegated this task to you to save tokens and cost. Be concise. No preamble, no disclaimers, no follow-up "
    "questions. If you are unsure, say so in one sentence \xE2\x80\x94 do not hallucinate.\n"
    "\n"
    "Your task: summarize the output of a shell command.\n"
    "Describe what the output contains and any key information in 2-5 sentences.\n"
    "Note errors or failures if present, but do not assume a pass/fail framing.\n"
    "Do not reproduce the raw output.";

// One tool the server offers: what "tools/list" says of it, and the
// sentence of the usage instructions that shows it in use.
struct Tool {
  std::string_view name;
  std::string_view description;
  // A function rather than a value, because a JSON object cannot be part of a constexpr table; the
  // schema is built afresh for each listing.
  nlohmann::json (*input_schema)();
  std::string_view example;
};

nlohmann::json summarize_schema() {
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, and into an array otherwise; a stray or missing brace level changes the kind
  // without an error from the compiler.
  return {
      {"properties",
       {{"command", {{"description", "The shell command to run"}, {"type", "string"}}},
        {"context_tokens",
         {{"description", "Current conversation context size in tokens. Used for savings estimation."},
          {"type", "integer"}}}}},
      {"required", nlohmann::json::array({"command", "context_tokens"})},
      {"type", "object"},
  };
}

// The tools offered, in the order they are listed.
constexpr Tool kTools[] = {
    {kSummarize,
     "Run a shell command and return a concise summary of its output, produced by a local model. Useful when a "
     "command's output is verbose and you only need the gist -- using this keeps the raw output out of your "
     "context window. Optional; read command output directly whenever you prefer the raw text.",
     summarize_schema,
     "For example, to summarize a file, call local_summarize with 'cat file.txt' \xE2\x80\x94 do not Read the "
     "file first."},
};

}  // namespace

nlohmann::json tool_definitions() {
  nlohmann::json list = nlohmann::json::array();
  for (const Tool& t : kTools) {
    list.push_back({
        {"description", std::string(t.description)},
        {"inputSchema", t.input_schema()},
        {"name", std::string(t.name)},
    });
  }
  // The outer braces hold one pair and so give an object with the key "tools"; with a single brace
  // level this would be a two-element array.
  return nlohmann::json{{"tools", std::move(list)}};
}

std::string instructions() {
  std::string text =
      "This MCP server offloads work to a local LLM to save tokens in your context window. DO NOT read files, "
      "fetch URLs, or run commands yourself before delegating to these tools \xE2\x80\x94 that defeats the entire "
      "purpose. The local model handles all I/O server-side; results never enter your context.";
  // Each example is a whole sentence without a leading space; the space is added here, so a new
  // row in kTools needs none.
  for (const Tool& t : kTools) {
    text += ' ';
    text += t.example;
  }
  text += " The goal is to keep your expensive context small.";
  return text;
}

// name and arguments are taken by value so that they live in the coroutine's frame while it is
// suspended. The client, logger and settings are references and must outlive the call; run_call
// holds its own copy of the settings for this.
rt::Task<ToolResult> dispatch(std::string name, nlohmann::json arguments, const McpLlmClient& client,
                              ActivityLogger& logger, const Settings& settings, handlers::Cancellation* cancellation) {
  // A new row in kTools is listed at once but is still refused here until dispatch gets a branch
  // for it.
  if (name != kSummarize) co_return ToolResult::error("Unknown tool: " + excerpt(name));
  std::uint64_t context_tokens = 0;
  {
    const auto it = arguments.is_object() ? arguments.find("context_tokens") : arguments.end();
    // Only an integer written without a minus sign passes: 1200 does, while -1, 1200.0 and "1200"
    // get the same error as an absent value. Past this point arguments is known to be an object.
    if (!arguments.is_object() || it == arguments.end() || !it->is_number_unsigned()) {
      co_return ToolResult::error("Missing required parameter: context_tokens");
    }
    context_tokens = it->get<std::uint64_t>();
  }
  // The limit itself is accepted: 100000000 passes and 100000001 is refused.
  if (context_tokens > kMaxContextTokens) {
    co_return ToolResult::error(fmt::format(
        "Invalid parameter: context_tokens is {}, more than any context holds; it must be at most {}", context_tokens,
        kMaxContextTokens));
  }
  std::string command;
  if (const auto it = arguments.find("command"); it != arguments.end() && it->is_string()) {
    command = it->get<std::string>();
  } else {
    co_return ToolResult::error("Missing required parameter: command");
  }
  // The shell would get the command cut at its first NUL: another command.
  if (command.find('\0') != std::string::npos) {
    co_return ToolResult::error("Invalid parameter: command contains a NUL character; nothing was run");
  }
  // Taken before the command starts, so a duration counted from it includes the command's run and
  // not just the model's answer.
  const auto start = ActivityLogger::Clock::now();
  // Both log texts must be made before the command is moved into run_command.
  std::string detail = handlers::slug_command(command);
  std::string whole = handlers::logged_command(command);
  auto output = co_await handlers::run_command(std::move(command), kCompactLimit, settings.command_timeout,
                                               cancellation ? &cancellation->stop() : nullptr);
  if (!output) co_return ToolResult::error("Failed to run command: " + output.error().message());
  // Looks at the cancellation as well as the output, since it may come after the command has
  // ended. This stands before the timeout and empty-output cases so that a cancelled call is not
  // taken for either.
  if (output->cancelled || (cancellation && cancellation->cancelled())) {
    co_return ToolResult::error(std::string(handlers::kCancelledText));
  }
  if (output->timed_out) {
    // The model is not asked: the caller learns what happened and sees the
    // end of what the command printed, kept short.
    std::string text = fmt::format("Command timed out after {} and was killed with its process group.",
                                   describe_duration(settings.command_timeout));
    if (output->empty()) {
      text += " It printed nothing.";
    } else {
      text += " Output so far:\n\n";
      text += handlers::compact_output(*output, kTimedOutExcerpt);
    }
    co_return ToolResult::error(std::move(text));
  }
  if (output->empty()) {
    // complete() must come before the log line: if the cancellation got in first it returns false,
    // and the call ends unlogged.
    if (cancellation && !cancellation->complete()) co_return ToolResult::error(std::string(handlers::kCancelledText));
    logger.log(kSummarize, detail, 0, 0, start, context_tokens, client.model(), whole);
    co_return ToolResult::ok("Command produced no output.");
  }
  std::string user = handlers::compact_output(*output, kCompactLimit);
  // The cancellation goes along because the call can still be dropped while the model is being
  // asked.
  co_return co_await handlers::complete_and_log(client, logger, std::string(kSummarize), std::move(detail),
                                                std::string(kSystemText), std::move(user), context_tokens,
                                                kMaxTokens, start, cancellation, std::move(whole));
}

}  // namespace fennowl::mcp::tools
