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

TEST(AppDelegateWindows, TheSetupAndCompanionWindowsFollowTheSupervisors) {
  test::TempDir home;
  testing::FakeShellServices services;
  services.models = std::vector<ManifestModelOnDisk>{};
  AppWindowEnvironment env;
  env.home = home.path().string();
  env.defaults = std::make_shared<InMemoryDefaults>();
  WindowFactory factory = stubWindowFactory();
  factory.setup = [env](ShellServices& s) { return makeSetupWindow(s, env); };
  factory.companion = [env](ShellServices& s) { return makeCompanionWindow(s, env); };

  AppDelegateOptions o;
  o.environment = std::map<std::string, std::string>{};
  o.home = home.path().string();
  o.watchSignals = false;
  o.terminate = [](int) {};
  o.exitNow = [](int) {};
  o.openUrl = [](const QUrl&) { return true; };
  o.console = [](const std::string&) {};
  AppDelegate delegate(services, factory, std::move(o));
  delegate.applicationDidFinishLaunching();
  delegate.showOnboardingWindow();
  delegate.showCompanionWindow();
  auto* setup = dynamic_cast<OnboardingWindowController*>(delegate.setupWindow());
  auto* companion = dynamic_cast<CompanionWindowController*>(delegate.companionWindow());
  ASSERT_NE(setup, nullptr);
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ(setup->widget()->objectName(), "setupWindow");

  services.proxy_.pushState(ServerState::starting());
  services.servers_.pushPrimary({"m", "M", 8790, ServerState::starting()});
  services.servers_.pushPrimary({"m", "M", 8790, ServerState::running()});
  QTRY_COMPARE_WITH_TIMEOUT(setup->proxyRow()->detailLabel()->text(), QString::fromUtf8("Starting on port 8800…"),
                            10000);
  EXPECT_EQ(setup->serverRow()->detailLabel()->text(), "llama-server -- Port 8790");
  EXPECT_TRUE(setup->serverRow()->isComplete());
  EXPECT_EQ(companion->statusSecondary()->text(), "-- MCP Connected");

  services.servers_.pushState(ServerState::failed("gone"));
  EXPECT_EQ(setup->serverRow()->errorLabel()->text(), "gone");
  EXPECT_EQ(companion->statusPrimary()->text(), "Server not running");
  for (auto* w : {setup->widget(), companion->widget()}) w->hide();
}

}  // namespace
}  // namespace fennowl::app
