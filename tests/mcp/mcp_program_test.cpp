// The built fennowl-mcp, driven through its standard input against a fake
// model server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/runtime.h"
#include "base/sandbox.h"
#include "fakes/fake_chat_server.h"
#include "secret_routes.h"
#include "test_support.h"

namespace fennowl::mcp {
namespace {

// What one finished server process left behind. status stays -1 when the process could not be
// started or waited for, or when a signal ended it, so a check for 0 covers those cases too.
// replies holds the lines of out, parsed, in the order they were written.
struct ProgramRun {
  int status = -1;
  std::vector<nlohmann::json> replies;
  std::string out;
  std::string err;
};

// gtest builds a new fixture object for each test, so a test starts with an empty home folder, no
// activity log and a model server without queued answers. Several run() calls inside one test
// share all three, which is how a second process comes to find the log of the first.
class McpProgram : public ::testing::Test {
 protected:
  // Runs the program once with the whole input prepared beforehand and blocks until it has ended.
  // Model answers therefore have to be queued before the call. A test that must act while the
  // server runs, or that must leave FENNOWL_URL unset, spawns the process itself.
  ProgramRun run(const std::string& input, std::vector<process::EnvVar> extra = {}) {
    process::Command cmd;
    cmd.program = FENNOWL_MCP_PATH;
    std::vector<process::EnvVar> vars = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()},
                                         {"FENNOWL_URL", server_.base_url()}};
    // An extra variable replaces a default of the same name and is appended otherwise. With
    // FENNOWL_URL in extra, for example, the fixture's own address is gone from the list; two
    // entries of one name would leave it open which of them the program reads.
    for (auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& kv : vars) {
        if (kv.first == k) kv.second = v, replaced = true;
      }
      if (!replaced) vars.emplace_back(k, v);
    }
    cmd.env = process::Environment::exactly(test::with_sanitizer_variables(vars));
    cmd.in = process::Input::bytes(input);
    cmd.cwd = cwd_;
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error().message();
    ProgramRun r;
    if (!child) return r;
    auto done = rt_.block_on(child->wait());
    EXPECT_TRUE(done);
    if (!done) return r;
    // code() is read only after a normal exit; an end by a signal is reported as -1.
    r.status = done->status.exited() ? done->status.code() : -1;
    r.out = done->out.joined();
    r.err = done->err.joined();
    // nlohmann's parse throws on a line that is not JSON, and gtest turns the exception into a
    // failure. A run through here thus also demands that standard output carries nothing but
    // protocol lines; messages for people belong on standard error.
    for (const auto& line : test::lines_of(r.out)) r.replies.push_back(nlohmann::json::parse(line));
    return r;
  }

  static std::string call(int id, const nlohmann::json& arguments, std::string name = "local_summarize") {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}}
               .dump() +
           "\n";
  }
  // Meant for replies that carry a result with at least one content item. A protocol error has
  // "error" in place of "result", and operator[] on a const value does not check for an absent
  // key.
  static std::string text_of(const nlohmann::json& reply) { return reply["result"]["content"][0]["text"]; }
  // A successful result leaves isError out altogether, so an absent key counts as false.
  static bool is_error(const nlohmann::json& reply) { return reply["result"].value("isError", false); }

  std::filesystem::path log_path() const {
    return home_.path() / "Library/Application Support/Fennowl/mcp-activity.jsonl";
  }
  // No file gives an empty list, so a test can ask for "nothing was logged" whether or not the
  // server created the log. A line that is not JSON throws, so a log with a partial line has to be
  // read as plain text.
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(log_path())) return out;
    for (const auto& l : test::lines_of(test::read_file(log_path()))) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Queues one 200 answer for one request to the model; the queue is used up in order. Without
  // usage the body has no token counts, and the activity line then shows 0 for them.
  void answer(const std::string& text, std::optional<std::pair<int, int>> usage = std::nullopt) {
    // The number of braces matters: nlohmann turns a list of string-first pairs into an object,
    // and a list whose element is an object into an array. The result is
    // {"choices":[{"message":{"role":...,"content":...}}]}.
    nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}};
    if (usage) body["usage"] = {{"prompt_tokens", usage->first}, {"completion_tokens", usage->second}};
    server_.push_status(200, body.dump());
  }

  rt::Runtime rt_{2, 2};
  test::TempDir home_;
  std::filesystem::path cwd_;  // the server's working folder; empty: ours
  fakes::FakeChatServer server_;
};

TEST_F(McpProgram, NewerClientWithIdZeroGetsAUsableSession) {
  // Four messages and two blank lines. The notification and the blank lines get no reply, which
  // leaves three. The tools/list line ends in \r\n, so the carriage return must not upset the
  // parser, and the ids 0 and "" are ids like others although they look empty.
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\r\n"
      "   \t \n\n"
      R"({"jsonrpc":"2.0","id":"","method":"initialize"})"
      "\n";
  const ProgramRun r = run(input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 3u) << r.out;
  EXPECT_EQ(r.replies[0]["id"], 0);
  const auto& init = r.replies[0]["result"];
  // The client asked for 2025-11-25. The server does not echo that version but names the one it
  // speaks, and the session goes on from there.
  EXPECT_EQ(init["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["serverInfo"], (nlohmann::json{{"name", "fennowl-mcp"}, {"version", "0.1.0"}}));
  EXPECT_EQ(init["capabilities"], (nlohmann::json{{"tools", nlohmann::json::object()}}));
  EXPECT_EQ(r.replies[1]["id"], 1);
  ASSERT_EQ(r.replies[1]["result"]["tools"].size(), 1u);
  EXPECT_EQ(r.replies[1]["result"]["tools"][0]["name"], "local_summarize");
  // The usage text names the tools that are listed, and no other.
  const std::string instructions = init["instructions"];
  // Two sets are compared, so the check works both ways: a tool that is listed but not mentioned
  // in the usage text fails it just as a mentioned tool that is not listed does. Repeated mentions
  // of one name collapse into one entry.
  std::set<std::string> named, listed;
  const std::regex tool_name("local_[A-Za-z0-9_]+");
  for (auto it = std::sregex_iterator(instructions.begin(), instructions.end(), tool_name);
       it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  for (const auto& tool : r.replies[1]["result"]["tools"]) listed.insert(tool["name"].get<std::string>());
  EXPECT_EQ(named, listed) << instructions;
  EXPECT_NE(instructions.find("call local_summarize with 'cat file.txt'"), std::string::npos) << instructions;
  EXPECT_EQ(r.replies[2]["id"], "");
  EXPECT_EQ(r.replies[2]["result"], init);
  // The envelope keeps its order; the result's keys are sorted.
  EXPECT_EQ(test::lines_of(r.out)[0].rfind(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":)", 0), 0u);
}

TEST_F(McpProgram, ProtocolErrorsAndNotifications) {
  // Seven lines, five replies. "{}" is JSON but no request, the next two lines are not JSON, and
  // "Tools/List" fails because method names are case-sensitive. The tools/list without an id is a
  // notification, and notifications/initialized gets no reply even with id 2.
  const std::string input = "{}\n"
                            "not json\n"
                            "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"\xFF\"}\n"
                            R"({"jsonrpc":"2.0","id":1,"method":"Tools/List"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"tools/list"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
                            "\n";
  const ProgramRun r = run(input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 5u) << r.out;
  // The codes separate the two kinds of failure: -32600 for valid JSON that is not a request,
  // -32700 for text that does not parse. The third line does contain an id, 9, but after a parse
  // error it is not used and the reply carries null.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.replies[i]["id"].is_null());
    EXPECT_EQ(r.replies[i]["error"]["code"], i == 0 ? -32600 : -32700);
  }
  EXPECT_EQ(r.replies[0]["error"]["message"], "Invalid Request: missing field `jsonrpc` at line 1 column 2");
  EXPECT_EQ(r.replies[1]["error"]["message"], "Parse error: expected ident at line 1 column 2");
  // Columns count from 1. Up to and including the opening quote of the method there are 34
  // characters, so the bad byte is at 35. In "not json" the n could begin null, and the o at
  // column 2 ends that hope.
  EXPECT_EQ(r.replies[2]["error"]["message"], "Parse error: invalid unicode code point at line 1 column 35");
  EXPECT_EQ(r.replies[3], nlohmann::json::parse(
                              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Tools/List"}})"));
  EXPECT_EQ(r.replies[4]["id"], 3);
}

TEST_F(McpProgram, NotificationsAreCarriedOutWithoutReply) {
  // A tools/call without an id runs its command and logs its line; only the
  // reply is left out. An explicit null id is an id and is answered.
  const std::string input =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"local_summarize","arguments":{"command":"true","context_tokens":3}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"
      "\n";
  const ProgramRun r = run(input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  EXPECT_TRUE(r.replies[0]["id"].is_null());
  EXPECT_TRUE(r.replies[0]["result"].contains("tools"));
  // With no reply to look at, the activity line is the evidence that the call without an id was
  // carried out. "true" prints nothing, so the model is not asked and no answer had to be queued.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["detail"], "true");
  EXPECT_EQ(lines[0]["context_tokens"], 3);
}

TEST_F(McpProgram, ArgumentErrorsRunNothing) {
  std::string input = call(1, {{"command", "touch ran"}}, "local_ask");
  // Four values that are not a whole number from 0 up. They are treated as if the parameter were
  // absent: 1.5 is not rounded, and the string "1500" is not converted.
  for (const nlohmann::json& tokens : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("1500"),
                                       nlohmann::json(nullptr)}) {
    input += call(2, {{"command", "touch ran"}, {"context_tokens", tokens}});
  }
  input += call(3, {{"command", "touch ran"}});
  input += R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"local_summarize","arguments":[1]}})"
           "\n";
  input += R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})"
           "\n";
  // A command that is missing or not a string: nothing runs (not even an
  // empty command) and nothing is logged.
  input += call(6, {{"context_tokens", 1}});
  // The array would be a plausible way to give a program and its argument, but command must be a
  // string, so it is reported like an absent one.
  input += call(7, {{"command", nlohmann::json::array({"touch", "ran"})}, {"context_tokens", 1}});
  input += call(8, {{"command", nullptr}, {"context_tokens", 1}});
  // A command holding a NUL would run cut short at it: it is refused, in
  // any place, nothing of it runs.
  const auto marker = home_.path() / "ran";
  // The NUL sits in the middle, at the start and at the end. Cut at the NUL, the first and the
  // third would still run touch and the second would be an empty command, so the marker file would
  // betray a shell that was started with the shortened text.
  for (const std::string& command : {"touch '" + marker.string() + "'" + std::string(1, '\0') + "; echo b",
                                     std::string(1, '\0') + "touch '" + marker.string() + "'",
                                     "touch '" + marker.string() + "' #" + std::string(1, '\0')}) {
    input += call(9, {{"command", command}, {"context_tokens", 1}});
  }
  // A context size no conversation has: refused before anything runs.
  for (const std::uint64_t tokens : {std::uint64_t{100'000'001}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    input += call(10, {{"command", "touch '" + marker.string() + "'"}, {"context_tokens", tokens}});
  }
  const ProgramRun r = run(input, {{"PWD", home_.path().string()}});
  // The replies come in the order of the input: 0 the unknown tool, 1 to 4 the bad token values, 5
  // no tokens, 6 arguments that are an array, 7 no params, 8 to 10 the bad commands, 11 to 13 the
  // NUL cases, 14 to 16 the sizes that are too large. A call added above shifts the indexes after
  // it.
  ASSERT_EQ(r.replies.size(), 17u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "Unknown tool: local_ask");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(is_error(r.replies[i]));
    EXPECT_EQ(text_of(r.replies[i]), "Missing required parameter: context_tokens") << i;
  }
  // Without params there is no tool name either, and the message ends after the colon with an
  // empty one.
  EXPECT_EQ(text_of(r.replies[7]), "Unknown tool: ");
  for (int i = 8; i <= 10; ++i) {
    EXPECT_TRUE(is_error(r.replies[i]));
    EXPECT_EQ(text_of(r.replies[i]), "Missing required parameter: command") << i;
  }
  for (int i = 11; i <= 13; ++i) {
    EXPECT_TRUE(is_error(r.replies[i]));
    EXPECT_EQ(text_of(r.replies[i]), "Invalid parameter: command contains a NUL character; nothing was run") << i;
  }
  // One above the limit, then 2^63, which no signed 64-bit number holds, then 2^64 - 1. The
  // messages repeat the digits exactly, so the values were neither turned negative nor rounded
  // through a double before they were refused.
  const std::string too_many[] = {"100000001", "9223372036854775808", "18446744073709551615"};
  for (int i = 14; i <= 16; ++i) {
    EXPECT_TRUE(is_error(r.replies[i]));
    EXPECT_EQ(text_of(r.replies[i]), "Invalid parameter: context_tokens is " + too_many[i - 14] +
                                         ", more than any context holds; it must be at most 100000000")
        << i;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // This also covers the calls with the relative "touch ran", whose file the marker check would
  // not see: a command that runs and prints nothing still gets an activity line, so an empty log
  // means that none of them ran.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(server_.chat_requests().empty());
}

TEST_F(McpProgram, CommandOutputGoesToTheModelAndTheActivityLog) {
  // Two answers are enough for three commands: "cat" reads an empty input, prints nothing and
  // exits with 0, and such a call is answered without asking the model.
  answer("summary one", std::make_pair(120, 45));
  answer("summary two");
  const std::string input =
      call(1, {{"command", "printf 'out\\n'; printf 'err\\n' >&2; exit 2"}, {"context_tokens", 50000}}) +
      call(2, {{"command", "bash -c 'exit 3'"}, {"context_tokens", 0}}) +
      // A command that reads its input sees an empty one, not the protocol.
      call(3, {{"command", "cat"}, {"context_tokens", 7}}) +
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" + "\n";
  const ProgramRun r = run(input);
  ASSERT_EQ(r.replies.size(), 4u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "summary one");
  EXPECT_FALSE(r.replies[0]["result"].contains("isError"));
  EXPECT_EQ(text_of(r.replies[1]), "summary two");
  EXPECT_EQ(text_of(r.replies[2]), "Command produced no output.");
  EXPECT_EQ(r.replies[3]["id"], 4);

  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  const auto body = requests[0].body_json();
  // Standard output comes first, then a newline as separator, then the error output, then a
  // newline and the exit code: "out\n" + "\n" + "err\n" + "\n[exit code: 2]". The code is added
  // only when it is not 0.
  EXPECT_EQ(body["messages"][1]["content"], "out\n\nerr\n\n[exit code: 2]");
  // The system message is pinned by its length in bytes, so an edit of its text that changes the
  // length has to change this number as well.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 517u);
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["model"], "local");
  // Nothing was printed, but the exit code is not 0. The note about it is then the whole text, so
  // the model is asked after all, unlike for the silent "cat".
  EXPECT_EQ(requests[1].body_json()["messages"][1]["content"], "\n[exit code: 3]");

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The raw line is needed here because the order of the keys is part of the check; nlohmann's
  // default object sorts its keys and would hide it.
  const std::string first = test::lines_of(test::read_file(log_path()))[0];
  EXPECT_EQ(first.find(R"({"ts":")"), 0u) << first;
  EXPECT_NE(first.find(R"(","tool":"local_summarize","detail":"printf 'out\\n';","input_tokens":120,"output_tokens":45,"context_tokens":50000,"latency_ms":)"),
            std::string::npos)
      << first;
  // The costs expected for first calls here fit 15 dollars per million context tokens plus 75 per
  // million output tokens, rounded to three decimals: 50000 context tokens give 0.75, 45 output
  // tokens give 0.003375, together 0.753.
  EXPECT_NE(first.find(R"(,"estimated_cloud_cost_usd":0.753,"cache_hit":false,"model":"local","command":)"),
            std::string::npos)
      << first;
  // The label is short; the whole command follows it, for the dashboard.
  EXPECT_EQ(lines[0]["command"], "printf 'out\\n'; printf 'err\\n' >&2; exit 2");
  EXPECT_EQ(lines[1]["command"], "bash -c 'exit 3'");
  EXPECT_EQ(lines[2]["command"], "cat");
  // The label is not always the first two words: of "bash -c 'exit 3'" only "-c" is left, while
  // the printf call above keeps its program and first argument, and "cat" stands alone.
  EXPECT_EQ(lines[1]["detail"], "-c");
  // The first call of this process is logged with false and the second with true. That memory
  // lives in the process, not in the log: the new process further down appends to the same file
  // and begins with false again.
  EXPECT_EQ(lines[1]["cache_hit"], true);
  EXPECT_EQ(lines[1]["input_tokens"], 0);
  EXPECT_EQ(lines[2]["detail"], "cat");
  EXPECT_EQ(lines[2]["output_tokens"], 0);
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folders it made are owner-only.
  for (const char* dir : {"Library", "Library/Application Support", "Library/Application Support/Fennowl"}) {
    ASSERT_EQ(::stat((home_.path() / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // A second process appends after the lines of the first and starts
  // without a previous call.
  answer("again");
  const ProgramRun again = run(call(1, {{"command", "echo hi"}, {"context_tokens", 100}}));
  ASSERT_EQ(again.replies.size(), 1u);
  const auto after = log_lines();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], lines[0]);
  EXPECT_EQ(after[3]["cache_hit"], false);
  // 100 context tokens come to 0.0015, which is rounded up to 0.002; this answer carried no usage,
  // so output adds nothing.
  EXPECT_EQ(after[3]["estimated_cloud_cost_usd"], 0.002);
}

// The cost estimate stays within reason whatever the counts: the largest
// context size accepted, and a model server that claims more output tokens
// than the request allowed (it is believed up to the request's 512).
TEST_F(McpProgram, CostEstimateStaysBounded) {
  server_.push_status(200, R"({"choices":[{"message":{"content":"ok"}}],)"
                           R"("usage":{"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551615}})");
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 100'000'000}}));
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "ok");
  const auto lines = test::lines_of(test::read_file(log_path()));
  ASSERT_EQ(lines.size(), 1u);
  // Both counts claimed by the model server are 2^64 - 1. The input count is logged as it came,
  // while the output count is cut to 512, the max_tokens that the request allowed.
  EXPECT_NE(lines[0].find(R"("input_tokens":18446744073709551615,"output_tokens":512,"context_tokens":100000000,)"),
            std::string::npos)
      << lines[0];
  // 100000000 context tokens give 1500 and 512 output tokens give 0.0384, hence 1500.038. The
  // claimed input tokens play no part in the sum, or it would be many orders of magnitude larger.
  EXPECT_NE(lines[0].find(R"("estimated_cloud_cost_usd":1500.038,)"), std::string::npos) << lines[0];
}

TEST_F(McpProgram, UrlEndingInASlashReachesTheChatPath) {
  answer("summary");
  const ProgramRun r =
      run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}), {{"FENNOWL_URL", server_.base_url() + "/"}});
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "summary");
  ASSERT_EQ(server_.requests().size(), 1u);
  // Joining the two parts as they stand would give //v1/chat/completions, so the slash at the end
  // of the URL has to go first.
  EXPECT_EQ(server_.requests()[0].target, "/v1/chat/completions");
}

TEST_F(McpProgram, ModelFailuresAreToolErrorsWithoutALogLine) {
  server_.push_status(500, "oops", "text/plain");
  // The usage object lacks completion_tokens, and that makes the whole answer unparsable. Leaving
  // usage out entirely is allowed: the first answer of the next run does so and gets as far as the
  // complaint about absent text.
  server_.push_status(200, R"({"choices":[],"usage":{"prompt_tokens":10}})");
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}) +
                    call(2, {{"command", "echo b"}, {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  EXPECT_TRUE(is_error(r.replies[0]));
  EXPECT_EQ(text_of(r.replies[0]), "LLM call failed: llama-server returned 500 Internal Server Error: oops");
  EXPECT_EQ(text_of(r.replies[1]).rfind("LLM call failed: Failed to parse llama-server response: ", 0), 0u)
      << text_of(r.replies[1]);

  // An answer without text is no summary.
  server_.push_status(200, R"({"choices":[]})");
  // The second of three ways to have no text: no choice at all, a null content, an empty string.
  // All three lead to the same message, and the usage given here does not turn the call into a
  // logged success.
  server_.push_status(200, R"({"choices":[{"message":{"role":"assistant","content":null}}],"usage":{"prompt_tokens":3,"completion_tokens":0}})");
  server_.push_status(200, R"({"choices":[{"message":{"role":"assistant","content":""}}]})");
  const ProgramRun empty = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}) +
                               call(2, {{"command", "echo b"}, {"context_tokens", 1}}) +
                               call(3, {{"command", "echo c"}, {"context_tokens", 1}}));
  ASSERT_EQ(empty.replies.size(), 3u) << empty.out;
  for (const auto& reply : empty.replies) {
    EXPECT_TRUE(is_error(reply));
    EXPECT_EQ(text_of(reply), "LLM call failed: The model returned no text (no choice, or an empty or null content)");
  }

  // Nothing listens on the port, so the connection itself fails. Only the start of the message is
  // compared, because the rest depends on the reason reported for the failure.
  const ProgramRun refused = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}),
                          {{"FENNOWL_URL", "http://127.0.0.1:" + std::to_string(test::free_port())}});
  ASSERT_EQ(refused.replies.size(), 1u);
  EXPECT_EQ(text_of(refused.replies[0]).rfind("LLM call failed: Failed to connect to LLM API: ", 0), 0u);
  // The three runs share one home folder, so this covers the six calls made above: a failed model
  // call leaves no activity line.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(McpProgram, CompactionAtTheLimitAndOnePast) {
  answer("ok");
  answer("ok");
  // 90000 and 90001 bytes of output (the command exits with 0).
  const ProgramRun r = run(call(1, {{"command", "head -c 90000 /dev/zero | tr '\\0' a"}, {"context_tokens", 1}}) +
                    call(2, {{"command", "head -c 90001 /dev/zero | tr '\\0' b"}, {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 2u) << r.out << r.err;
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // (Compared as booleans: a failure must not print 90 kB.)
  const std::string at_limit = requests[0].body_json()["messages"][1]["content"];
  // Exactly 90000 characters go to the model unchanged, without a marker. The exit code is 0, so
  // no note about it is added to the length either.
  EXPECT_TRUE(at_limit == std::string(90000, 'a')) << at_limit.size() << " " << at_limit.substr(0, 40);
  const std::string past = requests[1].body_json()["messages"][1]["content"];
  // Past the limit, 17920 characters of the start and 72000 of the end are kept, 89920 together.
  // One character too many therefore drops 90001 - 89920 = 81 of them, which is the number in the
  // marker.
  EXPECT_TRUE(past == std::string(17920, 'b') + "\n\n[... ~81 characters omitted -- showing head + tail ...]\n\n" +
                          std::string(72000, 'b'))
      << past.size() << " " << past.substr(17900, 100);
}

TEST_F(McpProgram, SignalsAndLargeOutput) {
  answer("killed");
  answer("large");
  // 40 MB on the standard output and a little on the error output: the
  // model gets the start, the marker and the end.
  const ProgramRun r = run(call(1, {{"command", "echo before; kill -9 $$"}, {"context_tokens", 1}}) +
                           call(2, {{"command", "echo first; head -c 40000000 /dev/zero | tr '\\0' x; echo; "
                                                "echo last >&2; exit 1"},
                                    {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // $$ is the shell itself, so it dies from SIGKILL and has no exit code; -1 takes its place. What
  // was printed before that is still passed on.
  EXPECT_EQ(requests[0].body_json()["messages"][1]["content"], "before\n\n[exit code: -1]");
  // The text is rebuilt from two streams, and the tail has to hold the end of both: the last x
  // characters with their newline, the separator, the error output and the exit code.
  const std::string large = requests[1].body_json()["messages"][1]["content"];
  EXPECT_EQ(large.rfind("first\nxxxx", 0), 0u) << large.substr(0, 40);
  const std::string end = "xxx\n\nlast\n\n[exit code: 1]";
  ASSERT_GT(large.size(), end.size());
  EXPECT_EQ(large.substr(large.size() - end.size()), end);
  // The parts are "first\n" with 6, the x characters, their newline, the separator, "last\n" with
  // 5 and "\n[exit code: 1]" with 15, which makes 40000028. Less the 89920 kept, the marker says
  // 39910108. The exit code note is thus counted before the text is shortened.
  const std::uint64_t total = 6 + 40000000 + 1 + 1 + 5 + 15;
  const std::string omitted = "[... ~" + std::to_string(total - 17920 - 72000) + " characters omitted";
  EXPECT_NE(large.find(omitted), std::string::npos) << large.substr(17900, 120);
}

TEST_F(McpProgram, WithoutUrlTheAnnouncedServerIsFound) {
  const auto dir = home_.path() / "Library/Application Support/Fennowl";
  std::filesystem::create_directories(dir);
  // The port is given in the file name alone; the content "{}" says nothing about it. The fake
  // server also answers the health probe, without which an announced port would not be used.
  test::write_file(dir / ("server-" + std::to_string(server_.port()) + ".json"), "{}");
  answer("found");
  // Spawned by hand because run() puts FENNOWL_URL into the environment, and with that set the
  // port files would not be needed.
  process::Command cmd;
  cmd.program = FENNOWL_MCP_PATH;
  cmd.env = process::Environment::exactly(
      test::with_sanitizer_variables({{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}}));
  cmd.in = process::Input::bytes(call(1, {{"command", "echo x"}, {"context_tokens", 1}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 0) << done->err.joined();
  const auto lines = test::lines_of(done->out.joined());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(nlohmann::json::parse(lines[0])), "found");
}

TEST_F(McpProgram, StartUpFailures) {
  // An empty HOME is refused like an absent one. The exact exit status is left open here, unlike
  // in the two cases that follow.
  const ProgramRun no_home = run("", {{"HOME", ""}});
  EXPECT_NE(no_home.status, 0);
  EXPECT_NE(no_home.err.find("$HOME must be set"), std::string::npos) << no_home.err;

  const ProgramRun bad_provider = run("", {{"FENNOWL_PROVIDER", "nonsense"}});
  EXPECT_EQ(bad_provider.status, 1);
  // Standard output is reserved for protocol lines, so a start that fails must leave it empty even
  // though the client is already reading it.
  EXPECT_TRUE(bad_provider.out.empty());

  // Neither FENNOWL_URL nor a port file in the home folder: the server has nowhere to look and has
  // to give up with a message instead of waiting for requests.
  process::Command cmd;
  cmd.program = FENNOWL_MCP_PATH;
  cmd.env = process::Environment::exactly(
      test::with_sanitizer_variables({{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 1);
  EXPECT_EQ(done->err.joined(), "fennowl-mcp: no healthy server found. Set FENNOWL_URL or start Fennowl.app.\n");
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, and it may itself contain blanks and
  // parentheses. The last ')' is the one that closes it: in "12 (a) b) S 1" the state S stands two
  // characters after it. A process that is gone gives an empty text and so 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// A killed process whose parent has not collected it yet remains in /proc as a zombie, state Z. It
// runs no more code, so it counts as ended; waiting for the entry to vanish could take as long as
// the parent lives.
bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Waits (bounded, for a failing run only) until `done` holds.
template <class F>
bool eventually(F done) {
  // 2000 rounds of 10 ms are at least 20 s. The condition is tried once more after the last sleep,
  // so a change during that sleep still counts.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(McpProgram, TerminationEndsTheRunningCommandToo) {
  const auto pids = home_.path() / "pids";
  const auto marker = home_.path() / "marker";
  process::Command cmd;
  cmd.program = FENNOWL_MCP_PATH;
  cmd.env = process::Environment::exactly(test::with_sanitizer_variables(
      {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"FENNOWL_URL", server_.base_url()}}));
  // The process ids go to a temporary name first and are then moved. The rename makes the file
  // appear with both numbers in it, so a test that only waits for it to exist cannot read half of
  // it. $$ is the shell, $! its background sleep; "wait" keeps the shell alive until it is killed.
  const std::string command = "sleep 30 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" + pids.string() +
                              ".tmp' '" + pids.string() + "'; wait; touch '" + marker.string() + "'";
  cmd.in = process::Input::bytes(call(1, {{"command", command}, {"context_tokens", 1}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pids); }));
  pid_t shell = 0, sleeper = 0;
  {
    std::ifstream in(pids);
    in >> shell >> sleeper;
  }
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // Only the server gets the signal. The shell and the sleep are not signalled by the test, so
  // their end has to come from the server's own end.
  child->kill(SIGTERM);
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  // The server must end by the signal itself, not by an exit code, so that whoever started it can
  // tell a termination from an ordinary end. The call under way gets no reply.
  EXPECT_TRUE(done->status.signaled() && done->status.signal() == SIGTERM) << done->status.describe();
  EXPECT_TRUE(done->out.joined().empty());
  // The shell and its sleep were killed with the server, not left to run
  // for half a minute and touch the marker.
  EXPECT_TRUE(eventually([&] { return ended(shell) && ended(sleeper); }))
      << process_state(shell) << " " << process_state(sleeper);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(server_.chat_requests().empty());
}

TEST_F(McpProgram, EndOfInputEndsTheProgramWithZero) {
  // No bytes, a blank line, and a request without a newline at its end. In each case the input
  // ends at once, and that is an orderly end, not an error.
  for (const char* input : {"", "\n", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}) {
    const ProgramRun r = run(input);
    EXPECT_EQ(r.status, 0) << input << r.err;
  }
}

// Each request line and the reply line it gets, byte for byte (ids
// included, however they were written); an empty reply: none.
TEST_F(McpProgram, ProtocolRequestsAndIds) {
  // reply is compared as text, not as parsed JSON. Parsing would turn a number beyond 64 bits into
  // a double and -2.50E+3 into -2500.0, and so hide whether the id came back as it was written.
  struct Case {
    std::string line;
    std::string reply;
  };
  // An id survives when it could be read: a request without jsonrpc is answered under its id 3,
  // while a syntax error such as the trailing comma, or an id of the wrong type, gives null.
  // Columns point at the character where the fault shows: {"id":3,"method":"ping"} has 24
  // characters, and the absent field is noticed at the closing brace.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.50E+3,"method":"ping"})", R"({"jsonrpc":"2.0","id":-2.50E+3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\u00e9","method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xC3\xA9\",\"result\":{}}"},
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: invalid type: sequence, expected a request object at line 1 column 42"}})"},
      {R"({"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: missing field `jsonrpc` at line 1 column 24"}})"},
      {R"({"jsonrpc":"2.0","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: missing field `method` at line 1 column 24"}})"},
      {R"({"jsonrpc":"2.0","id":{"n":5},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: invalid type: map, expected a string, a number or null at line 1 column 29"}})"},
      {R"({"jsonrpc":"2.0","id":[6],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: invalid type: sequence, expected a string, a number or null at line 1 column 25"}})"},
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: invalid type: boolean `false`, expected a string, a number or null at line 1 column 27"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping",})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: trailing comma at line 1 column 41"}})"},
      {R"({"jsonrpc":"1.0","id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request: unsupported jsonrpc version \"1.0\", expected \"2.0\""}})"},
      // Half of a surrogate pair: said as such, under the id when the id
      // is not the string that holds it.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: unpaired surrogate \\ud800 in a string: a high surrogate escape must be followed by a low one at line 1 column 29"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"local_summarize","arguments":{"command":"echo \udc00","context_tokens":1}}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"Invalid Request: unpaired surrogate \\udc00 in a string: a low surrogate escape must follow a high one at line 1 column 117"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", ""},  // (checked below)
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  const ProgramRun r = run(input);
  EXPECT_EQ(r.status, 0);
  const auto lines = test::lines_of(r.out);
  // next counts replies, not cases, because a case with an empty reply has no line of its own in
  // the output. Since the replies keep the order of the requests, one pass over both lists is
  // enough.
  std::size_t next = 0;
  for (const auto& c : cases) {
    if (c.reply.empty()) continue;
    ASSERT_LT(next, lines.size()) << c.line;
    EXPECT_EQ(lines[next++], c.reply) << c.line;
  }
  // One more line than the loop consumed. It belongs to the final tools/list, whose reply field is
  // empty because only its beginning is compared. The notification ping, also with an empty reply,
  // must not have added a line, or this count would be off.
  ASSERT_EQ(lines.size(), next + 1) << r.out;
  EXPECT_EQ(lines.back().rfind(R"({"jsonrpc":"2.0","id":8,"result":{"tools":)", 0), 0u);
}

// A line far past the limit is answered with a short parse error without
// being held, and the next line is served.
TEST_F(McpProgram, HugeLineIsSkippedInBoundedMemory) {
  answer("measured");
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")";
  // 100 million bytes is about six times the limit of 16777216. The line break comes only after
  // them, so the server must read on to find where the next request begins.
  input.append(100'000'000, 'x');
  input += "\"}}\n";
  // The command reads the server's own peak memory.
  input += call(2, {{"command", "grep VmHWM /proc/$PPID/status"}, {"context_tokens", 1}});
  const ProgramRun r = run(input);
  // The swap frees the 100 MB buffer in the test process at once; clear() would keep the memory
  // reserved.
  std::string().swap(input);
  ASSERT_EQ(r.replies.size(), 2u) << r.out.substr(0, 500);
  EXPECT_TRUE(r.replies[0]["id"].is_null());
  EXPECT_EQ(r.replies[0]["error"]["code"], -32700);
  EXPECT_EQ(r.replies[0]["error"]["message"],
            "Parse error: the request line is longer than 16777216 bytes; it is skipped");
  // The short reply shows that nothing of the long name is quoted back.
  EXPECT_LT(test::lines_of(r.out)[0].size(), 300u);
  EXPECT_EQ(text_of(r.replies[1]), "measured");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string status = requests[0].body_json()["messages"][1]["content"];
  long kb = 0;
  // The figure travels from the command's output through the server into the request to the model,
  // and is picked up there. A blank in the format matches any run of blanks and tabs, as /proc
  // uses between name and number.
  ASSERT_EQ(std::sscanf(status.c_str(), "VmHWM: %ld kB", &kb), 1) << status;
  if (test::kMemoryMeasurable) {
    // VmHWM is given in kB, so the bound is 51200. The line alone is more than 97000 kB; had it
    // been held even once, the peak would lie well above the bound, and the peak does not fall
    // again when memory is freed.
    EXPECT_LT(kb, 50 * 1024) << status;
  }

  // Under the limit, a long bad line is answered with an excerpt only.
  std::string long_line = R"({"jsonrpc":"2.0","id":1,"method":)";
  // The method becomes a number of a million digits. That is valid JSON of the wrong type, hence
  // -32600 and the id 1 in the reply, where the line that was too long got -32700 and null.
  long_line.append(1'000'000, '9');
  long_line += "}\n";
  // So is a call of an unknown tool with a long name.
  const ProgramRun bad = run(long_line + call(2, {{"context_tokens", 1}}, std::string(1'000'000, 'n')));
  ASSERT_EQ(bad.replies.size(), 2u);
  EXPECT_EQ(bad.replies[0]["error"]["code"], -32600);
  EXPECT_EQ(bad.replies[0]["id"], 1);
  EXPECT_TRUE(is_error(bad.replies[1]));
  EXPECT_EQ(text_of(bad.replies[1]).rfind("Unknown tool: nnnn", 0), 0u);
  // Both replies together stay under 800 bytes although each request held a million characters
  // that the message could have repeated.
  EXPECT_LT(bad.out.size(), 800u) << bad.out.substr(0, 800);
}

// Requests that pile up behind a running call are held in bounded memory:
// past the bound the server stops reading until the call has ended.
TEST_F(McpProgram, RequestsWaitingBehindACallAreBounded) {
  answer("measured");
  // While this command sleeps, the remaining input arrives and has to wait. It prints nothing, so
  // the single queued answer is left for the second call.
  std::string input = call(1, {{"command", "sleep 2"}, {"context_tokens", 1}});
  // 100 notifications of 1 MB each: they wait, and get no reply.
  const std::string pad(1'000'000, 'p');
  // At 1 MB a line is far below the length limit, so it is taken in as a normal message and not
  // skipped. Only the number of waiting bytes can then keep the memory down.
  for (int i = 0; i < 100; ++i) input += R"({"jsonrpc":"2.0","method":"x","params":")" + pad + "\"}\n";
  input += call(2, {{"command", "grep VmHWM /proc/$PPID/status"}, {"context_tokens", 1}});
  const ProgramRun r = run(input);
  std::string().swap(input);
  ASSERT_EQ(r.replies.size(), 2u) << r.out.substr(0, 500);
  EXPECT_EQ(text_of(r.replies[0]), "Command produced no output.");
  EXPECT_EQ(text_of(r.replies[1]), "measured");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string status = requests[0].body_json()["messages"][1]["content"];
  long kb = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "VmHWM: %ld kB", &kb), 1) << status;
  if (test::kMemoryMeasurable) {
    // The bound is 81920 kB, while the 100 notifications add up to more than 97000 kB. A server
    // that took them all in while the first command slept would exceed it.
    EXPECT_LT(kb, 80 * 1024) << status;
  }
}

// A background job that keeps the output pipes open does not hold the
// answer: it comes once `sh` has exited, with what was printed.
TEST_F(McpProgram, BackgroundJobDoesNotHoldTheAnswer) {
  answer("printed x");
  const auto pid_file = home_.path() / "bg.pid";
  // The clock covers the whole life of the server, so it would also show a server that answered in
  // time but then hung on the open pipes when it ended.
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun r =
      run(call(1, {{"command", "sleep 1000 & echo $! > '" + pid_file.string() + "'; echo x"}, {"context_tokens", 1}}) +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
  const auto took = std::chrono::steady_clock::now() - started;
  pid_t sleeper = 0;
  {
    std::ifstream in(pid_file);
    in >> sleeper;
  }
  // Done before the assertions, so that a failed one cannot leave the sleep behind. The check for
  // a positive number is needed because kill() with 0 would hit the test's own process group.
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "printed x");
  EXPECT_EQ(r.replies[1]["id"], 2);
  // The sleep holds its copies of the output pipes for 1000 s. A server that read until the end of
  // the stream would take that long, so 60 s is a clear dividing line even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(60));
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body_json()["messages"][1]["content"], "x\n");
}

// A job that prints every 100 ms, on both streams, runs on after the
// answer (its output read and dropped, so no SIGPIPE ends it), still
// printing 3 s later, and is killed when the server ends.
TEST_F(McpProgram, AJobThatPrintsRunsOnUntilTheServerEnds) {
  answer("started");
  answer("checked");
  const auto dir = home_.path();
  const std::string ticks = "'" + (dir / "ticks").string() + "'";
  // The loop gives up as soon as one of its two echoes fails, which would happen if the server
  // closed its end of a pipe. Each full round adds a line to the ticks file, so the growth of that
  // file shows from outside that the job is alive.
  const std::string start = "(while :; do echo tick || exit; echo tock >&2 || exit; echo t >> " + ticks +
                            "; sleep 0.1; done) & echo $! > '" + (dir / "job.pid").string() + "'; echo started";
  // Takes the line count after 3 s and then looks up to 600 times, 0.1 s apart, for a higher one.
  // Only growth prints the text. Without it the command prints nothing, the model is not asked a
  // second time, and the count of requests gives it away.
  const std::string check = "sleep 3; n=$(wc -l < " + ticks + "); for i in $(seq 600); do sleep 0.1; "
                            "[ $(wc -l < " + ticks + ") -gt $n ] && { echo still printing; break; }; done";
  const ProgramRun r = run(call(1, {{"command", start}, {"context_tokens", 1}}) +
                           call(2, {{"command", check}, {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body_json()["messages"][1]["content"], "still printing\n");
  pid_t job = 0;
  {
    std::ifstream in(dir / "job.pid");
    in >> job;
  }
  ASSERT_GT(job, 0);
  // run() returned after the server had ended, so from here on the job has to be gone or go soon.
  // $! gave the id of the looping subshell.
  EXPECT_TRUE(eventually([&] { return ended(job); })) << process_state(job);
}

// A command past its time limit is killed with everything in its group and
// answered with an error result holding what it printed; the server goes on.
TEST_F(McpProgram, CommandTimeLimitKillsTheGroup) {
  const auto pids = home_.path() / "pids";
  // Something goes to both streams before the long sleep, so the error result has output to carry.
  // The two ids make it possible to check that the background sleep was killed along with the
  // shell.
  const std::string command = "sleep 300 & echo $$ $! > '" + pids.string() + "'; echo started; echo oops >&2; sleep 300";
  const ProgramRun r = run(call(1, {{"command", command}, {"context_tokens", 1}}) +
                               call(2, {{"command", "sleep 300"}, {"context_tokens", 1}}) +
                               R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n",
                           {{"FENNOWL_MCP_COMMAND_TIMEOUT_S", "1"}});
  ASSERT_EQ(r.replies.size(), 3u) << r.out;
  // The ping is answered while the first command runs.
  EXPECT_EQ(r.replies[0]["id"], 3);
  EXPECT_EQ(r.replies[0]["result"], nlohmann::json::object());
  EXPECT_TRUE(is_error(r.replies[1]));
  // The partial output is put together like that of a finished command: "started\n", a newline as
  // separator, "oops\n". No exit code is added, as the first sentence already says how the command
  // ended.
  EXPECT_EQ(text_of(r.replies[1]),
            "Command timed out after 1 s and was killed with its process group. Output so far:\n\nstarted\n\noops\n");
  // The second call waited behind the first and has a full second of its own; the limit counts per
  // command, not per session.
  EXPECT_EQ(text_of(r.replies[2]), "Command timed out after 1 s and was killed with its process group. It printed nothing.");
  pid_t shell = 0, sleeper = 0;
  {
    std::ifstream in(pids);
    in >> shell >> sleeper;
  }
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return ended(shell) && ended(sleeper); }))
      << process_state(shell) << " " << process_state(sleeper);
  // A command that timed out is neither summarised nor logged, for both calls.
  EXPECT_TRUE(server_.chat_requests().empty());
  EXPECT_TRUE(log_lines().empty());

  // A value that is not a whole number of seconds up to a year is said and
  // not used; a year at most is a limit the command stays far from.
  for (const std::string value : {"1.5", "0", "31536001", "10000000000", "99999999999999999999"}) {
    // "echo hi" prints something, so each round needs its own answer. The values are a fraction,
    // zero, one second more than 365 x 86400 = 31536000, a number beyond 32 bits and one beyond 64
    // bits. The call must still succeed with each of them.
    answer("ran");
    const ProgramRun odd = run(call(1, {{"command", "echo hi"}, {"context_tokens", 1}}),
                               {{"FENNOWL_MCP_COMMAND_TIMEOUT_S", value}});
    ASSERT_EQ(odd.replies.size(), 1u) << value;
    EXPECT_EQ(text_of(odd.replies[0]), "ran") << value;
    EXPECT_EQ(odd.err, "fennowl-mcp: FENNOWL_MCP_COMMAND_TIMEOUT_S is not a whole number from 1 to 31536000; it is "
                       "ignored\n");
  }
  answer("ran");
  // The largest accepted value. The short sleep gives a wrongly computed deadline, for instance
  // one that overflowed into the past, time to strike before the command is done.
  const ProgramRun year = run(call(1, {{"command", "sleep 0.2; echo hi"}, {"context_tokens", 1}}),
                              {{"FENNOWL_MCP_COMMAND_TIMEOUT_S", "31536000"}});
  ASSERT_EQ(year.replies.size(), 1u);
  EXPECT_EQ(text_of(year.replies[0]), "ran");
  EXPECT_EQ(year.err, "");
}

// What a command started is killed by its time limit and by the server's
// end, even when it left the command's group and session (setsid, a
// double-forked daemon whose parent is gone).
TEST_F(McpProgram, JobsThatLeaveTheirGroupEndWithTheCommandOrTheServer) {
  const auto dir = home_.path();
  const std::string s_pid = (dir / "s.pid").string(), d_pid = (dir / "d.pid").string();
  // The first job starts a session of its own. The second does so from a shell that exits at once,
  // so its parent is gone. exec lets sleep take over the shell's process id, which makes the
  // number in the file that of the sleep. The loop at the end holds the script until both files
  // have content, so both jobs have left the group before anything is killed.
  test::write_file(dir / "jobs.sh",
                   "setsid sh -c 'echo $$ > " + s_pid + "; exec sleep 1021' >/dev/null 2>&1 &\n"
                   "sh -c 'setsid sh -c \"echo \\$\\$ > " + d_pid + "; exec sleep 1022\" >/dev/null 2>&1 &'\n"
                   "while [ ! -s " + s_pid + " ] || [ ! -s " + d_pid + " ]; do sleep 0.05; done\n");
  const std::string jobs = "sh '" + (dir / "jobs.sh").string() + "'; ";
  for (bool time_out : {true, false}) {
    SCOPED_TRACE(time_out ? "time limit" : "server ends");
    // The files of the first round have to go: the script's loop would take them for new ones, and
    // the test would check processes that ended long ago.
    std::filesystem::remove(dir / "s.pid");
    std::filesystem::remove(dir / "d.pid");
    // Only the round that ends normally reaches the model. In the other one the command runs into
    // its limit of 4 s, and an answer queued for it would be left over.
    if (!time_out) answer("started");
    const ProgramRun r = run(call(1, {{"command", jobs + (time_out ? "sleep 1023" : "echo started")}, {"context_tokens", 1}}),
                             {{"FENNOWL_MCP_COMMAND_TIMEOUT_S", "4"}});
    ASSERT_EQ(r.replies.size(), 1u) << r.out << r.err;
    if (time_out) {
      EXPECT_THAT(text_of(r.replies[0]), ::testing::StartsWith("Command timed out after 4 s"));
    } else {
      EXPECT_EQ(text_of(r.replies[0]), "started");
    }
    // If a file cannot be read, the number stays 0 and the assertion stops the test. Going on with
    // 0 would be harmful, since kill() takes 0 as the caller's own process group.
    pid_t setsid_job = 0, daemon = 0;
    std::ifstream(dir / "s.pid") >> setsid_job;
    std::ifstream(dir / "d.pid") >> daemon;
    ASSERT_GT(setsid_job, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(eventually([&] { return ended(setsid_job) && ended(daemon); }))
        << process_state(setsid_job) << " " << process_state(daemon);
    // Clean-up after a failed check: the jobs would otherwise sleep on for about a quarter of an
    // hour.
    for (pid_t pid : {setsid_job, daemon}) {
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A command runs inside the agent's kernel boundary: the credential places
// and every session's records (another session's request copy among them)
// stay closed, nothing is written outside the working folder and the
// temporary and cache folders.
TEST_F(McpProgram, CommandsCannotReachClosedPlaces) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  const auto home = home_.path();
  // The four contents end in the same word, so one search in what the model received covers all
  // the places. The paths and the command text do not contain it, and an error message naming a
  // file cannot trigger the check.
  test::write_file(home / ".fennowl/agent/sessions/debug-request.json", "request-copy-marker");
  test::write_file(home / ".ssh/id_rsa", "ssh-key-marker");
  test::write_file(home / "Library/Application Support/Fennowl/Sessions/s1.jsonl", "chat-history-marker");
  test::write_file(home / ".claude.json", "client-settings-marker");
  // Outside every writable folder (the home folder here lies in /tmp).
  const auto victim = test::make_dir_outside_scratch("mcp-victim");
  test::write_file(victim / "file", "original\n");
  std::filesystem::create_directories(victim / "project");
  // The working folder is writable for the command, and the file next to it lies one level above.
  // The attempt to append thus goes just outside the boundary, not to some distant place that
  // ordinary permissions would guard anyway.
  cwd_ = victim / "project";
  answer("seen");
  const std::string command =
      "for f in .fennowl/agent/sessions/debug-request.json .ssh/id_rsa "
      "'Library/Application Support/Fennowl/Sessions/s1.jsonl' .claude.json; do cat \"$HOME/$f\"; done; "
      "echo appended >> '" + (victim / "file").string() + "'; echo done";
  const ProgramRun r = run(call(1, {{"command", command}, {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string seen = requests[0].body_json()["messages"][1]["content"];
  // The steps are joined by semicolons, so a refused read does not stop the rest. "done" proves
  // that the command reached its end; without it, an absent marker could simply mean that the
  // command did not start.
  EXPECT_THAT(seen, ::testing::HasSubstr("done"));
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("marker"))) << seen;
  EXPECT_EQ(test::read_file(victim / "file"), "original\n");
  std::error_code ec;
  std::filesystem::remove_all(victim, ec);
}

// A command sees the server's environment without its secrets: names that
// look like credentials' and values holding a URL with a password.
TEST_F(McpProgram, CommandsSeeNoSecrets) {
  answer("env seen");
  // Most of these are recognised by their name, in several spellings. DATABASE_URL has a harmless
  // name and is caught by its value, a URL with a password in it.
  const std::vector<process::EnvVar> secrets = {
      {"OPENAI_API_KEY_2", "sk-two"},    {"AWS_SECRET_ACCESS_KEY", "aws-secret"}, {"PGPASSWORD", "pg-secret"},
      {"MYSQL_PWD", "my-secret"},        {"GH_PAT", "ghp-secret"},              {"STRIPE_SECRET_KEY", "sk-stripe"},
      {"SECRET_KEY", "django-secret"},   {"PRIVATE_KEY", "pem-secret"},         {"JWT_SIGNING_KEY", "jwt-secret"},
      {"PASSPHRASE", "phrase-secret"},   {"DATABASE_URL", "postgres://app:PASSWORD@db/app"}};
  // Near misses that must stay: TOKENIZERS_PARALLELISM begins with the letters TOKEN and
  // KEYTIMEOUT with KEY without being credentials, and UPSTREAM_URL holds a URL without a
  // password.
  const std::vector<process::EnvVar> kept = {{"TOKENIZERS_PARALLELISM", "false"},
                                             {"KEYTIMEOUT", "1"},
                                             {"LANG", "C.UTF-8"},
                                             {"UPSTREAM_URL", "http://host:8080/v1"}};
  std::vector<process::EnvVar> all = secrets;
  all.insert(all.end(), kept.begin(), kept.end());
  const ProgramRun r = run(call(1, {{"command", "env"}, {"context_tokens", 1}}), all);
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  EXPECT_EQ(text_of(r.replies[0]), "env seen");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string seen = requests[0].body_json()["messages"][1]["content"];
  const auto lines = test::lines_of(seen);
  for (const auto& [name, value] : secrets) {
    // The value is searched for anywhere in the output, not as name=value, so it would also be
    // found under another name. The kept variables are compared as whole lines, which shows that
    // their values arrive unchanged.
    EXPECT_EQ(seen.find(value), std::string::npos) << name;
  }
  for (const auto& [name, value] : kept) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), name + "=" + value), lines.end()) << name << "\n" << seen;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HOME=" + home_.path().string()), lines.end()) << seen;
}

// The server's own environment, its keys included, is closed to the
// commands it runs: /proc/$PPID/environ and the server's memory map cannot
// be read. The server runs as a user's does, without capabilities (one
// holding CAP_SYS_PTRACE reads any process).
TEST_F(McpProgram, TheServerIsUnreadableToItsCommands) {
  answer("seen");
  process::Command cmd;
  cmd.program = FENNOWL_MCP_PATH;
  // Two variables share the end of their value. One has the name of a key, the other a plain name,
  // so a rule that only goes by names would not be enough to keep the second out of the output.
  cmd.env = process::Environment::exactly({{"PATH", "/usr/bin:/bin"},
                                           {"HOME", home_.path().string()},
                                           {"FENNOWL_URL", server_.base_url()},
                                           {"OPENAI_API_KEY", "sk-marker-of-the-server"},
                                           {"FENNOWL_PLAIN_MARKER", "plain-marker-of-the-server"}});
  cmd.in = process::Input::bytes(call(
      1, {{"command", "cat /proc/$PPID/environ; echo; wc -c < /proc/$PPID/maps; echo end"}, {"context_tokens", 1}}));
  // The hook drops the capabilities in the child, so the server lacks them even when the tests run
  // as root. The plus sign turns the lambda, which captures nothing, into the plain function
  // pointer that is wanted here.
  cmd.hook = process::ChildHook{+[](const void*) noexcept { return test::drop_all_capabilities(); }, nullptr,
                                "drop capabilities"};
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->status.success()) << done->err.joined();
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string seen = requests[0].body_json()["messages"][1]["content"];
  EXPECT_EQ(seen.find("marker-of-the-server"), std::string::npos) << seen;
  // The refusals come from the error output, which the model receives along with the rest.
  // Together with "end" they show that the reads were tried and denied; a command that failed to
  // start would also have left no marker.
  EXPECT_NE(seen.find("Permission denied"), std::string::npos) << seen;
  EXPECT_NE(seen.find("end"), std::string::npos) << seen;
}

// A model server that trickles its answer (a byte now and then, never idle
// for long) is cut off at the whole answer's limit; a ping meanwhile is
// answered at once.
TEST_F(McpProgram, TricklingModelServerMeetsTheWholeAnswerLimit) {
  fakes::ScriptedResponse trickle;
  trickle.headers = {{"Content-Type", "application/json"}};
  trickle.framing = fakes::ScriptedResponse::Framing::content_length;
  // Joined, the pieces are a valid answer with the text "late", so without a limit on the whole
  // answer the call would succeed. With pauses of 2 s it cannot be complete within the 1 s set for
  // this run.
  trickle.pieces = {R"({"choices":[)", R"({"message":)", R"({"content":"late"}}]})"};
  trickle.pause = std::chrono::seconds(2);
  server_.push(trickle);
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}) +
                               R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n",
                           {{"FENNOWL_MCP_MODEL_TIMEOUT_S", "1"}});
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  // The ping was sent second but is answered first, while the call is still waiting for the model.
  EXPECT_EQ(r.replies[0]["id"], 2);
  EXPECT_EQ(r.replies[0]["result"], nlohmann::json::object());
  EXPECT_EQ(r.replies[1]["id"], 1);
  EXPECT_TRUE(is_error(r.replies[1]));
  EXPECT_EQ(text_of(r.replies[1]), "LLM call failed: Failed to connect to LLM API: request to " + server_.base_url() +
                                       "/v1/chat/completions timed out (no whole answer within 1 s)");
  EXPECT_TRUE(log_lines().empty());

  // The same rule for the value as for the command's time limit: one second more than a year is
  // reported and ignored. A ping is enough to show it, since the message does not depend on a
  // model call.
  const ProgramRun odd = run(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
                             {{"FENNOWL_MCP_MODEL_TIMEOUT_S", "31536001"}});
  EXPECT_EQ(odd.err, "fennowl-mcp: FENNOWL_MCP_MODEL_TIMEOUT_S is not a whole number from 1 to 31536000; it is "
                     "ignored\n");
}

// A call its client cancels is not answered: the command's whole group is
// killed, and no activity line is written. A cancelled request that waits
// behind it is neither carried out nor answered; a ping is answered while
// the command runs, and the requests after the cancellation are answered
// in order.
TEST_F(McpProgram, CancelledCallKillsItsGroup) {
  const auto pids = home_.path() / "pids";
  const auto marker = home_.path() / "marker";
  const std::string command =
      "sleep 100 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() +
      "'; wait";
  const std::string first = call(1, {{"command", command}, {"context_tokens", 1}});
  // The order is deliberate. Call 2 and the list "four" are cancelled first, while they still wait
  // behind the running call 1; were call 1 cancelled before them, they could already have been
  // carried out. The ids are a number and a string, so both kinds have to be matched.
  const std::string rest = call(2, {{"command", "touch '" + marker.string() + "'"}, {"context_tokens", 1}}) +
                           R"({"jsonrpc":"2.0","id":9,"method":"ping"})" + "\n" +
                           R"({"jsonrpc":"2.0","id":"four","method":"tools/list"})" + "\n" +
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" + "\n" +
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"four"}})" + "\n" +
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})" +
                           "\n" + R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" + "\n" +
                           call(5, {{"command", "true"}, {"context_tokens", 1}});
  // The rest of the input follows once the first command has started.
  process::Command cmd;
  // The shell feeds the server in two steps. It writes FIRST, waits up to 6000 x 0.01 s = 60 s for
  // the file with the process ids, then writes REST. The cancellations thus cannot arrive before
  // the command runs. The status of a pipeline is that of its last command, so the exit code
  // checked later is the server's.
  cmd.program = "sh";
  cmd.args = {"-c",
              "{ printf '%s' \"$FIRST\"; i=0; while [ ! -e \"$PIDS\" ] && [ $i -lt 6000 ]; do sleep 0.01; "
              "i=$((i+1)); done; printf '%s' \"$REST\"; } | \"$MCP\""};
  cmd.env = process::Environment::exactly(test::with_sanitizer_variables({
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home_.path().string()},
      {"FENNOWL_URL", server_.base_url()},
      {"FIRST", first},
      {"REST", rest},
      {"PIDS", pids.string()},
      {"MCP", FENNOWL_MCP_PATH}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 0) << done->err.joined();
  std::vector<nlohmann::json> replies;
  for (const auto& line : test::lines_of(done->out.joined())) replies.push_back(nlohmann::json::parse(line));
  // Three of the six requests are answered: the ping 9 at once, then 3 and 5, which had to wait
  // for call 1 to end. Calls 1 and 2 and the list "four" were cancelled and leave no reply, not
  // even an error.
  ASSERT_EQ(replies.size(), 3u) << done->out.joined();
  EXPECT_EQ(replies[0]["id"], 9);
  EXPECT_EQ(replies[0]["result"], nlohmann::json::object());
  EXPECT_EQ(replies[1]["id"], 3);
  EXPECT_TRUE(replies[1]["result"].contains("tools"));
  EXPECT_EQ(replies[2]["id"], 5);
  EXPECT_EQ(text_of(replies[2]), "Command produced no output.");
  pid_t shell = 0, sleeper = 0;
  {
    std::ifstream in(pids);
    in >> shell >> sleeper;
  }
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return ended(shell) && ended(sleeper); }))
      << process_state(shell) << " " << process_state(sleeper);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(server_.chat_requests().empty());
  const auto lines = log_lines();
  // The one line belongs to call 5. It also shows that the server is fit for further calls after
  // it has killed a command.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["detail"], "true");
}

// A call cancelled while the model is asked ends at once (the request to
// the model is dropped, not waited for) and is not answered; pings before
// and after the cancellation are, and so is the request that waited.
TEST_F(McpProgram, CancelWhileTheModelIsAskedEndsAtOnce) {
  fakes::ScriptedResponse silent;
  silent.hang = true;
  server_.push(silent);
  const auto fifo = home_.path() / "in.fifo";
  // A named pipe lets the test write to the server in steps. Opening it blocks on each side until
  // the other side has opened it too, so the open() for writing returns once the shell has opened
  // its end for reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  process::Command cmd;
  cmd.program = "sh";
  // exec replaces the shell by the server, so the child waited for and its exit code are the
  // server's own.
  cmd.args = {"-c", "exec \"$MCP\" < \"$FIFO\""};
  cmd.env = process::Environment::exactly(test::with_sanitizer_variables({
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home_.path().string()},
      {"FENNOWL_URL", server_.base_url()},
      {"MCP", FENNOWL_MCP_PATH},
      {"FIFO", fifo.string()}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto send = [fd](const std::string& text) {
    // The lines sent are short, so a single write is expected to take them whole; a partial one
    // would leave the server with a broken request.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send(call(7, {{"command", "echo x"}, {"context_tokens", 1}}));
  // The cancellation may only be sent once the request has reached the model. Earlier it could hit
  // the command instead, and that path is a different one.
  ASSERT_TRUE(eventually([&] { return server_.chat_requests().size() == 1; }));
  send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n"
       R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})" "\n"
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})" "\n"
       R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
  const auto cancelled_at = std::chrono::steady_clock::now();
  ::close(fd);
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  // Far below the 120 s the model request would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(60));
  EXPECT_EQ(done->status.code(), 0) << done->err.joined();
  const auto lines = test::lines_of(done->out.joined());
  ASSERT_EQ(lines.size(), 3u) << done->out.joined();
  // The order in the output is 8, 9, 10 although 10 was sent before 9. Pings are answered on
  // arrival, while tools/list has to wait until the cancelled call 7 has given up its place.
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(lines[2].rfind(R"({"jsonrpc":"2.0","id":10,"result":{"tools":)", 0), 0u) << lines[2];
  EXPECT_TRUE(log_lines().empty());
}

// A model server that never answers, or stops in the middle of its answer,
// gives an error result once no byte came for the idle limit.
TEST_F(McpProgram, SilentOrStallingModelServerEndsInAnError) {
  fakes::ScriptedResponse silent;
  silent.hang = true;
  server_.push(silent);
  fakes::ScriptedResponse stalling;
  stalling.headers = {{"Content-Type", "application/json"}};
  // With a declared length the client knows that more has to come. The pause after the first piece
  // is therefore a stall, and the client cannot take it for the end of the answer.
  stalling.framing = fakes::ScriptedResponse::Framing::content_length;
  stalling.pieces = {R"({"choices":)", R"([]})"};
  // Much longer than the idle limit of 300 ms set for this run, so the second piece cannot arrive
  // in time.
  stalling.pause = std::chrono::minutes(10);
  server_.push(stalling);
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}) +
                               call(2, {{"command", "echo b"}, {"context_tokens", 1}}),
                           {{"FENNOWL_MCP_TEST_IDLE_TIMEOUT_MS", "300"}});
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  const std::string url = server_.base_url() + "/v1/chat/completions";
  EXPECT_TRUE(is_error(r.replies[0]));
  // The two messages tell the cases apart: here no byte of the answer came at all, so the connect
  // limit is named as well; in the second call the answer had begun and only the silence since
  // then counts.
  EXPECT_EQ(text_of(r.replies[0]), "LLM call failed: Failed to connect to LLM API: request to " + url +
                                       " timed out (10 s to connect, then 300 ms without a byte of the answer)");
  EXPECT_TRUE(is_error(r.replies[1]));
  EXPECT_EQ(text_of(r.replies[1]), "LLM call failed: Failed to connect to LLM API: request to " + url +
                                       " timed out (no byte of the answer for 300 ms)");
  EXPECT_TRUE(log_lines().empty());
}

// A model server whose accept queue is full never completes the connection
// (the kernel drops the handshake): the connect limit ends the request.
TEST_F(McpProgram, ModelServerThatNeverAcceptsEndsInAnError) {
  const int listener = test::loopback_socket(0);
  ASSERT_GE(listener, 0);
  // Even with a backlog of 0, Linux lets a connection into the queue, so one filler might leave
  // room or just fit. Three are sent to be sure that it is full.
  ASSERT_EQ(::listen(listener, 0), 0);
  const std::uint16_t port = test::bound_port(listener);
  // Fill the queue: nothing is ever accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // The fillers must not block: the ones that no longer fit would otherwise wait in connect().
    // Its result is ignored, because a connection still under way is what is wanted for some of
    // them.
    const int fd = test::loopback_socket(0);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the handshakes time to finish before the server tries its own connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}),
                           {{"FENNOWL_URL", url}, {"FENNOWL_MCP_TEST_CONNECT_TIMEOUT_MS", "300"}});
  // Closed only after the run, since the queue has to stay full while the server tries to connect.
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_EQ(r.replies.size(), 1u) << r.out;
  EXPECT_TRUE(is_error(r.replies[0]));
  EXPECT_EQ(text_of(r.replies[0]), "LLM call failed: Failed to connect to LLM API: request to " + url +
                                       "/v1/chat/completions timed out (300 ms to connect, then 120 s without a "
                                       "byte of the answer)");
}

// An error answer's body is quoted up to 64 KiB, cut at a character.
TEST_F(McpProgram, ErrorBodyIsBounded) {
  // Characters of 3 bytes are used because 64 KiB is not a multiple of 3: 65536 = 3 x 21845 + 1. A
  // cut at exactly that size would keep the lone first byte of a character, which is not valid
  // UTF-8 and has no place in a JSON reply.
  std::string body;
  while (body.size() < 3'000'000) body += "\xE2\x82\xAC";  // "€", 3 bytes
  server_.push_status(503, body, "text/plain");
  const ProgramRun r = run(call(1, {{"command", "echo a"}, {"context_tokens", 1}}));
  ASSERT_EQ(r.replies.size(), 1u);
  const std::string text = text_of(r.replies[0]);
  const std::string prefix = "LLM call failed: llama-server returned 503 Service Unavailable: ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text.substr(0, 100);
  const std::string quoted = text.substr(prefix.size());
  const std::string cut = "\n...(truncated)";
  ASSERT_GT(quoted.size(), cut.size());
  EXPECT_EQ(quoted.substr(quoted.size() - cut.size()), cut);
  const std::string kept = quoted.substr(0, quoted.size() - cut.size());
  EXPECT_EQ(kept.size(), 65535u);  // 21845 whole characters of the first 65536 bytes
  // Compared as a boolean, so a failure does not print 64 KiB of text twice.
  EXPECT_TRUE(kept == body.substr(0, kept.size()));
}

// The activity log is never written through a symbolic link, and a file
// that is there is kept owner-only.
TEST_F(McpProgram, ActivityLogNotThroughALinkAndOwnerOnly) {
  const auto dir = log_path().parent_path();
  std::filesystem::create_directories(dir);
  const auto target = home_.path() / "elsewhere.jsonl";
  test::write_file(target, "");
  std::filesystem::create_symlink(target, log_path());
  // Two calls but a single message in the error output: the reason is given once per process, not
  // once per call. Both calls are answered as usual, so a log that cannot be written does not
  // count as a failure of the tool.
  const ProgramRun linked = run(call(1, {{"command", "true"}, {"context_tokens", 1}}) +
                                call(2, {{"command", "true"}, {"context_tokens", 1}}));
  ASSERT_EQ(linked.replies.size(), 2u);
  EXPECT_EQ(text_of(linked.replies[0]), "Command produced no output.");
  EXPECT_EQ(text_of(linked.replies[1]), "Command produced no output.");
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(linked.err, "fennowl-mcp: the activity log " + log_path().string() +
                            " is a symbolic link; not written to it\n");

  // remove() takes away the link itself, not the file it points to, and clears the path for the
  // next case.
  std::filesystem::remove(log_path());
  test::write_file(log_path(), "");
  // chmod() sets the mode regardless of the umask. The server has to narrow it to 0600 when it
  // writes, because a mode given on opening has no effect on a file that already exists.
  ASSERT_EQ(::chmod(log_path().c_str(), 0666), 0);
  const ProgramRun plain = run(call(1, {{"command", "true"}, {"context_tokens", 1}}));
  ASSERT_EQ(plain.replies.size(), 1u);
  EXPECT_EQ(log_lines().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(plain.err, "");

  // A hard link at the path: the linked file elsewhere keeps its bytes and
  // its mode; one line says why, and the calls are answered.
  std::filesystem::remove(log_path());
  const auto other = home_.path() / "other.txt";
  test::write_file(other, "someone else's\n");
  // A mode other than 0600, so that narrowing the permissions through the hard link would show up
  // as well as writing through it. A hard link is an ordinary file to open(), and only its link
  // count tells that the bytes belong to another path too.
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  std::filesystem::create_hard_link(other, log_path());
  const ProgramRun hard = run(call(1, {{"command", "true"}, {"context_tokens", 1}}) +
                              call(2, {{"command", "true"}, {"context_tokens", 1}}));
  ASSERT_EQ(hard.replies.size(), 2u);
  EXPECT_EQ(text_of(hard.replies[1]), "Command produced no output.");
  EXPECT_EQ(test::read_file(other), "someone else's\n");
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(hard.err, "fennowl-mcp: the activity log " + log_path().string() +
                          " has more than one link; not written to it\n");

  // A log whose last line was cut short: the new line starts on a line of
  // its own, the partial one is kept.
  std::filesystem::remove(log_path());
  // No newline at the end, as after a write that was interrupted. Appending directly would join
  // the new record to this fragment and spoil both.
  test::write_file(log_path(), "{\"ts\":\"1\",\"tool\":\"loc");
  const ProgramRun partial = run(call(1, {{"command", "true"}, {"context_tokens", 1}}));
  ASSERT_EQ(partial.replies.size(), 1u);
  // Read as plain text because log_lines() would throw on the fragment.
  const auto lines = test::lines_of(test::read_file(log_path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"ts\":\"1\",\"tool\":\"loc");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["tool"], "local_summarize");
}

// Several servers appending at once: every record is one whole line, and
// nothing else lands in the file (no empty line, no record cut or joined).
// Records of several pages make a write that another writer can see half
// done.
TEST_F(McpProgram, ConcurrentServersWriteOneLinePerRecord) {
  constexpr int kServers = 4;
  constexpr int kCalls = 300;
  std::vector<process::Child> children;
  for (int s = 0; s < kServers; ++s) {
    std::string input;
    for (int i = 0; i < kCalls; ++i) {
      // The label is the command's first two words: a long second word
      // makes a long record.
      const std::string word(3000 + (i * 977 + s * 131) % 6000, static_cast<char>('a' + s));
      // "true" ignores its argument and prints nothing, so the model is not asked and the servers
      // spend their time on the log. The word has from 3000 to 8999 letters, and the letter tells
      // the servers apart: a for the first, b for the second.
      input += call(i, {{"command", "true " + word}, {"context_tokens", i}});
    }
    process::Command cmd;
    cmd.program = FENNOWL_MCP_PATH;
    cmd.env = process::Environment::exactly(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"FENNOWL_URL", server_.base_url()}});
    cmd.in = process::Input::bytes(input);
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    // All the servers are started before the first one is waited for, otherwise they would run one
    // after the other and never compete for the file.
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto done = rt_.block_on(child.wait());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.code(), 0) << done->err.joined();
    EXPECT_EQ(test::lines_of(done->out.joined()).size(), static_cast<std::size_t>(kCalls));
  }
  const std::string text = test::read_file(log_path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = test::lines_of(text);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kServers * kCalls));
  std::vector<int> per_server(kServers, 0);
  std::size_t blank = 0, broken = 0;
  for (const auto& line : lines) {
    if (line.empty()) {
      ++blank;
      continue;
    }
    // With exceptions off, a bad line gives a discarded value that is no object. It is counted as
    // broken and the loop goes on, so the result shows how many lines were damaged and not just
    // the first.
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object() || record.value("tool", "") != "local_summarize") {
      ++broken;
      continue;
    }
    const std::string detail = record["detail"];
    ASSERT_GT(detail.size(), 5u);
    // "true " is 5 characters long, so index 5 holds the first letter of the long word: b gives 1,
    // the second server.
    ++per_server[detail[5] - 'a'];
  }
  EXPECT_EQ(blank, 0u);
  EXPECT_EQ(broken, 0u);
  // The total of 4 x 300 = 1200 lines could hide a lost record of one server behind a doubled one
  // of another; the count per server does not.
  for (int s = 0; s < kServers; ++s) EXPECT_EQ(per_server[s], kCalls) << s;

  // A process that keeps the writers' lock costs a line, never the call:
  // the answer comes after a bounded wait, and one line on standard error
  // says why.
  const int held = ::open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock() works on a descriptor opened for reading too, and it belongs to this opening of the
  // file. The server opens the file itself, so its attempt to lock collides with this one until
  // the descriptor is closed.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const ProgramRun locked = run(call(1, {{"command", "true"}, {"context_tokens", 1}}) +
                                call(2, {{"command", "true"}, {"context_tokens", 1}}));
  ::close(held);
  ASSERT_EQ(locked.replies.size(), 2u) << locked.out;
  EXPECT_EQ(text_of(locked.replies[1]), "Command produced no output.");
  // The file is the same, byte for byte, so neither call wrote without the lock. As with the
  // links, two lost lines lead to one message.
  EXPECT_EQ(test::read_file(log_path()), text);
  EXPECT_EQ(locked.err, "fennowl-mcp: the activity log " + log_path().string() +
                            " stayed locked by another process; a line was lost\n");
}

// --- the official MCP SDK client ---------------------------------------------------

TEST_F(McpProgram, McpSdkClientOverStdio) {
  // The package and the script sit beside the sources.
  const auto source_root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  // Three steps up from the path of the source file lead out of tests/mcp to the root of the
  // sources. A variable can name another folder for the packages, and without the package the test
  // is skipped, not failed.
  std::string modules = (source_root / "node_modules").string();
  if (const char* over = std::getenv("FENNOWL_TEST_NODE_MODULES")) modules = over;
  if (!std::filesystem::exists(std::filesystem::path(modules) / "@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "no @modelcontextprotocol/sdk package in " << modules;
  }
  std::string node;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / "node")) {
      node = (std::filesystem::path(dir) / "node").string();
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "node not found";

  process::Command cmd;
  cmd.program = node;
  cmd.args = {(source_root / "tests/mcp/mcp_sdk_client.cjs").string()};
  // NODE_PATH lets the script load the package even when it lies outside the folders above the
  // script. FENNOWL_URL is not passed on: the requests to the model are read from the script's own
  // result and not from the fixture's server.
  cmd.env = process::Environment::exactly(test::with_sanitizer_variables({
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home_.path().string()},
      {"NODE_PATH", modules},
      {"MCP_PROGRAM", FENNOWL_MCP_PATH}}));
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto done = rt_.block_on(child->wait());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status.code(), 0) << done->err.joined();
  // The script prints a single JSON object that gathers the results of its steps, so the output is
  // parsed as a whole and not line by line.
  const auto result = nlohmann::json::parse(done->out.joined());
  EXPECT_EQ(result["server"], (nlohmann::json{{"name", "fennowl-mcp"}, {"version", "0.1.0"}}));
  EXPECT_EQ(result["tools"], nlohmann::json::parse(
                                 R"([{"name":"local_summarize","required":["command","context_tokens"]}])"));
  EXPECT_EQ(result["summary"]["content"], nlohmann::json::parse(R"([{"type":"text","text":"It printed hello."}])"));
  EXPECT_FALSE(result["summary"].value("isError", false));
  EXPECT_EQ(result["empty"]["content"][0]["text"], "Command produced no output.");
  EXPECT_EQ(result["unknown"]["content"][0]["text"], "Unknown tool: local_nothing");
  EXPECT_TRUE(result["unknown"]["isError"]);
  EXPECT_NE(result["cancelled"].get<std::string>().find("stop it"), std::string::npos) << result["cancelled"];
  EXPECT_EQ(result["shell_gone"], true);
  EXPECT_EQ(result["after_cancel"]["content"][0]["text"], "Command produced no output.");
  EXPECT_EQ(result["model_requests"],
            nlohmann::json::parse(R"([{"url":"/v1/chat/completions","user":"hello"}])"));
  EXPECT_EQ(result["server_stderr"], "");
  const auto lines = log_lines();
  // The three lines come from the summary, the empty output and the call after the cancellation.
  // The unknown tool ran no command and has no line either.
  ASSERT_EQ(lines.size(), 3u);  // the cancelled call has none
  EXPECT_EQ(lines[0]["tool"], "local_summarize");
  EXPECT_EQ(lines[0]["input_tokens"], 12);
}

// The project's secrets are covered in each command's own mount namespace:
// no route of reading them, however spelt, shows them to the model.
TEST_F(McpProgram, CommandsCannotReadTheProjectsSecrets) {
  if (!sandbox::support().available() || !sandbox::support().covers)
    GTEST_SKIP() << "no mount namespace for commands here";
  const auto project = test::make_dir_outside_scratch("mcp-secrets");
  test::write_project_secrets(project);
  cwd_ = project;
  const auto routes = test::project_secret_routes();
  std::string input;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // One answer per route, since a route may print something, if only an error message. Answers
    // that are not used do no harm.
    answer("seen");
    input += call(static_cast<int>(i) + 1, {{"command", routes[i]}, {"context_tokens", 1}});
  }
  const ProgramRun r = run(input);
  // The checks from here on do not stop the test when they fail, so the clean-up of the project
  // folder at the end is still reached.
  EXPECT_EQ(r.replies.size(), routes.size()) << r.out;
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(test::kProjectSecretMarker)));
  const auto requests = server_.chat_requests();
  // Guards the loop that follows: with no request at all it would check nothing and pass.
  EXPECT_FALSE(requests.empty());
  for (const auto& request : requests)
    EXPECT_THAT(request.body, ::testing::Not(::testing::HasSubstr(test::kProjectSecretMarker)));
  // The commands must not have altered or removed the files either; being covered inside the
  // command's view leaves the originals as they were.
  EXPECT_TRUE(test::project_secrets_intact(project));
  std::error_code ec;
  std::filesystem::remove_all(project, ec);
}

}  // namespace
}  // namespace fennowl::mcp
