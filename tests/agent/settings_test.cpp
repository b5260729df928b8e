/*
 * Checks a settings object that is filled from a given environment, changed through setters and
 * asked for the variables child processes should get. One test goes through the shared process()
 * object and a render settings object that looks the model name up there.
 */
#include "agent/settings.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_cli/tui_render.h"

namespace fennowl::settings {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(ProcessSettings, ReadsTheEnvironmentAndHandsChangesToChildren) {
  ProcessSettings quiet(Environment{{"PATH", "/bin"}});
  EXPECT_FALSE(quiet.debug());
  EXPECT_FALSE(quiet.no_color());
  EXPECT_EQ(quiet.model(), std::nullopt);
  EXPECT_EQ(quiet.child_env(), Vars{});

  quiet.set_debug(true);
  quiet.set_model("Model X");
  EXPECT_EQ(quiet.child_env(), (Vars{{"FENNOWL_DEBUG", "1"}, {"FENNOWL_MODEL", "Model X"}}));

  // Presence counts, whatever the value (even empty).
  ProcessSettings set(Environment{{"FENNOWL_DEBUG", ""}, {"NO_COLOR", ""}, {"FENNOWL_MODEL", "m"}});
  EXPECT_TRUE(set.debug());
  EXPECT_TRUE(set.no_color());
  EXPECT_EQ(set.model(), "m");
  // The empty FENNOWL_DEBUG is handed on as "1", and NO_COLOR is not handed on although it is set.
  EXPECT_EQ(set.child_env(), (Vars{{"FENNOWL_DEBUG", "1"}, {"FENNOWL_MODEL", "m"}}));
}

TEST(ProcessSettings, RenderingReadsTheModelNameAtEachUse) {
  // Made before the first set_model, so a name copied here could not match either check.
  auto render = tui::RenderSettings::from_env();
  process().set_model("first");
  EXPECT_EQ(render.model_name(), "first");
  process().set_model("second");
  EXPECT_EQ(render.model_name(), "second");
}

TEST(ProcessSettings, ConcurrentReadersAndWriters) {
  ProcessSettings s(Environment{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          // Odd threads write only runs of 0 to 49 'x', so a reader that finds another character
          // has seen a half-written string.
          s.set_model(std::string(static_cast<std::size_t>(i % 50), 'x'));
        } else {
          auto m = s.model();
          if (m) {
            EXPECT_EQ(m->find_first_not_of('x'), std::string::npos);
          }
          (void)s.child_env();
        }
      }
    });
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace fennowl::settings
