// The real setup and companion windows behind the application delegate: it
// makes them once, on request, and forwards the supervisors' changes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include "companion/companion_wiring.h"
#include "test_support.h"
#include "ui/app_delegate.h"
#include "ui/fake_shell_services.h"

namespace fennowl::app {
namespace {

// The app's windows with the real Setup and Companion for a user at `home`.
AppWindowEnvironment environmentAt(const test::TempDir& home) {
  // The defaults live in memory, and the bundle stays unset unless a test sets it.
  AppWindowEnvironment env;
  env.home = home.path().string();
  env.defaults = std::make_shared<InMemoryDefaults>();
  return env;
}
// Both lambdas hold their own copy of `env`, so whatever a test changes in it must be set before
// this call. The windows other than these two stay stubs.
WindowFactory realSetupAndCompanion(const AppWindowEnvironment& env) {
  WindowFactory factory = stubWindowFactory();
  factory.setup = [env](ShellServices& s) { return makeSetupWindow(s, env); };
  factory.companion = [env](ShellServices& s) { return makeCompanionWindow(s, env); };
  return factory;
}

TEST(AppDelegateWindows, TheSetupAndCompanionWindowsFollowTheSupervisors) {
  test::TempDir home;
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{};
  const AppWindowEnvironment env = environmentAt(home);
  WindowFactory factory = realSetupAndCompanion(env);

  // The delegate is declared after the services and the factory, and so is destroyed before them.
  AppDelegate delegate(services, factory, testing::quietDelegateOptions(home.path().string()));
  delegate.applicationDidFinishLaunching();
  delegate.showOnboardingWindow();
  delegate.showCompanionWindow();
  // The cast gives null if the factory made some other kind of window, which the two ASSERTs below
  // turn into a clear failure.
  auto* setup = dynamic_cast<OnboardingWindowController*>(delegate.setupWindow());
  auto* companion = dynamic_cast<CompanionWindowController*>(delegate.companionWindow());
  ASSERT_NE(setup, nullptr);
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ(setup->widget()->objectName(), "setupWindow");

  // The states are pushed with both windows already open, so what the rows show must have come
  // through the delegate. The primary server goes from starting to running, and its row has to end
  // on the later state.
  services.proxy_.pushState(ServerState::starting());
  services.servers_.pushPrimary({"m", "M", 8790, ServerState::starting()});
  services.servers_.pushPrimary({"m", "M", 8790, ServerState::running()});
  // Runs the event loop until the text matches, for ten seconds at most.
  QTRY_COMPARE_WITH_TIMEOUT(setup->proxyRow()->detailLabel()->text(), QString::fromUtf8("Starting on port 8800…"),
                            10000);
  EXPECT_EQ(setup->serverRow()->detailLabel()->text(), "llama-server — Port 8790");
  EXPECT_TRUE(setup->serverRow()->isComplete());
  // No bundle, so nothing is registered: neither window claims otherwise.
  EXPECT_EQ(companion->statusSecondary()->text(), "— MCP not configured");
  EXPECT_EQ(setup->mcpRow()->detailLabel()->text(), "Not configured");

  // No event loop runs between this push and the checks, so the failure must reach both windows
  // within the call. Setup gives the reason, while the Companion says only that the server is not
  // running.
  services.servers_.pushState(ServerState::failed("gone"));
  EXPECT_EQ(setup->serverRow()->errorLabel()->text(), "gone");
  EXPECT_EQ(companion->statusPrimary()->text(), "Server not running");
  for (auto* w : {setup->widget(), companion->widget()}) w->hide();
}

// A model that failed at launch, before Setup was ever opened: its Server row
// says why all the same.
TEST(AppDelegateWindows, SetupOpenedAfterAFailedStartShowsTheFailure) {
  test::TempDir home;
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{{"m", false, true}};
  const AppWindowEnvironment env = environmentAt(home);
  WindowFactory factory = realSetupAndCompanion(env);
  AppDelegate delegate(services, factory, testing::quietDelegateOptions(home.path().string()));
  delegate.applicationDidFinishLaunching();
  // Two lines on purpose: the row is expected to show only the first and leave out the exit code.
  const std::string failure = "The model file is corrupted or incomplete.\nllama-server exited with code 1";
  // Pushed before the window exists, so no change notice can reach it. Setup has to take up the
  // current state when it is opened.
  services.servers_.pushState(ServerState::failed(failure));
  delegate.showOnboardingWindow();
  auto* setup = dynamic_cast<OnboardingWindowController*>(delegate.setupWindow());
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->serverRow()->errorLabel()->text().toStdString(), "The model file is corrupted or incomplete.");
  EXPECT_FALSE(setup->serverRow()->isComplete());
  setup->widget()->hide();
}

// Setup and the Companion tell the registration with Claude Code alike, as
// it stands when each is shown: none, a registered program that is gone, or
// ours.
TEST(AppDelegateWindows, SetupAndCompanionAgreeOnTheMcpRegistration) {
  test::TempDir home;
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{};
  AppWindowEnvironment env = environmentAt(home);
  // Set before the factory is made, because the factory copies the environment. The bundle lies in
  // the temporary home, so the program path derived from it does too.
  env.bundle = Bundle(home.path() / "Fennowl.app");
  WindowFactory factory = realSetupAndCompanion(env);
  AppDelegate delegate(services, factory, testing::quietDelegateOptions(home.path().string()));
  delegate.applicationDidFinishLaunching();
  services.servers_.pushPrimary({"m", "M", 8790, ServerState::running()});

  const auto config = home.path() / ".claude.json";
  // The same path goes into the "ours" registration and is created as a file below. The row needs
  // both to say "Configured"; a registered path with no file behind it is the "program gone" case.
  const std::string ours = MCPInstaller::mcpBinaryPath(*env.bundle);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // ~/.claude.json, none when absent
    std::string setup;
    std::string companion;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "Not configured", "— MCP not configured"},
      {"other servers only", R"({"mcpServers":{"other":{"command":"/bin/true"}}})", "Not configured",
       "— MCP not configured"},
      {"program gone", R"({"mcpServers":{"fennowl":{"command":"/nonexistent/old/fennowl-mcp"}}})",
       "Registered program not found: /nonexistent/old/fennowl-mcp", "— MCP: registered program not found"},
      {"ours", R"({"mcpServers":{"fennowl":{"command":")" + ours + R"("}}})", "Configured", "— MCP Connected"},
  };
  std::filesystem::create_directories(std::filesystem::path(ours).parent_path());
  test::write_file(ours, "#!/bin/sh\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so no registration is left over from the one before.
    // Removing a file that is not there is no error.
    std::filesystem::remove(config);
    if (c.file) test::write_file(config, *c.file);
    // The delegate lives through all the cases, and the file changes between them while the
    // windows are hidden. Each showing must therefore read the registration again, or the texts of
    // the previous case would remain.
    delegate.showOnboardingWindow();
    delegate.showCompanionWindow();
    auto* setup = dynamic_cast<OnboardingWindowController*>(delegate.setupWindow());
    auto* companion = dynamic_cast<CompanionWindowController*>(delegate.companionWindow());
    ASSERT_NE(setup, nullptr);
    ASSERT_NE(companion, nullptr);
    EXPECT_EQ(setup->mcpRow()->detailLabel()->text().toStdString(), c.setup);
    EXPECT_EQ(companion->statusSecondary()->text().toStdString(), c.companion);
    for (auto* w : {setup->widget(), companion->widget()}) w->hide();
  }
}

}  // namespace
}  // namespace fennowl::app
