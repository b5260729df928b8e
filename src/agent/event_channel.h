// The agent-event channel: a bounded multi-producer, single-consumer queue
// of `AgentEvent`s between the agent (and the orchestration tasks) and the
// terminal interface (see channel.h for the general contract).
//
// A `Done` is never dropped for lack of room: it does not count against the
// capacity, so the end of a turn always reaches the reader and the terminal
// cannot wait for ever. (Only a closed channel drops it.) The sink form of
// the sender offers each event without waiting.
#pragma once

#include <cstddef>
#include <utility>

#include "agent/agent_events.h"
#include "base/channel.h"

namespace fennowl::agent {

inline constexpr std::size_t kEventChannelCapacity = 256;

using EventSender = ChannelSender<AgentEvent>;
using EventReceiver = ChannelReceiver<AgentEvent>;

// A new channel with room for `capacity` events besides turn ends.
std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity = kEventChannelCapacity);

}  // namespace fennowl::agent

namespace fennowl {
extern template class ChannelSender<agent::AgentEvent>;
extern template class ChannelReceiver<agent::AgentEvent>;
}  // namespace fennowl
