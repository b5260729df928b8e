// What the chat window's requests say besides the chat: the system prompt
// of the tool loop with the tools' definitions, the planning prompt of a
// plan-then-implement turn and the message that hands its plan over.
#pragma once

#include <memory>
#include <string>

#include "chatui/context_keeper.h"

namespace fennowl::app {
class ChatSession;
}

namespace fennowl::app::chatui::prompts {

// The system prompt after the working folder.
const std::string& systemPromptTail();
const std::string& planningPrompt();
const std::string& implementMessage();
// The head of a tool-loop request of `session`'s chat: the system prompt
// naming its working folder (the default one without a session), and the
// tools.
ContextKeeper::Head requestHead(const std::shared_ptr<ChatSession>& session);

}  // namespace fennowl::app::chatui::prompts
