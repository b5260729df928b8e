// The chat engine's types that session files store: messages with their
// images and tool calls, and the routing mode of a session.
#pragma once

#include "chat/messages.h"
#include "chat/router.h"

namespace fennowl::app::session_types {

using fennowl::app::ChatImage;
using fennowl::app::ChatMessage;
using fennowl::app::RoutingMode;
using fennowl::app::ToolCall;

}  // namespace fennowl::app::session_types
