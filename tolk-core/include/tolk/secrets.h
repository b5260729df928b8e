// Which files hold secrets, for every tool that could hand a file's contents
// to the model: the command classifier and the file tools of the agent and
// of the desktop app apply this one rule and answer a refusal with the same
// text.
#pragma once

#include <string>
#include <string_view>

#include "tolk/capability.h"
#include "tolk/context.h"

namespace tolk {

// Whether `path` names a secret: a file whose name is a secret's wherever it
// lies (.env, .env.*, .envrc, credentials.json, secrets.yml, secrets.yaml,
// service-account*), one of the home folder's credential files or anything
// below its credential folders (~/.netrc, ~/.ssh/..., the agent's own
// records, ...), or such a credential folder itself. Letter case is ignored.
//
// The path is taken literally, as a file tool receives it: no "~",
// variables or patterns; a relative path is joined to `ctx.cwd`, and "."
// and ".." are folded without looking at the disk. `ctx.home` places the
// credential locations; `ctx.repo_root` and `ctx.vars` are not used. A tool
// that follows links asks for both the path it was given and the path it
// resolved to.
bool is_secret_path(std::string_view path, const Context& ctx);

// The answer of a tool that refuses what needs the user's confirmation,
// naming what is needed: "Command requires confirmation: read-secret-path.
// Interactive approval not yet implemented — command denied."
std::string confirmation_text(const CapabilitySet& needs);

// The answer of a tool that refuses what is never allowed:
// "Command denied. Requires: pipe-to-shell".
std::string denial_text(const CapabilitySet& needs);

// The refusal of a secret's read, the same for a command and a file tool.
std::string secret_read_refusal();

}  // namespace tolk
