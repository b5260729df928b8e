/*
 * Carries out the model's tool calls on files and hands browser calls to a plugged-in handler.
 * execute() parses the arguments once and passes them to one tool, which checks its own arguments
 * and reports failure as a result text. Read and edit load files through tool_boundary; write and
 * edit both save through writeAtomically(), so a file is replaced whole or left as it was. The
 * only state the calls share here is the browser hook, guarded by one mutex.
 */
#include "tools/chat_tools.h"

#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>

#include "base/file_io.h"
#include "base/utf8_text.h"
#include "tools/tool_args.h"
#include "tools/tool_boundary.h"

namespace fennowl::app {

namespace fs = std::filesystem;
using nlohmann::json;

// --- browser hook ---------------------------------------------------------------------

namespace {

// Guards both browser functions below. All three are function-local statics, built on first use,
// so a library may register its handler during static initialisation, whatever the order.
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

ChatToolExecutor::BrowserHandler& browserHandler() {
  static ChatToolExecutor::BrowserHandler h;
  return h;
}

std::function<void()>& browserEndCalls() {
  static std::function<void()> f;
  return f;
}

}  // namespace

// Both functions change under one lock, so no reader meets a half-replaced std::function. Passing
// an empty handler takes the browser tool away again.
void ChatToolExecutor::setBrowserHandler(BrowserHandler handler, std::function<void()> endCalls) {
  std::lock_guard lock(hookMutex());
  browserHandler() = std::move(handler);
  browserEndCalls() = std::move(endCalls);
}

void ChatToolExecutor::endRunningCalls() {
  killRunningCommands();
  std::function<void()> endCalls;
  {
    // Only the copy is made under the lock. The hook runs after it is released, so it may itself
    // call setBrowserHandler() without locking the mutex twice.
    std::lock_guard lock(hookMutex());
    endCalls = browserEndCalls();
  }
  if (endCalls) endCalls();
}

// --- dispatcher ---------------------------------------------------------------------------

ToolResult ChatToolExecutor::execute(std::string_view name, std::string_view argumentsJSON,
                                     const std::string& workingDirectory, CommandChecks checks,
                                     const ToolCallStop* stop) {
  // Stopped before it started: nothing runs.
  if (stop != nullptr && stop->requested()) return {"Error: not run: the turn was stopped", false};
  // With exceptions switched off, bad JSON gives a discarded value, tested next. Valid JSON that
  // isn't an object, such as `[1]`, is refused as well, since the tools look arguments up by name.
  const json args = json::parse(argumentsJSON, nullptr, false);
  if (args.is_discarded() || !args.is_object())
    return {"Error: could not parse tool arguments as JSON: " + std::string(argumentsJSON), false};
  // Read, write and edit take no `stop`: once begun they run to their end. Only bash, grep and the
  // browser can be ended midway.
  if (name == "read") return executeRead(args, workingDirectory, checks);
  if (name == "write") return executeWrite(args, workingDirectory, checks);
  if (name == "edit") return executeEdit(args, workingDirectory, checks);
  if (name == "bash") return executeBash(args, workingDirectory, checks, stop);
  if (name == "grep") return executeGrep(args, workingDirectory, checks, stop);
  if (name == "headless_browser") {
    BrowserHandler handler;
    {
      // The handler is copied and then called without the lock. A browser call may last long, and
      // endRunningCalls() needs this same mutex to end it.
      std::lock_guard lock(hookMutex());
      handler = browserHandler();
    }
    if (!handler) return {"Error: headless_browser is not available", false};
    return handler(args, workingDirectory, checks, stop);
  }
  return {"Error: unknown tool '" + std::string(name) + "'. Available: read, write, edit, bash, grep, headless_browser",
          false};
}

std::string ChatToolExecutor::resolvePath(std::string_view path, const std::string& cwd) {
  // With cwd "/w", "src//a.txt/" becomes "/w/src/a.txt", and "../b" becomes "/w/../b" because ".."
  // stays in place. An empty path gives the working folder.
  std::string joined = path.starts_with('/') ? std::string(path) : cwd + "/" + std::string(path);
  // One "/" between components, none at the end (the root stays "/").
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// --- shared helpers -------------------------------------------------------------------------

namespace {

std::string describe(const std::error_code& ec) { return ec.message(); }

// `text` cut to at most `maxBytes` bytes, back to the start of a character.
std::string_view cutAtCharBoundary(std::string_view text, std::size_t maxBytes) {
  // After this test `text[end]` is a valid index: it is the first byte to be cut. While that byte
  // continues a character (bits 10xxxxxx), the cut moves back. For the bytes 61 C3 A9 and a limit
  // of 2, it moves from A9 to C3 and leaves just 61.
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Writes `content` over `path` through a temporary file in the same folder.
// An existing file keeps its permission bits.
}  // namespace

bool ChatToolExecutor::writeAtomically(const std::string& path, std::string_view content, std::error_code& ec,
                                       const std::function<bool(const std::string&)>& refuses) {
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A path ending in "/" has an empty file name. None of these names can be a file to replace, so
  // they fail before anything is opened.
  if (name.empty() || name == "." || name == "..") {
    ec.assign(EISDIR, std::generic_category());
    return false;
  }
  // Everything below goes through this descriptor of the folder: what its
  // name leads to later does not matter.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // O_PATH gives a handle that only serves to locate the folder, so no read permission on it is
  // needed. O_DIRECTORY makes the open fail when the parent isn't a folder.
  const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  // The error number is passed by value, so the close() here can't change what is reported. Every
  // failure after the folder is opened must leave through this, or the descriptor leaks.
  auto fail = [&](int err) {
    ec.assign(err, std::generic_category());
    ::close(dir);
    return false;
  };
  if (refuses) {
    char real[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    // The link in /proc names the folder the descriptor really holds, with symbolic links
    // resolved. readlink() adds no terminating zero, so the string is built from the returned
    // length. If the name can't be read, the write is refused, because the rule can't be asked.
    const ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
    if (n <= 0) return fail(EACCES);
    const std::string opened = std::string(real, static_cast<std::size_t>(n)) + "/" + name;
    if (refuses(opened)) return fail(EACCES);
  }
  // One generator per thread needs no lock. The random suffix keeps temporary names apart, and
  // O_EXCL below turns a clash into an error instead of overwriting a file.
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string tmp = "." + name + ".fennowl-" + std::to_string(rng());
  mode_t mode = 0644;
  struct stat st {};
  // A link isn't followed, so it doesn't count as a regular file, and its replacement gets the
  // default 0644. A regular script with mode 0755 keeps 0755.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // Created as 0600, so other users can't open the unfinished file; fchmod() sets the final mode
  // once the content is in. Unlike the mode given to open(), that one isn't reduced by the umask.
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // write() may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated; a result of 0 is treated as an I/O error, which keeps the loop from spinning.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close() and unlinkat() may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  // Some file systems report a failed write only at close(), so the rename happens only after a
  // close that succeeded. Both names lie in the same folder, so the rename swaps the file in one
  // step, and readers see either the old or the new content.
  if (::close(fd) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(err);
  }
  ::close(dir);
  return true;
}

namespace {

// The pieces are views into `text`, which must outlive them. There is always one piece more than
// separators, so even an empty text gives one empty piece and callers may use back(). `sep` must
// not be empty: the search would never advance.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

// --- read ---------------------------------------------------------------------------------------

ToolResult ChatToolExecutor::executeRead(const json& args, const std::string& cwd, CommandChecks checks) {
  const auto pathArg = tool_args::nonEmptyString(args, "path");
  if (!pathArg) return {"Error: read requires a 'path' argument", false};
  const std::string path = resolvePath(*pathArg, cwd);
  std::string bytes;
  // On failure `bytes` holds the error text instead of the content.
  if (!tool_boundary::readFile(path, cwd, checks, bytes)) return {std::move(bytes), false};
  if (!utf8_text::is_valid(bytes)) return {"Error: file is not valid UTF-8: " + path, false};

  std::vector<std::string_view> lines = splitAll(bytes, "\n");
  // A final newline ends the last line and doesn't start another: "a\nb\n" has two lines.
  if (lines.back().empty()) lines.pop_back();
  const long long count = static_cast<long long>(lines.size());
  const auto offsetArg = tool_args::wholeNumber(args, "offset");
  const long long offset = offsetArg.value_or(1);
  const long long limit = std::max(0LL, tool_args::wholeNumber(args, "limit").value_or(2000));
  // Offsets count from 1; zero and negative ones read from the beginning.
  const long long start = offset > 1 ? offset - 1 : 0;
  if (start >= count)
    return {"Error: offset " + std::to_string(offset) + " exceeds file length (" + std::to_string(count) + " lines)",
            false};
  const long long end = limit >= count - start ? count : start + limit;

  std::string output;
  for (long long i = start; i < end; ++i) {
    if (i > start) output += '\n';
    output.append(lines[static_cast<std::size_t>(i)]);
  }
  if (output.size() > 50000) {
    // The helper returns a view into `output` itself, so only its size is used for the cut.
    output.resize(cutAtCharBoundary(output, 50000).size());
    output += "\n\n[... truncated at 48KB ...]";
  }
  if (end < count)
    output += "\n\n[" + std::to_string(count - end) + " more lines. Use offset=" + std::to_string(end + 1) +
              " to continue.]";
  return {std::move(output), true};
}

// --- write ------------------------------------------------------------------------------------------

std::optional<std::string> ChatToolExecutor::makeParentFolders(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  std::error_code ec;
  // Anything that exists passes, even a plain file; writeAtomically() then fails when it opens
  // that as a folder.
  if (folder.empty() || fs::exists(folder, ec)) return std::nullopt;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create directory " + folder + ": " + describe(ec);
  return std::nullopt;
}

ToolResult ChatToolExecutor::executeWrite(const json& args, const std::string& cwd, CommandChecks checks) {
  const auto pathArg = tool_args::nonEmptyString(args, "path");
  if (!pathArg) return {"Error: write requires a 'path' argument", false};
  const auto content = tool_args::string(args, "content");
  if (!content) return {"Error: write requires a 'content' argument (string)", false};
  const std::string path = resolvePath(*pathArg, cwd);
  // Asked before any folder is made, so a refused write leaves nothing behind.
  if (tool_boundary::refusesSecret(checks, path, cwd)) return {tool_boundary::secretRefusal(path), false};
  if (auto error = makeParentFolders(path)) return {"Error: " + *error, false};
  std::error_code ec;
  // The same rule again, this time for the path of the folder actually opened, which may differ
  // from `path` when links are involved.
  const auto refuses = [checks, &cwd](const std::string& real) { return tool_boundary::refusesSecret(checks, real, cwd); };
  if (!writeAtomically(path, *content, ec, refuses))
    return {"Error: cannot write file " + path + ": " + describe(ec), false};
  const auto lineCount = std::count(content->begin(), content->end(), '\n') + 1;
  return {"Wrote " + std::to_string(content->size()) + " bytes (" + std::to_string(lineCount) + " lines) to " + path,
          true};
}

// --- edit ---------------------------------------------------------------------------------------------

ToolResult ChatToolExecutor::executeEdit(const json& args, const std::string& cwd, CommandChecks checks) {
  const auto pathArg = tool_args::nonEmptyString(args, "path");
  if (!pathArg) return {"Error: edit requires a 'path' argument", false};
  const auto editsIt = args.find("edits");
  bool editsOk = editsIt != args.end() && editsIt->is_array() && !editsIt->empty();
  // Every entry must be an object, because the loop below looks up its fields by name.
  if (editsOk)
    for (const auto& e : *editsIt) editsOk = editsOk && e.is_object();
  if (!editsOk) return {"Error: edit requires a non-empty 'edits' array", false};

  const std::string path = resolvePath(*pathArg, cwd);
  std::string working;
  if (!tool_boundary::readFile(path, cwd, checks, working)) return {std::move(working), false};
  if (!utf8_text::is_valid(working)) return {"Error: cannot read file: " + path, false};
  std::error_code ec;
  std::size_t i = 0;
  // Edits apply in order to the text in memory, so each one sees the results of those before it.
  // Any failing edit returns before the file is written, so either all of them reach the disk or
  // none does.
  for (const auto& edit : *editsIt) {
    const std::string index = std::to_string(i++);
    const auto oldText = tool_args::nonEmptyString(edit, "oldText");
    if (!oldText) return {"Error: edits[" + index + "] missing 'oldText'", false};
    const auto newText = tool_args::string(edit, "newText");
    if (!newText) return {"Error: edits[" + index + "] missing 'newText'", false};
    std::size_t count = 0, first = std::string::npos;
    // The search goes on behind each match, so "aa" counts twice in "aaaa". It moves forward only
    // because `oldText` can't be empty.
    for (std::size_t at = working.find(*oldText); at != std::string::npos;
         at = working.find(*oldText, at + oldText->size())) {
      if (count++ == 0) first = at;
    }
    if (count == 0) return {"Error: edits[" + index + "] oldText not found in file", false};
    // An ambiguous match is refused, with the count, because nothing tells which place was meant.
    if (count > 1)
      return {"Error: edits[" + index + "] oldText is not unique (found " + std::to_string(count) + " occurrences)",
              false};
    working.replace(first, oldText->size(), *newText);
  }
  const auto refuses = [checks, &cwd](const std::string& real) { return tool_boundary::refusesSecret(checks, real, cwd); };
  if (!writeAtomically(path, working, ec, refuses)) return {"Error: cannot write file after edit: " + describe(ec), false};
  return {"Applied " + std::to_string(editsIt->size()) + " edit(s) to " + path, true};
}

// --- output tail -------------------------------------------------------------------------------------------

std::string ChatToolExecutor::truncateOutput(std::string_view text, std::size_t maxLines, std::size_t maxBytes,
                                             std::uint64_t droppedBefore) {
  // With 5 lines, `maxLines` 2 and `droppedBefore` 10, `from` is 3: the last two lines stay and
  // the note counts 13 dropped.
  std::vector<std::string_view> pieces = splitAll(text, "\n");
  if (pieces.back().empty()) pieces.pop_back();
  std::uint64_t dropped = droppedBefore;
  std::size_t from = 0;
  if (pieces.size() > maxLines) {
    from = pieces.size() - maxLines;
    dropped += from;
  }
  std::string joined;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) joined += '\n';
    joined.append(pieces[i]);
  }
  if (joined.size() > maxBytes) {
    // Here the cut moves forward to the next whole character, so the kept tail never exceeds
    // `maxBytes`. For the bytes C3 A9 61 62 and a limit of 3, it starts at A9, steps over it and
    // keeps 61 62.
    std::size_t start = joined.size() - maxBytes;
    while (start < joined.size() && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) ++start;
    joined.erase(0, start);
  }
  // The note is added after the cut, so the result may be longer than `maxBytes` by this one line.
  if (dropped >= 1) return "[... " + std::to_string(dropped) + " earlier lines truncated ...]\n" + joined;
  return joined;
}

}  // namespace fennowl::app
