/*
 * Gives the names under which step outcomes and agent events appear as text. An event's name is
 * found at compile time from the type its variant holds.
 */
#include "agent/agent_events.h"

namespace fennowl::agent {

std::string_view to_string(StepStatus s) {
  switch (s) {
    case StepStatus::Pass: return "pass";
    case StepStatus::Warn: return "warn";
    case StepStatus::Fail: return "fail";
  }
  // Reached only by a value outside the enumeration, which is reported as the most severe outcome.
  return "fail";
}

namespace {
// A type without an entry below gets an empty name, not a compile error, so a new event kind needs
// its own line here.
template <class>
constexpr std::string_view kind_of = "";
#define FENNOWL_EVENT_KIND(T) \
  template <>                 \
  constexpr std::string_view kind_of<T> = #T;
FENNOWL_EVENT_KIND(Text)
FENNOWL_EVENT_KIND(Thinking)
FENNOWL_EVENT_KIND(ToolProgress)
FENNOWL_EVENT_KIND(ToolStart)
FENNOWL_EVENT_KIND(ToolDone)
FENNOWL_EVENT_KIND(TokenRate)
FENNOWL_EVENT_KIND(ContextUsage)
FENNOWL_EVENT_KIND(Warning)
FENNOWL_EVENT_KIND(Done)
FENNOWL_EVENT_KIND(ServerRestarted)
FENNOWL_EVENT_KIND(UserPrompt)
FENNOWL_EVENT_KIND(Plan)
FENNOWL_EVENT_KIND(Diagnosis)
FENNOWL_EVENT_KIND(StepStart)
FENNOWL_EVENT_KIND(StepComplete)
FENNOWL_EVENT_KIND(MemoryWarning)
FENNOWL_EVENT_KIND(ModelSwap)
FENNOWL_EVENT_KIND(PromotionAvailable)
FENNOWL_EVENT_KIND(CommandOutput)
FENNOWL_EVENT_KIND(Classification)
FENNOWL_EVENT_KIND(ModelSwitch)
#undef FENNOWL_EVENT_KIND
}  // namespace

std::string_view kind_name(const AgentEvent& ev) {
  return std::visit([](const auto& e) { return kind_of<std::decay_t<decltype(e)>>; }, ev);
}

}  // namespace fennowl::agent
