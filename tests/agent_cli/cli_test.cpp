#include "agent_cli/cli.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Cli parse_ok(const std::vector<std::string>& args) {
  auto out = parse_cli(args);
  if (auto* e = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "parse failed: " << e->text;
    return {};
  }
  return std::get<Cli>(out);
}

ParseExit parse_exit(const std::vector<std::string>& args) {
  auto out = parse_cli(args);
  if (!std::holds_alternative<ParseExit>(out)) {
    ADD_FAILURE() << "parse unexpectedly succeeded";
    return {};
  }
  return std::get<ParseExit>(out);
}

// ---------------------------------------------------------------------------
// Help and version

TEST(CliHelp, HelpAndShortHelpPrintTheSameTextOnStdout) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {".", "--debug", "--help"}, {"--port", "1", "-h", "extra", "x"}}) {
    ParseExit e = parse_exit(args);
    EXPECT_EQ(e.stream, OutputStream::Stdout);
    EXPECT_EQ(e.exit_status, 0);
    EXPECT_EQ(e.text, help_text());
  }
}

TEST(CliHelp, HeaderUsageAndArgument) {
  EXPECT_THAT(help_text(), StartsWith("Local AI coding agent.\n\n"
                                      "Usage: fennowl [OPTIONS] <PROJECT>\n\n"
                                      "Arguments:\n"
                                      "  <PROJECT>\n"
                                      "          Project directory to work in\n\n"
                                      "Options:\n"
                                      "  -p, --prompt <PROMPT>\n"
                                      "          Non-interactive prompt mode: send one prompt, stream output, exit\n"));
}

TEST(CliHelp, EveryOptionWithItsExactText) {
  struct Case {
    std::string head;
    std::string help;
  };
  const Case cases[] = {
      {"      --model <MODEL>", "Path to a custom GGUF model file (BYOM)"},
      {"      --port <PORT>", "Port for llama-server (default: 8787)"},
      {"      --llama-server <LLAMA_SERVER>", "Path to llama-server binary"},
      {"      --model-name <MODEL_NAME>",
       "Model name to send in API requests (for llama-swap routing). Default: \"local\" for local llama-server"},
      {"      --format <FORMAT>", "Output format. Use \"json\" for JSON-lines output (for machine consumption)"},
      {"      --max-tool-failures <MAX_TOOL_FAILURES>", "Max consecutive tool failures before stopping (default: 3)"},
      {"      --bash-timeout <BASH_TIMEOUT>",
       "Per-bash-command timeout in seconds. A bash tool call exceeding this is SIGKILLed (whole process group) and "
       "surfaced to the model as a recoverable \"Command timed out after Ns\" tool result (default: 60)"},
      {"      --ctx-size <CTX_SIZE>",
       "Override context size (tokens). Default: read from model manifest, or 200000. Use when connecting to a "
       "remote API where the manifest isn't available"},
      {"      --dangerously-skip-permissions",
       "Skip all permission checks (auto-approve every tool call). Only use in sandboxed/containerized "
       "environments"},
      {"      --enable-mtp",
       "Enable multi-token prediction (MTP) speculative decoding. Requires a model whose GGUF carries `nextn` MTP "
       "tensors"},
      {"      --provider <PROVIDER>",
       "LLM API provider. Auto-detected from --api-url if not set. Available: local (default), openai, anthropic. "
       "When set to openai or anthropic, reads API keys from OPENAI_API_KEY or ANTHROPIC_API_KEY environment "
       "variables"},
      {"      --debug",
       "Emit [DEBUG] lines for classification, routing, and model selection. Useful for automated testing and "
       "diagnostics"},
      {"      --system-prompt-append <TEXT|@FILE>",
       "Append extra text to the system prompt. Pass a literal string, or `@path/to/file` to read the addition from "
       "a file. The text is appended after the built-in prompt and skills section, so it can teach the model "
       "harness-specific conventions (e.g. how to run background processes)"},
      {"      --load-session <PATH>",
       "Load a prior conversation (pi or fennowl trace JSONL) to resume from. The conversation is replayed into "
       "context before the prompt, so the prompt runs as the next turn against the loaded history. Accepts both pi "
       "and fennowl traces (same schema; the `harness` field is ignored)"},
      {"  -h, --help", "Print help"},
      {"  -V, --version", "Print version"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(help_text(), HasSubstr("\n" + c.head + "\n          " + c.help + "\n")) << c.head;
  }
}

TEST(CliHelp, ApiUrlHelpShowsLocalAndRemoteInvocations) {
  EXPECT_THAT(help_text(),
              HasSubstr("      --api-url <API_URL>\n"
                        "          Connect to a running llama-server instead of launching one. Use this when "
                        "Fennowl.app is already running (default port 8787):\n"
                        "            fennowl --api-url http://127.0.0.1:8787 .\n"
                        "\n"
                        "          Or connect to a remote server:\n"
                        "            fennowl --api-url http://192.168.1.50:11434 .\n"));
}

TEST(CliHelp, EndsWithTheExamplesBlock) {
  const std::string examples =
      "\nEXAMPLES:\n"
      "  Connect to Fennowl.app (already running on port 8787):\n"
      "    fennowl --api-url http://127.0.0.1:8787 .\n"
      "\n"
      "  Run a single prompt and exit:\n"
      "    fennowl --api-url http://127.0.0.1:8787 . -p \"Fix the off-by-one bug in src/parser.py\"\n"
      "\n"
      "  Connect to a remote server:\n"
      "    fennowl --api-url http://192.168.1.50:11434 .\n"
      "\n"
      "  Launch with a local model (auto-detects llama-server):\n"
      "    fennowl .\n"
      "\n"
      "  Alias for convenience:\n"
      "    alias fennowl=\"$PWD/build/fennowl-agent\"\n"
      "    fennowl --api-url http://127.0.0.1:8787 .\n";
  const std::string& h = help_text();
  ASSERT_GE(h.size(), examples.size());
  EXPECT_EQ(h.substr(h.size() - examples.size()), examples);
  // The option list ends with a blank line before the examples, and no line
  // carries trailing spaces.
  EXPECT_THAT(h, HasSubstr("Print version\n\nEXAMPLES:\n"));
  EXPECT_EQ(h.find(" \n"), std::string::npos);
}

TEST(CliHelp, Version) {
  for (const char* flag : {"--version", "-V"}) {
    ParseExit e = parse_exit({flag});
    EXPECT_EQ(e.text, "fennowl 0.1.0\n");
    EXPECT_EQ(e.stream, OutputStream::Stdout);
    EXPECT_EQ(e.exit_status, 0);
  }
}

// ---------------------------------------------------------------------------
// Parsing

TEST(CliParse, Defaults) {
  Cli c = parse_ok({"proj"});
  EXPECT_EQ(c.project, fs::path("proj"));
  EXPECT_FALSE(c.prompt);
  EXPECT_FALSE(c.model);
  EXPECT_EQ(c.port, 8787);
  EXPECT_FALSE(c.llama_server);
  EXPECT_FALSE(c.api_url);
  EXPECT_EQ(c.agent.model_name, "local");
  EXPECT_EQ(c.format, "text");
  EXPECT_FALSE(c.agent.max_tool_failures);
  EXPECT_EQ(c.agent.bash_timeout, 60u);
  EXPECT_FALSE(c.ctx_size);
  EXPECT_FALSE(c.agent.skip_permissions);
  EXPECT_FALSE(c.enable_mtp);
  EXPECT_FALSE(c.provider);
  EXPECT_FALSE(c.debug);
  EXPECT_FALSE(c.system_prompt_append);
  EXPECT_FALSE(c.load_session);
}

TEST(CliParse, EveryOptionInEitherForm) {
  Cli c = parse_ok({"-p",
                    "fix it",
                    "--model=/m/x.gguf",
                    "--port",
                    "65535",
                    "--llama-server",
                    "/bin/ls",
                    "--api-url",
                    "http://127.0.0.1:9000",
                    "--model-name",
                    "qwen",
                    "--format",
                    "json",
                    "--max-tool-failures",
                    "0",
                    "--bash-timeout",
                    "18446744073709551615",
                    "--ctx-size=4294967295",
                    "--dangerously-skip-permissions",
                    "--enable-mtp",
                    "--provider",
                    "OpenAI",
                    "--debug",
                    "--system-prompt-append",
                    "@notes.md",
                    "--load-session",
                    "s.jsonl",
                    "work"});
  EXPECT_EQ(c.project, fs::path("work"));
  EXPECT_EQ(c.prompt, "fix it");
  EXPECT_EQ(c.model, fs::path("/m/x.gguf"));
  EXPECT_EQ(c.port, 65535);
  EXPECT_EQ(c.llama_server, fs::path("/bin/ls"));
  EXPECT_EQ(c.api_url, "http://127.0.0.1:9000");
  EXPECT_EQ(c.agent.model_name, "qwen");
  EXPECT_EQ(c.format, "json");
  EXPECT_EQ(c.agent.max_tool_failures, 0u);
  EXPECT_EQ(c.agent.bash_timeout, 18446744073709551615ull);
  EXPECT_EQ(c.ctx_size, 4294967295u);
  EXPECT_TRUE(c.agent.skip_permissions);
  EXPECT_TRUE(c.enable_mtp);
  EXPECT_EQ(c.provider, "OpenAI");
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(c.system_prompt_append, "@notes.md");
  EXPECT_EQ(c.load_session, fs::path("s.jsonl"));
}

TEST(CliParse, ValuesAreTakenVerbatim) {
  // A value may itself look like an option, be empty, or be glued to -p.
  EXPECT_EQ(parse_ok({".", "-p", "--help"}).prompt, "--help");
  EXPECT_EQ(parse_ok({".", "-p", ""}).prompt, "");
  EXPECT_EQ(parse_ok({".", "-pquick"}).prompt, "quick");
  EXPECT_EQ(parse_ok({".", "--system-prompt-append", ""}).system_prompt_append, "");
  EXPECT_EQ(parse_ok({".", "--system-prompt-append=a=b"}).system_prompt_append, "a=b");
  // After "--" everything is positional; a lone "-" is a positional too.
  EXPECT_EQ(parse_ok({"--", "-dir"}).project, fs::path("-dir"));
  EXPECT_EQ(parse_ok({"-"}).project, fs::path("-"));
}

TEST(CliParse, ErrorsGoToStderrWithUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "error: the following required argument was not provided: <PROJECT>"},
      {{"--debug"}, "error: the following required argument was not provided: <PROJECT>"},
      {{".", "--nope"}, "error: unexpected argument '--nope' found"},
      {{".", "--nope=1"}, "error: unexpected argument '--nope' found"},
      {{".", "-x"}, "error: unexpected argument '-x' found"},
      {{".", "-hx"}, "error: unexpected argument '-hx' found"},
      {{".", "other"}, "error: unexpected argument 'other' found"},
      {{".", "--port", "70000"}, "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{".", "--port", "-1"}, "error: invalid value '-1' for '--port <PORT>': not a whole number"},
      {{".", "--port", "+80"}, "error: invalid value '+80' for '--port <PORT>': not a whole number"},
      {{".", "--port="}, "error: invalid value '' for '--port <PORT>': not a whole number"},
      {{".", "--ctx-size", "4294967296"},
       "error: invalid value '4294967296' for '--ctx-size <CTX_SIZE>': 4294967296 is not in 0..=4294967295"},
      {{".", "--max-tool-failures", "3.5"},
       "error: invalid value '3.5' for '--max-tool-failures <MAX_TOOL_FAILURES>': not a whole number"},
      {{".", "--bash-timeout", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--bash-timeout <BASH_TIMEOUT>': 99999999999999999999 is "
       "not in 0..=18446744073709551615"},
      {{".", "-p"}, "error: a value is required for '--prompt <PROMPT>' but none was supplied"},
      {{".", "--api-url"}, "error: a value is required for '--api-url <API_URL>' but none was supplied"},
      {{".", "--debug=yes"}, "error: option '--debug' takes no value"},
      {{".", "--help=1"}, "error: option '--help' takes no value"},
      {{".", "--port", "1", "--port", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{".", "--debug", "--debug"}, "error: the argument '--debug' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    ParseExit e = parse_exit(c.args);
    EXPECT_EQ(e.stream, OutputStream::Stderr) << c.message;
    EXPECT_EQ(e.exit_status, 2) << c.message;
    EXPECT_EQ(e.text, c.message +
                          "\n\nUsage: fennowl [OPTIONS] <PROJECT>\n\n"
                          "For more information, try '--help'.\n");
  }
}

TEST(CliParse, FirstProblemWinsOverALaterHelp) {
  EXPECT_EQ(parse_exit({"--nope", "--help"}).exit_status, 2);
  EXPECT_EQ(parse_exit({"--help", "--nope"}).exit_status, 0);
}

// ---------------------------------------------------------------------------
// Start-up checks

class CliStartup : public ::testing::Test {
 protected:
  test::TempDir tmp;
  EnvSnapshot env;

  Cli cli_for(std::vector<std::string> args) {
    if (args.empty() || args.front().starts_with('-')) args.insert(args.begin(), tmp.path().string());
    return parse_ok(args);
  }
  RunSettings ok(const Cli& cli, const EnvSnapshot& e) {
    auto out = check_startup(cli, e, tmp.path());
    if (auto* f = std::get_if<StartupFailure>(&out)) {
      ADD_FAILURE() << "start-up failed: " << f->message;
      return {};
    }
    return std::get<RunSettings>(out);
  }
  RunSettings ok(const std::vector<std::string>& args) { return ok(cli_for(args), env); }
  std::string fail(const Cli& cli, const EnvSnapshot& e) {
    auto out = check_startup(cli, e, tmp.path());
    if (!std::holds_alternative<StartupFailure>(out)) {
      ADD_FAILURE() << "start-up unexpectedly succeeded";
      return {};
    }
    EXPECT_EQ(std::get<StartupFailure>(out).exit_status, 1);
    return std::get<StartupFailure>(out).message;
  }
  std::string fail(const std::vector<std::string>& args) { return fail(cli_for(args), env); }
};

TEST_F(CliStartup, SettingsCarryTheCheckedValues) {
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  RunSettings s = ok({"link/sub/..", "-p", "hi", "--port", "9", "--model-name", "m", "--max-tool-failures", "5",
                      "--bash-timeout", "7", "--ctx-size", "100", "--load-session", "t.jsonl"});
  // Relative to the working directory, symbolic links and ".." resolved.
  EXPECT_EQ(s.cli.project, tmp / "real");
  EXPECT_EQ(s.cli.prompt, "hi");
  EXPECT_EQ(s.cli.port, 9);
  EXPECT_EQ(s.cli.agent.model_name, "m");
  EXPECT_EQ(s.cli.agent.max_tool_failures, 5u);
  EXPECT_EQ(s.cli.agent.bash_timeout, 7u);
  EXPECT_EQ(s.cli.ctx_size, 100u);
  EXPECT_EQ(s.cli.load_session, fs::path("t.jsonl"));
  EXPECT_FALSE(s.json());
  EXPECT_FALSE(s.cli.api_url);
  EXPECT_FALSE(s.provider);
  EXPECT_FALSE(s.provider_notice());
  EXPECT_TRUE(s.auth_headers.empty());
  EXPECT_FALSE(s.cli.system_prompt_append);
  EXPECT_FALSE(s.cli.debug);
}

TEST_F(CliStartup, ProjectMustBeAnExistingDirectory) {
  test::write_file(tmp / "file.txt", "x");
  fs::create_directory_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_EQ(fail({"missing/dir"}), "Directory missing/dir does not exist.");
  EXPECT_EQ(fail({"dangling"}), "Directory dangling does not exist.");
  // An empty name is not taken as the working directory.
  Cli empty = cli_for({});
  empty.project = "";
  EXPECT_EQ(fail(empty, env), "Directory  does not exist.");
  EXPECT_EQ(fail({"./file.txt"}), (tmp / "file.txt").string() + " is not a directory.");
}

TEST_F(CliStartup, SystemPromptAddition) {
  test::write_file(tmp / "notes/add.md", "Run servers with nohup.\n");
  fs::create_directories(tmp / "somedir");
  EXPECT_EQ(ok({"--system-prompt-append", "literal @text"}).cli.system_prompt_append, "literal @text");
  // Empty text is an addition, not an absent one.
  EXPECT_EQ(ok({"--system-prompt-append", ""}).cli.system_prompt_append, "");
  // "@file" is read relative to the working directory; absolute works too.
  EXPECT_EQ(ok({"--system-prompt-append", "@notes/add.md"}).cli.system_prompt_append, "Run servers with nohup.\n");
  EXPECT_EQ(ok({"--system-prompt-append", "@" + (tmp / "notes/add.md").string()}).cli.system_prompt_append,
            "Run servers with nohup.\n");

  EXPECT_EQ(fail({"--system-prompt-append", "@"}),
            "Failed to read --system-prompt-append file : No such file or directory");
  EXPECT_EQ(fail({"--system-prompt-append", "@nope.md"}),
            "Failed to read --system-prompt-append file nope.md: No such file or directory");
  EXPECT_EQ(fail({"--system-prompt-append", "@somedir"}),
            "Failed to read --system-prompt-append file somedir: Is a directory");
  test::write_file(tmp / "bin.md", std::string("ok\xff\xfe", 4));
  EXPECT_EQ(fail({"--system-prompt-append", "@bin.md"}),
            "Failed to read --system-prompt-append file bin.md: file is not valid UTF-8 text");
  if (::geteuid() != 0) {
    test::write_file(tmp / "secret.md", "x");
    ::chmod((tmp / "secret.md").c_str(), 0);
    EXPECT_EQ(fail({"--system-prompt-append", "@secret.md"}),
              "Failed to read --system-prompt-append file secret.md: Permission denied");
  }
}

TEST_F(CliStartup, Format) {
  EXPECT_TRUE(ok({"--format", "json", "-p", "x"}).json());
  // Without -p the format is accepted and simply has no effect.
  EXPECT_TRUE(ok({"--format", "json"}).json());
  EXPECT_FALSE(ok({"--format", "text"}).json());
  EXPECT_EQ(fail({"-p", "x", "--format", "JSON"}), "Unknown format: JSON. Available: text, json");
  EXPECT_EQ(fail({"--format", ""}), "Unknown format: . Available: text, json");
}

TEST_F(CliStartup, ProviderOption) {
  // Unknown name is reported before the missing URL.
  EXPECT_EQ(fail({"--provider", "nope"}), "Unknown provider 'nope'. Available: local, openai, anthropic");
  EXPECT_EQ(fail({"--provider", "local"}),
            "--provider requires --api-url. The provider flag configures auth for remote APIs.");

  EnvSnapshot keys({{"OPENAI_API_KEY", "sk-test"}, {"ANTHROPIC_API_KEY", "sk-ant-test"}});
  RunSettings s = ok(cli_for({"--provider", "OpenAI", "--api-url", "http://10.0.0.5:8000/v1"}), keys);
  EXPECT_EQ(s.provider, provider::Provider::OpenAI);
  EXPECT_EQ(s.auth_headers, (llm::HeaderMap{{"authorization", "Bearer sk-test"}}));
  EXPECT_EQ(s.provider_notice(), "Provider: openai (http://10.0.0.5:8000/v1)");

  // Detected from the URL when not given.
  s = ok(cli_for({"--api-url", "https://api.anthropic.com/v1"}), keys);
  EXPECT_EQ(s.provider, provider::Provider::Anthropic);
  EXPECT_EQ(s.auth_headers,
            (llm::HeaderMap{{"x-api-key", "sk-ant-test"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(s.provider_notice(), "Provider: anthropic (https://api.anthropic.com/v1)");

  // A local server: no provider line, no headers.
  s = ok(cli_for({"--api-url", "http://127.0.0.1:9000"}), keys);
  EXPECT_EQ(s.provider, provider::Provider::Local);
  EXPECT_EQ(s.cli.api_url, "http://127.0.0.1:9000");
  EXPECT_TRUE(s.auth_headers.empty());
  EXPECT_FALSE(s.provider_notice());

  // An explicit local provider wins over an OpenAI URL.
  s = ok(cli_for({"--provider", "local", "--api-url", "https://api.openai.com/v1"}), keys);
  EXPECT_EQ(s.provider, provider::Provider::Local);
  EXPECT_TRUE(s.auth_headers.empty());
}

TEST_F(CliStartup, MissingOrMalformedKeysUseTheKeyFromTheSnapshotOnly) {
  EXPECT_EQ(fail({"--api-url", "https://api.openai.com/v1"}),
            "OPENAI_API_KEY environment variable is required for OpenAI provider.\n"
            "Set it with: export OPENAI_API_KEY=sk-...");
  EXPECT_EQ(fail(cli_for({"--api-url", "https://api.openai.com/v1"}), EnvSnapshot{{"OPENAI_API_KEY", "  "}}),
            "OPENAI_API_KEY environment variable is required for OpenAI provider.\n"
            "Set it with: export OPENAI_API_KEY=sk-...");
  EXPECT_EQ(fail(cli_for({"--api-url", "https://api.openai.com/v1"}), EnvSnapshot{{"OPENAI_API_KEY", "sk\n"}}),
            "Invalid API key format: failed to parse header value");
  EXPECT_EQ(fail({"--provider", "anthropic", "--api-url", "http://127.0.0.1:1"}),
            "ANTHROPIC_API_KEY environment variable is required for Anthropic provider.\n"
            "Set it with: export ANTHROPIC_API_KEY=sk-ant-...");
}

TEST_F(CliStartup, ChecksRunInOrder) {
  // Each row breaks two checks; the earlier one is reported.
  EXPECT_EQ(fail({"nowhere", "--format", "xml"}), "Directory nowhere does not exist.");
  EXPECT_EQ(fail({"--system-prompt-append", "@nope", "--format", "xml"}),
            "Failed to read --system-prompt-append file nope: No such file or directory");
  EXPECT_EQ(fail({"--format", "xml", "--provider", "nope"}), "Unknown format: xml. Available: text, json");
  EXPECT_EQ(fail({"--provider", "nope", "--api-url", "https://api.openai.com"}),
            "Unknown provider 'nope'. Available: local, openai, anthropic");
}

TEST_F(CliStartup, DebugFromFlagOrEnvironment) {
  EXPECT_TRUE(ok({"--debug"}).cli.debug);
  EXPECT_TRUE(ok(cli_for({}), EnvSnapshot{{"FENNOWL_DEBUG", ""}}).cli.debug);
  EXPECT_FALSE(ok(cli_for({}), EnvSnapshot{{"FENNOWL_DEBUGX", "1"}}).cli.debug);
}

TEST(EnvSnapshot, CapturesTheProcessEnvironment) {
  EnvSnapshot env = EnvSnapshot::capture();
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(env.get("PATH"), std::string(std::getenv("PATH")));
  EXPECT_FALSE(env.contains("FENNOWL_SURELY_UNSET_VARIABLE"));
}

}  // namespace
}  // namespace fennowl
