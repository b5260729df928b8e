// The chat tools' side of the boundary a model's commands run in (the
// agent's own, from command_boundary.h): which files the file tools refuse,
// and how a shell or search command of the tools is prepared.
#pragma once

#include <string>

#include "tools/chat_tools.h"

namespace fennowl::app::tool_boundary {

// Whether `path` (absolute, as the tools resolve it) is a secret the file
// tools refuse: the secret rule the command classifier and the agent's file
// tools share (tolk::is_secret_path: a secret's name such
// as .env or credentials.json anywhere, or a place of the home folder that
// holds credentials, histories or our own records) applied to the path as
// given and to the file it leads to through symbolic links. `cwd` is the
// chat's working folder. Only what the system would open counts: the path
// is cut at a NUL character.
bool isSecretPath(const std::string& path, const std::string& cwd);

// isSecretPath while the checks are on. The tools ask before they look at
// the path at all, so that the answer does not even tell whether it exists.
bool refusesSecret(CommandChecks checks, const std::string& path, const std::string& cwd);

// The error result's text for a refused secret.
std::string secretRefusal(const std::string& path);

}  // namespace fennowl::app::tool_boundary
