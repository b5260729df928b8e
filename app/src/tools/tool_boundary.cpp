#include "tools/tool_boundary.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <tolk/tolk.h>

#include "base/paths.h"

namespace fennowl::app::tool_boundary {

namespace {

// The classifier's secret rule for one path: a plain read of it (`cat --
// 'path'`) needs the read-secret-path capability. One classifier per
// thread (each is used by one thread at a time).
bool matchesSecretRule(std::string_view path, const tolk::Context& ctx) {
  thread_local std::optional<tolk::Classifier> classifier = tolk::Classifier::create();
  if (!classifier) return true;  // no classifier: nothing can be told apart, refuse
  std::string command = "cat -- '";
  for (char c : path) {
    if (c == '\'')
      command += "'\\''";
    else
      command += c;
  }
  command += '\'';
  return classifier->classify(command, ctx).contains(tolk::Capability::ReadSecretPath);
}

}  // namespace

bool isSecretPath(const std::string& path, const std::string& cwd) {
  // The system stops at the first NUL: so does the rule.
  const std::string_view given = std::string_view(path).substr(0, path.find('\0'));
  tolk::Context ctx;
  ctx.cwd = cwd;
  ctx.repo_root = cwd;
  ctx.home = paths::home().value_or("/tmp");
  if (matchesSecretRule(given, ctx)) return true;
  // A link in the folder (or /proc/self/cwd, say) may lead to one.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(given), ec);
  return !ec && target.string() != given && matchesSecretRule(target.string(), ctx);
}

bool refusesSecret(CommandChecks checks, const std::string& path, const std::string& cwd) {
  return checks == CommandChecks::on && isSecretPath(path, cwd);
}

std::string secretRefusal(const std::string& path) {
  return "Error: refused: " + path +
         " is a secret (read-secret-path); the chat tools do not read, write or search secrets";
}

}  // namespace fennowl::app::tool_boundary
