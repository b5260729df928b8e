/*
 * Turns the command line into validated run settings in two stages. parse_cli walks the arguments
 * from left to right, finds options in one static table and fills a Cli, or returns a ParseExit
 * holding the text, stream and status for help, version or a usage error; emit prints that result.
 * check_startup then takes the finished Cli with an environment snapshot and a working directory,
 * does the checks that need the file system or the environment, and returns RunSettings or the
 * first failure. The option table also produces the help text and the option names in error
 * messages, so parsing and help stay in step.
 */
#include "agent_cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8_text.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;

// Identifies an option independently of its spelling. An option needs a row in kOptions to be
// found and a case in store() to take effect; Help and Version are answered in parse_cli before
// store() is reached.
enum class OptId {
  Prompt,
  Model,
  Port,
  LlamaServer,
  ApiUrl,
  ModelName,
  Format,
  MaxToolFailures,
  BashTimeout,
  CtxSize,
  DangerouslySkipPermissions,
  EnableMtp,
  Provider,
  Debug,
  SystemPromptAppend,
  LoadSession,
  Help,
  Version,
};

// One row of the option table. Whether `value` is empty also steers the parser: an empty one makes
// the option a flag that rejects a value, a non-empty one makes a value mandatory. The views do
// not own their text, so they must point at static strings.
struct OptSpec {
  OptId id;
  char short_name;             // 0 when the option has no short form
  std::string_view long_name;  // without the leading "--"
  std::string_view value;      // value name; empty for a flag
  std::string_view help;       // lines separated by '\n'
};

constexpr std::string_view kProjectHelp = "Project directory to work in";

// Lines starting with two spaces end up twelve columns in, because append_help_body puts its own
// ten in front.
constexpr std::string_view kApiUrlHelp =
    "Connect to a running llama-server instead of launching one. Use this when Fennowl.app is already running "
    "(default port 8787):\n"
    "  fennowl --api-url http://127.0.0.1:8787 .\n"
    "\n"
    "Or connect to a remote server:\n"
    "  fennowl --api-url http://192.168.1.50:11434 .";

// Row order is the order of the options in the help text. Long and short names must stay unique,
// since both lookups return the first match.
constexpr OptSpec kOptions[] = {
    {OptId::Prompt, 'p', "prompt", "PROMPT", "Non-interactive prompt mode: send one prompt, stream output, exit"},
    {OptId::Model, 0, "model", "MODEL", "Path to a custom GGUF model file (BYOM)"},
    {OptId::Port, 0, "port", "PORT", "Port for llama-server (default: 8787)"},
    {OptId::LlamaServer, 0, "llama-server", "LLAMA_SERVER", "Path to llama-server binary"},
    {OptId::ApiUrl, 0, "api-url", "API_URL", kApiUrlHelp},
    {OptId::ModelName, 0, "model-name", "MODEL_NAME",
     "Model name to send in API requests (for llama-swap routing). Default: \"local\" for local llama-server"},
    {OptId::Format, 0, "format", "FORMAT",
     "Output format. Use \"json\" for JSON-lines output (for machine consumption)"},
    {OptId::MaxToolFailures, 0, "max-tool-failures", "MAX_TOOL_FAILURES",
     "Max consecutive tool failures before stopping (default: 3)"},
    {OptId::BashTimeout, 0, "bash-timeout", "BASH_TIMEOUT",
     "Per-bash-command timeout in seconds. A bash tool call exceeding this is SIGKILLed (whole process group) and "
     "surfaced to the model as a recoverable \"Command timed out after Ns\" tool result (default: 60)"},
    {OptId::CtxSize, 0, "ctx-size", "CTX_SIZE",
     "Override context size (tokens). Default: read from model manifest, or 200000. Use when connecting to a remote "
     "API where the manifest isn't available"},
    {OptId::DangerouslySkipPermissions, 0, "dangerously-skip-permissions", "",
     "Skip all permission checks (auto-approve every tool call). Only use in sandboxed/containerized environments"},
    {OptId::EnableMtp, 0, "enable-mtp", "",
     "Enable multi-token prediction (MTP) speculative decoding. Requires a model whose GGUF carries `nextn` MTP "
     "tensors"},
    {OptId::Provider, 0, "provider", "PROVIDER",
     "LLM API provider. Auto-detected from --api-url if not set. Available: local (default), openai, anthropic. When "
     "set to openai or anthropic, reads API keys from OPENAI_API_KEY or ANTHROPIC_API_KEY environment variables"},
    {OptId::Debug, 0, "debug", "",
     "Emit [DEBUG] lines for classification, routing, and model selection. Useful for automated testing and "
     "diagnostics"},
    {OptId::SystemPromptAppend, 0, "system-prompt-append", "TEXT|@FILE",
     "Append extra text to the system prompt. Pass a literal string, or `@path/to/file` to read the addition from a "
     "file. The text is appended after the built-in prompt and skills section, so it can teach the model "
     "harness-specific conventions (e.g. how to run background processes)"},
    {OptId::LoadSession, 0, "load-session", "PATH",
     "Load a prior conversation (pi or fennowl trace JSONL) to resume from. The conversation is replayed into "
     "context before the prompt, so the prompt runs as the next turn against the loaded history. Accepts both pi "
     "and fennowl traces (same schema; the `harness` field is ignored)"},
    {OptId::Help, 'h', "help", "", "Print help"},
    {OptId::Version, 'V', "version", "", "Print version"},
};

// Appended to the help unchanged, so it carries its own indentation and final newline.
constexpr std::string_view kExamples =
    "EXAMPLES:\n"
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

std::string usage_line() { return fmt::format("Usage: {} [OPTIONS] <PROJECT>", kCommandName); }

// "--port <PORT>" / "--debug": how an option is named in messages.
std::string option_display(const OptSpec& o) {
  // The angle brackets mark a value name, so flags are shown without them.
  if (o.value.empty()) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value);
}

// Indents each non-empty line of `help` by ten spaces and ends each with a newline. Blank lines
// get no indentation, so "a\n\nb" comes out as an indented a, a bare newline and an indented b.
void append_help_body(std::string& out, std::string_view help) {
  constexpr std::string_view kIndent = "          ";
  std::size_t start = 0;
  while (true) {
    std::size_t nl = help.find('\n', start);
    std::string_view line = help.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += kIndent;
      out += line;
    }
    out += '\n';
    // Tested after the newline is written, so the last line, which has no '\n' of its own, is
    // terminated too.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string build_help() {
  std::string out;
  out += kAbout;
  out += "\n\n";
  out += usage_line();
  out += "\n\nArguments:\n  <PROJECT>\n";
  append_help_body(out, kProjectHelp);
  out += "\nOptions:\n";
  bool first = true;
  for (const auto& o : kOptions) {
    if (!first) out += '\n';
    first = false;
    // Both forms place the long name in the same column: "  -p, " and the six spaces used without
    // a short name are equally wide.
    if (o.short_name != 0)
      out += fmt::format("  -{}, {}\n", o.short_name, option_display(o));
    else
      out += fmt::format("      {}\n", option_display(o));
    append_help_body(out, o.help);
  }
  out += '\n';
  out += kExamples;
  return out;
}

// Wraps a message as a usage error: standard error, exit status 2, with the usage line and a hint
// to --help.
ParseExit parser_error(std::string_view message) {
  return ParseExit{
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line()),
      OutputStream::Stderr, 2};
}

// Parses a decimal number into an unsigned T of at most 64 bits. Returns nothing on success and
// the error text on failure, in which case `out` is left unchanged. Signs, spaces and empty text
// are refused; leading zeros are accepted, so "007" gives 7.
template <class T>
std::optional<std::string> parse_unsigned(std::string_view text, T& out) {
  std::uint64_t v = 0;
  bool digits = !text.empty();
  // Checking every character first keeps the messages right: a number too long for 64 bits with a
  // letter after it is reported as not a whole number, not as out of range.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::string("not a whole number");
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed. On 64-bit overflow from_chars leaves v at 0, which would pass the
  // comparison; a value such as 4294967296 fits in v but not in a 32-bit T, and gives "4294967296
  // is not in 0..=4294967295".
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<T>::max())
    return fmt::format("{} is not in 0..={}", text, std::numeric_limits<T>::max());
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::string("not a whole number");
  out = static_cast<T>(v);
  return std::nullopt;
}

// Stores one option value; returns an error message on a bad value.
std::optional<std::string> store(Cli& cli, OptId id, const std::string& value) {
  // For flags `value` is empty and ignored; being called at all is what sets them.
  switch (id) {
    case OptId::Prompt: cli.prompt = value; return std::nullopt;
    case OptId::Model: cli.model = fs::path(value); return std::nullopt;
    // T is deduced from the field, so the accepted range follows the field's type.
    case OptId::Port: return parse_unsigned(value, cli.port);
    case OptId::LlamaServer: cli.llama_server = fs::path(value); return std::nullopt;
    case OptId::ApiUrl: cli.api_url = value; return std::nullopt;
    case OptId::ModelName: cli.agent.model_name = value; return std::nullopt;
    case OptId::Format: cli.format = value; return std::nullopt;
    case OptId::MaxToolFailures: {
      // The local fixes the accepted range at 32 bits, and the setting is assigned only after a
      // successful parse.
      std::uint32_t v = 0;
      auto err = parse_unsigned(value, v);
      if (!err) cli.agent.max_tool_failures = v;
      return err;
    }
    case OptId::BashTimeout: return parse_unsigned(value, cli.agent.bash_timeout);
    case OptId::CtxSize: {
      std::uint32_t v = 0;
      auto err = parse_unsigned(value, v);
      if (!err) cli.ctx_size = v;
      return err;
    }
    case OptId::Provider: cli.provider = value; return std::nullopt;
    case OptId::SystemPromptAppend: cli.system_prompt_append = value; return std::nullopt;
    case OptId::LoadSession: cli.load_session = fs::path(value); return std::nullopt;
    case OptId::DangerouslySkipPermissions: cli.agent.skip_permissions = true; return std::nullopt;
    case OptId::EnableMtp: cli.enable_mtp = true; return std::nullopt;
    case OptId::Debug: cli.debug = true; return std::nullopt;
    // parse_cli returns before storing these two; the cases keep the switch complete.
    case OptId::Help:
    case OptId::Version: return std::nullopt;
  }
  return std::nullopt;
}

// Exact match, so abbreviations such as "--mod" are not found. The result points into the static
// table and stays valid; null means unknown.
const OptSpec* find_long(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.long_name == name) return &o;
  return nullptr;
}

// `c` must not be 0, because rows without a short form hold 0 in short_name.
const OptSpec* find_short(char c) {
  for (const auto& o : kOptions)
    if (o.short_name == c) return &o;
  return nullptr;
}

// Reads a whole file as UTF-8 text; the error is the operating system's text.
Result<std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is kept first.
      int saved = errno;
      ::close(fd);
      return Error(std::strerror(saved));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Validated once over the whole text, because a multi-byte character may be split between two
  // reads of the buffer.
  if (!utf8_text::is_valid(out)) return Error("file is not valid UTF-8 text");
  return out;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::string& help_text() {
  static const std::string text = build_help();
  return text;
}

std::string version_text() { return fmt::format("{} {}\n", kCommandName, kVersion); }

// Stops at the first problem, or at the first help or version request. "--help" therefore works
// without a project and hides mistakes after it, but not mistakes before it.
ParseOutcome parse_cli(const std::vector<std::string>& args) {
  Cli cli;
  bool have_project = false;
  bool options_done = false;
  // Options accepted so far, used to reject repeats.
  std::vector<OptId> seen;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptSpec* opt = nullptr;
    std::optional<std::string> attached;  // value given in the same argument

    if (!options_done && arg == "--") {
      // From here on each argument is positional, which allows a project folder whose name starts
      // with a dash: "-- -x" selects "-x".
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 2 && arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      opt = find_long(name);
      if (!opt) return parser_error(fmt::format("unexpected argument '--{}' found", name));
      // "--prompt=" attaches an empty string, which differs from no attached value: the next
      // argument is then not consumed.
      if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here; it is taken as the project.
      opt = find_short(arg[1]);
      if (!opt) return parser_error(fmt::format("unexpected argument '{}' found", arg));
      if (arg.size() > 2) {
        // Short flags cannot be bundled: "-hV" is refused because -h takes no value.
        if (opt->value.empty()) return parser_error(fmt::format("unexpected argument '{}' found", arg));
        // Everything after the letter is the value, including an '=': "-pfoo" gives "foo" and
        // "-p=foo" gives "=foo".
        attached = arg.substr(2);
      }
    } else {
      if (have_project) return parser_error(fmt::format("unexpected argument '{}' found", arg));
      cli.project = fs::path(arg);
      have_project = true;
      // `opt` is still null for a positional argument, so the option handling below must be
      // skipped.
      continue;
    }

    if (opt->id == OptId::Help || opt->id == OptId::Version) {
      if (attached) return parser_error(fmt::format("option '{}' takes no value", option_display(*opt)));
      if (opt->id == OptId::Help) return ParseExit{help_text(), OutputStream::Stdout, 0};
      return ParseExit{version_text(), OutputStream::Stdout, 0};
    }
    for (OptId s : seen)
      if (s == opt->id)
        return parser_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*opt)));
    // Recorded after the repeat check and before storing, so a second occurrence is an error, for
    // flags too, and cannot overwrite the first value.
    seen.push_back(opt->id);

    std::string value;
    if (opt->value.empty()) {
      if (attached) return parser_error(fmt::format("option '{}' takes no value", option_display(*opt)));
    } else if (attached) {
      value = std::move(*attached);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "-p --debug" sets the prompt to
      // "--debug". Advancing i keeps it from being parsed again.
      value = args[++i];
    } else {
      return parser_error(fmt::format("a value is required for '{}' but none was supplied", option_display(*opt)));
    }
    if (auto err = store(cli, opt->id, value))
      return parser_error(fmt::format("invalid value '{}' for '{}': {}", value, option_display(*opt), *err));
  }

  if (!have_project) return parser_error("the following required argument was not provided: <PROJECT>");
  return cli;
}

ParseOutcome parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_cli(args);
}

int emit(const ParseExit& exit) {
  std::FILE* f = exit.stream == OutputStream::Stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), f);
  // Flushed here so the text is out before the caller acts on the returned status.
  std::fflush(f);
  return exit.exit_status;
}

// Text naming the provider and its URL; nothing for the local provider or when no API URL was
// given.
std::optional<std::string> RunSettings::provider_notice() const {
  if (!provider || *provider == provider::Provider::Local || !cli.api_url) return std::nullopt;
  return fmt::format("Provider: {} ({})", provider::to_string(*provider), *cli.api_url);
}

// Runs its checks in a fixed order, which decides the failure reported when several things are
// wrong. `cli` is not modified; the resolved values go into the copy inside the result.
StartupOutcome check_startup(const Cli& cli, const EnvSnapshot& env, const fs::path& cwd) {
  std::error_code ec;
  fs::path base = cwd;
  // On failure this leaves base empty. An absolute project still works then, while a relative one
  // stays relative and is rejected below.
  if (base.empty()) base = fs::current_path(ec);

  // 1. The project folder. An empty name is no folder at all (joined to the
  // working directory it would silently mean ".").
  const std::string missing = fmt::format("Directory {} does not exist.", cli.project.string());
  if (cli.project.empty()) return StartupFailure{missing};
  fs::path project = cli.project.is_absolute() ? cli.project : base / cli.project;
  if (!project.is_absolute()) return StartupFailure{missing};
  // Resolves symbolic links and ".." and fails when the path does not exist, which is reported as
  // a missing directory.
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return StartupFailure{missing};
  if (!fs::is_directory(canonical, ec)) return StartupFailure{fmt::format("{} is not a directory.", canonical.string())};

  // 2. The system-prompt addition.
  std::optional<std::string> addition;
  if (cli.system_prompt_append) {
    const std::string& value = *cli.system_prompt_append;
    if (value.starts_with('@')) {
      std::string name = value.substr(1);
      fs::path file = name;
      // A bare "@" leaves the path empty so that opening it fails; joined to base it would name
      // the folder itself. Otherwise "@notes.md" is looked up in base, not in the project folder.
      if (!name.empty() && file.is_relative()) file = base / file;
      auto text = read_text_file(file);
      if (!text)
        return StartupFailure{
            fmt::format("Failed to read --system-prompt-append file {}: {}", name, text.error().message())};
      addition = std::move(*text);
    } else {
      addition = value;
    }
  }

  // 3. The output format.
  if (cli.format != "text" && cli.format != "json")
    return StartupFailure{fmt::format("Unknown format: {}. Available: text, json", cli.format)};

  // 4. The provider option.
  std::optional<provider::Provider> explicit_provider;
  // The name is checked before the API URL requirement, so an unknown provider is reported first.
  if (cli.provider) {
    auto parsed = provider::parse_provider(*cli.provider);
    if (!parsed) return StartupFailure{parsed.error().message()};
    explicit_provider = *parsed;
    if (!cli.api_url)
      return StartupFailure{"--provider requires --api-url. The provider flag configures auth for remote APIs."};
  }

  // 5. Provider and headers for a given API URL.
  std::optional<provider::Provider> resolved;
  // Stays empty when there is no API URL.
  llm::HeaderMap headers;
  if (cli.api_url) {
    resolved = provider::resolve_provider(*cli.api_url, explicit_provider);
    // Variables are looked up in the snapshot passed in, not in the live process environment.
    auto built = provider::auth_headers(*resolved, [&env](std::string_view name) { return env.get(name); });
    if (!built) return StartupFailure{built.error().message()};
    headers = std::move(*built);
  }

  RunSettings s;
  // The whole Cli is copied first; the assignments below then replace single fields, so this must
  // stay ahead of them.
  s.cli = cli;
  // The canonical path is absolute, so it no longer depends on the working directory.
  s.cli.project = std::move(canonical);
  // Replaces an "@file" argument with the text read from that file.
  s.cli.system_prompt_append = std::move(addition);
  // Either the option or the variable turns debug on; the variable's value is not consulted here.
  s.cli.debug = cli.debug || env.contains("FENNOWL_DEBUG");
  s.provider = resolved;
  s.auth_headers = std::move(headers);
  return s;
}

}  // namespace fennowl
