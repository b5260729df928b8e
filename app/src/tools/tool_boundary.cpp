#include "tools/tool_boundary.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <tolk/secrets.h>

#include "base/paths.h"

namespace fennowl::app::tool_boundary {

bool isSecretPath(const std::string& path, const std::string& cwd) {
  // The system stops at the first NUL: so does the rule.
  const std::string_view given = std::string_view(path).substr(0, path.find('\0'));
  tolk::Context ctx;
  ctx.cwd = cwd;
  ctx.repo_root = cwd;
  ctx.home = paths::home().value_or("/tmp");
  if (tolk::is_secret_path(given, ctx)) return true;
  // A link in the folder (or /proc/self/cwd, say) may lead to one.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(given), ec);
  return !ec && target.string() != given && tolk::is_secret_path(target.string(), ctx);
}

bool refusesSecret(CommandChecks checks, const std::string& path, const std::string& cwd) {
  return checks == CommandChecks::on && isSecretPath(path, cwd);
}

std::string secretRefusal(const std::string& path) {
  return "Error: refused: " + path +
         " is a secret (read-secret-path); the chat tools do not read, write or search secrets";
}

}  // namespace fennowl::app::tool_boundary
