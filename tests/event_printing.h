// Readable GoogleTest output for agent events: the kind's name and its JSON
// form instead of raw bytes.
#pragma once

#include <ostream>
#include <type_traits>
#include <variant>

#include "agent/agent_events.h"
#include "agent_cli/tui_json.h"

namespace fennowl::agent {

namespace test_detail {
template <class T, class V>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};
}  // namespace test_detail

template <class T>
  requires test_detail::is_alternative<T, AgentEvent>::value
void PrintTo(const T& e, std::ostream* os) {
  const AgentEvent ev = e;
  *os << kind_name(ev);
  if constexpr (std::is_same_v<T, Thinking>) {
    *os << " " << nlohmann::json(e.text).dump();
  } else if constexpr (std::is_same_v<T, ContextUsage>) {
    *os << " " << e.used << "/" << e.total;
  } else if constexpr (std::is_same_v<T, ServerRestarted>) {
    *os << " " << e.count;
  } else if (auto obj = tui::json_event_object(ev, "")) {
    *os << " " << obj->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace fennowl::agent
