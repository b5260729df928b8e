// The chat engine's values that the chat window's views show: images, tool
// calls and their results, stream metrics and routing decisions.
#pragma once

#include "chat/messages.h"
#include "chat/router.h"
#include "chat/stats.h"
#include "tools/chat_tools.h"
