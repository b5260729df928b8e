#include "services/settings_defaults.h"

#include <sys/stat.h>

#include <QFileDialog>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fennowl::app {
namespace {

TEST(SettingsDefaults, ValuesKeepTheirTypesAcrossARestart) {
  test::TempDir home;
  const std::string path = SettingsDefaults::defaultPath(home.path().string());
  EXPECT_EQ(path, home.path().string() + "/Library/Preferences/Fennowl.ini");
  {
    SettingsDefaults d(path);
    EXPECT_FALSE(d.string("Fennowl.selectedModelId"));
    EXPECT_FALSE(d.boolean("FennowlAllLocalOverride"));
    EXPECT_TRUE(d.stringList("recent").empty());
    EXPECT_TRUE(d.setString("Fennowl.selectedModelId", "qwen3-8b"));
    EXPECT_TRUE(d.setString("with, comma", "a, b; c = d \"q\""));
    EXPECT_TRUE(d.setBoolean("FennowlAllLocalOverride", true));
    EXPECT_TRUE(d.setBoolean("off", false));
    EXPECT_TRUE(d.setStringList("one", {"only"}));
    EXPECT_TRUE(d.setStringList("recent", {"a", "b, c", ""}));
    EXPECT_TRUE(d.setString("gone", "x"));
    EXPECT_TRUE(d.remove("gone"));
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  SettingsDefaults d(path);
  EXPECT_EQ(d.string("Fennowl.selectedModelId"), "qwen3-8b");
  EXPECT_EQ(d.string("with, comma"), "a, b; c = d \"q\"");
  EXPECT_EQ(d.boolean("FennowlAllLocalOverride"), true);
  EXPECT_EQ(d.boolean("off"), false);
  EXPECT_EQ(d.stringList("one"), std::vector<std::string>{"only"});
  EXPECT_EQ(d.stringList("recent"), (std::vector<std::string>{"a", "b, c", ""}));
  EXPECT_FALSE(d.string("gone"));
  EXPECT_FALSE(d.boolean("Fennowl.selectedModelId"));  // a text is no Boolean
  // The key is stored literally, at the top level of the file.
  EXPECT_NE(test::read_file(path).find("Fennowl.selectedModelId=qwen3-8b"), std::string::npos);
}

// The file names the user's folders and models: it is the user's alone,
// new or left open by an earlier version.
TEST(SettingsDefaults, TheFileIsOwnerOnly) {
  test::TempDir home;
  const std::string path = SettingsDefaults::defaultPath(home.path().string());
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  {
    SettingsDefaults d(path);
    EXPECT_TRUE(d.setString("k", "v"));
  }
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(std::filesystem::path(path).parent_path()), 0700u);
  ::chmod(path.c_str(), 0644);
  SettingsDefaults d(path);
  EXPECT_TRUE(d.setBoolean("b", true));
  EXPECT_EQ(mode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  EXPECT_TRUE(d.remove("b"));
  EXPECT_EQ(mode(path), 0600u);
}

TEST(SettingsDefaults, UnwritableFileReportsFalse) {
  // The folder of the file is a regular file: nothing can be stored there.
  test::TempDir home;
  test::write_file(home / "blocker", "");
  SettingsDefaults d((home / "blocker/Fennowl.ini").string());
  EXPECT_FALSE(d.setString("k", "v"));
  EXPECT_FALSE(d.setBoolean("b", true));
}

// A file dialog keeps its history where the app's settings are, owner-only,
// and leaves the toolkit's usual ~/.config/QtProject.conf as it was.
TEST(SettingsDefaults, FileDialogHistoryStaysBesideTheAppsSettingsOwnerOnly) {
  test::TempDir home;
  const std::string path = SettingsDefaults::defaultPath(home.path().string());
  const std::filesystem::path usual =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() + "/QtProject.conf";
  const bool usualWasThere = std::filesystem::exists(usual);
  const std::string usualBefore = usualWasThere ? test::read_file(usual) : std::string();
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  SettingsDefaults::keepToolkitSettingsBeside(path);
  {
    QFileDialog dialog(nullptr, QStringLiteral("Pick"), QString::fromStdString(home.path().string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.show();
    dialog.setDirectory(QString::fromStdString(home.path().string()));
  }  // the dialog saves its settings as it goes
  const std::filesystem::path kept = home / "Library/Preferences/QtProject.conf";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_NE(test::read_file(kept).find("FileDialog"), std::string::npos) << test::read_file(kept);
  EXPECT_EQ(mode(kept), 0600u);
  EXPECT_EQ(mode(home / "Library/Preferences"), 0700u);
  EXPECT_EQ(std::filesystem::exists(usual), usualWasThere);
  if (usualWasThere) {
    EXPECT_EQ(test::read_file(usual), usualBefore);
  }
}

}  // namespace
}  // namespace fennowl::app
