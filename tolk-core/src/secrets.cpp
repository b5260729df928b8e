/*
 * Decides whether a path names a secret place and builds the texts shown when a command is denied.
 */
#include "tolk/secrets.h"

#include "paths.h"

namespace tolk {

bool is_secret_path(std::string_view path, const Context& ctx) {
  std::string text(path);
  // Relative paths are placed below the working folder before folding: with cwd /work, "a/../b" is
  // folded as /work/a/../b.
  if (text.empty() || text.front() != '/') text = ctx.cwd.native() + "/" + text;
  return paths::is_secret_place(paths::fold_path(text), ctx);
}

std::string confirmation_text(const CapabilitySet& needs) {
  return "Command requires confirmation: " + needs.join(", ") +
         ". Interactive approval not yet implemented \xE2\x80\x94 command denied.";
}

std::string denial_text(const CapabilitySet& needs) { return "Command denied. Requires: " + needs.join(", "); }

std::string secret_read_refusal() { return confirmation_text({Capability::ReadSecretPath}); }

}  // namespace tolk
