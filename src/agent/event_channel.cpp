/*
 * Instantiates the channel templates for `AgentEvent` and makes the event channel with a predicate
 * that exempts `Done` from the capacity.
 */
#include "agent/event_channel.h"

#include "base/channel_impl.h"

namespace fennowl {
// The header declares both as extern templates, so their users link to these copies.
template class ChannelSender<agent::AgentEvent>;
template class ChannelReceiver<agent::AgentEvent>;
}  // namespace fennowl

namespace fennowl::agent {

namespace {
bool counts_against_capacity(const AgentEvent& ev) { return !std::holds_alternative<Done>(ev); }
}  // namespace

std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  return make_channel<AgentEvent>(capacity, &counts_against_capacity);
}

}  // namespace fennowl::agent
