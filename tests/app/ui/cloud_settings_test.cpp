#include <algorithm>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "ui/cloud_settings_window.h"

namespace fennowl::app {
namespace {

// The settings in memory, with writes that can be made to fail.
class MemoryCloudStore final : public CloudSettingsStore {
 public:
  std::optional<std::string> cloudAPIKey() const override { return get("ANTHROPIC_API_KEY"); }
  std::optional<std::string> cloudChatAPIKey() const override {
    auto v = get("CLOUD_CHAT_API_KEY");
    return v && !v->empty() ? v : std::nullopt;
  }
  bool isAllLocalEnabled() const override { return get("FENNOWL_ALL_LOCAL") == "1"; }
  bool setCloudAPIKey(std::string_view key) override {
    return setEnvValue("ANTHROPIC_API_KEY", QString::fromUtf8(key.data(), qsizetype(key.size())).trimmed().toStdString());
  }
  bool setEnvValue(std::string_view key, std::string_view value) override {
    writes.emplace_back(key, value);
    if (failWrites) return false;
    if (value.empty()) values.erase(std::string(key));
    else values[std::string(key)] = std::string(value);
    return true;
  }
  bool setAllLocalEnabled(bool on) override { return setEnvValue("FENNOWL_ALL_LOCAL", on ? "1" : ""); }
  bool isChatToolsUnchecked() const override { return get("FENNOWL_CHAT_TOOLS_UNCHECKED") == "1"; }
  bool setChatToolsUnchecked(bool on) override { return setEnvValue("FENNOWL_CHAT_TOOLS_UNCHECKED", on ? "1" : ""); }

  std::optional<std::string> get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> writes;
  bool failWrites = false;
};

class CloudSettings : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCloudStore> store_ = std::make_shared<MemoryCloudStore>();
};

TEST_F(CloudSettings, EmptyStoreGivesEmptyFieldsAndSwitchOff) {
  CloudSettingsWindowController w(store_);
  EXPECT_EQ(w.windowTitle(), "Cloud & Routing");
  EXPECT_EQ(w.size(), QSize(420, 490));
  EXPECT_TRUE(w.keyField()->text().isEmpty());
  EXPECT_TRUE(w.cloudChatKeyField()->text().isEmpty());
  EXPECT_FALSE(w.allLocalCheckbox()->isChecked());
  EXPECT_FALSE(w.toolsUncheckedCheckbox()->isChecked());
  EXPECT_EQ(w.toolsUncheckedCheckbox()->text(), "Let chat tools run commands without checks");
  EXPECT_EQ(w.keyField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.keyField()->placeholderText(), "sk-ant-...");
  EXPECT_EQ(w.cloudChatKeyField()->placeholderText(), "sk-...");
  EXPECT_TRUE(store_->writes.empty());
}

TEST_F(CloudSettings, TheAllLocalSwitchSaysItGovernsTheProxyOnlyAndEveryTextShowsWhole) {
  CloudSettingsWindowController w(store_);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The chat routes by its dial whatever this switch says: the texts tell so.
  EXPECT_TRUE(w.allLocalCheckbox()->text().contains("proxy"));
  bool noted = false;
  auto everyTextWhole = [&] {
    for (QLabel* label : w.findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      noted = noted || (label->text().contains("proxy") && label->text().contains("chat window does not follow"));
      // Not cut: as tall as its wrapped text needs, and inside the window.
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
      }
      const QRect inWindow(label->mapTo(&w, QPoint(0, 0)), label->size());
      EXPECT_TRUE(w.rect().contains(inWindow)) << label->text().toStdString();
    }
  };
  everyTextWhole();
  EXPECT_TRUE(noted);
  w.saveClicked();
  QCoreApplication::sendPostedEvents();  // the layout takes the longer status line
  everyTextWhole();
  EXPECT_FALSE(w.findChild<QLabel*>("statusLabel")->text().contains("Chat routing")) << "the switch is not chat routing";
  // The status line keeps a clear distance from the note above it.
  int lowestNote = 0;
  for (QLabel* label : w.findChildren<QLabel*>()) {
    if (label == w.statusLabel() || label->text().isEmpty()) continue;
    lowestNote = std::max(lowestNote, label->mapTo(&w, QPoint(0, label->height())).y());
  }
  const int statusTop = w.statusLabel()->mapTo(&w, QPoint(0, 0)).y();
  EXPECT_GE(statusTop - lowestNote, 12) << "status line at " << statusTop << ", note ends at " << lowestNote;
}

TEST_F(CloudSettings, SaveWritesTrimmedKeysAndSwitchAndSaysSo) {
  store_->values = {{"ANTHROPIC_API_KEY", "old"}, {"CLOUD_CHAT_API_KEY", "oldchat"}};
  CloudSettingsWindowController w(store_);
  EXPECT_EQ(w.keyField()->text(), "old");
  w.keyField()->setText("  sk-ant-new\n");
  w.cloudChatKeyField()->setText("\tsk-chat \r\n");
  w.allLocalCheckbox()->setChecked(true);
  QTest::mouseClick(w.saveButton(), Qt::LeftButton);
  EXPECT_EQ(store_->get("ANTHROPIC_API_KEY"), "sk-ant-new");
  EXPECT_EQ(store_->get("CLOUD_CHAT_API_KEY"), "sk-chat");
  EXPECT_EQ(store_->get("FENNOWL_ALL_LOCAL"), "1");
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);

  // Cleared fields remove the keys.
  w.keyField()->clear();
  w.cloudChatKeyField()->setText("   ");
  w.saveClicked();
  EXPECT_FALSE(store_->get("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(store_->get("CLOUD_CHAT_API_KEY"));

  // A reload clears the status line.
  w.reloadFromStore();
  EXPECT_TRUE(w.statusLabel()->text().isEmpty());
}

TEST_F(CloudSettings, ToggleSavesOnlyTheSwitchAtOnce) {
  CloudSettingsWindowController w(store_);
  w.keyField()->setText("typed-not-saved");
  QTest::mouseClick(w.allLocalCheckbox(), Qt::LeftButton, {}, QPoint(4, w.allLocalCheckbox()->height() / 2));
  ASSERT_TRUE(w.allLocalCheckbox()->isChecked());
  EXPECT_EQ(store_->writes, (std::vector<std::pair<std::string, std::string>>{{"FENNOWL_ALL_LOCAL", "1"}}));
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kToggleSavedText);
  QTest::mouseClick(w.allLocalCheckbox(), Qt::LeftButton, {}, QPoint(4, w.allLocalCheckbox()->height() / 2));
  EXPECT_FALSE(store_->get("FENNOWL_ALL_LOCAL"));
  EXPECT_FALSE(store_->get("ANTHROPIC_API_KEY"));
}

TEST_F(CloudSettings, CloseSavesBothKeysButNotTheSwitchOrStatus) {
  store_->values = {{"ANTHROPIC_API_KEY", "a"}, {"CLOUD_CHAT_API_KEY", "b"}, {"FENNOWL_ALL_LOCAL", "1"}};
  CloudSettingsWindowController w(store_);
  w.show();
  w.keyField()->clear();
  w.cloudChatKeyField()->setText(" c ");
  w.allLocalCheckbox()->setChecked(false);  // not through a click: not saved
  w.close();
  EXPECT_FALSE(store_->get("ANTHROPIC_API_KEY"));
  EXPECT_EQ(store_->get("CLOUD_CHAT_API_KEY"), "c");
  EXPECT_EQ(store_->get("FENNOWL_ALL_LOCAL"), "1");
  EXPECT_TRUE(w.statusLabel()->text().isEmpty());
}

TEST_F(CloudSettings, FailedWritesAreNotReportedAsSaved) {
  CloudSettingsWindowController w(store_);
  store_->failWrites = true;
  w.keyField()->setText("k");
  w.cloudChatKeyField()->setText("c");
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kNotSavedText);
  w.allLocalCheckbox()->click();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kNotSavedText);
  // Every write was still tried, and what failed is tried again.
  EXPECT_EQ(store_->writes.size(), 3u);
  store_->failWrites = false;
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
  EXPECT_EQ(store_->get("ANTHROPIC_API_KEY"), "k");
  EXPECT_EQ(store_->get("CLOUD_CHAT_API_KEY"), "c");
  EXPECT_EQ(store_->get("FENNOWL_ALL_LOCAL"), "1");
}

// Save and closing write only what the user changed in the window: an
// untouched field does not write its value again.
TEST_F(CloudSettings, UntouchedControlsAreNotWritten) {
  store_->values = {{"ANTHROPIC_API_KEY", "a"}, {"CLOUD_CHAT_API_KEY", "b"}, {"FENNOWL_ALL_LOCAL", "1"}};
  CloudSettingsWindowController w(store_);
  w.show();
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
  w.close();
  EXPECT_TRUE(store_->writes.empty());
  // Typed and typed back is no change either.
  w.reloadFromStore();
  w.keyField()->setText("x");
  w.keyField()->setText("a");
  w.cloudChatKeyField()->setText("b2");
  w.saveClicked();
  EXPECT_EQ(store_->writes, (std::vector<std::pair<std::string, std::string>>{{"CLOUD_CHAT_API_KEY", "b2"}}));
  // Once saved, a value is not written again.
  w.close();
  EXPECT_EQ(store_->writes.size(), 1u);
}

TEST_F(CloudSettings, ReturnInAFieldSaves) {
  CloudSettingsWindowController w(store_);
  w.keyField()->setText("ret");
  QTest::keyClick(w.keyField(), Qt::Key_Return);
  EXPECT_EQ(store_->get("ANTHROPIC_API_KEY"), "ret");
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
}

}  // namespace
}  // namespace fennowl::app

// The same window on a real environment file.

namespace fennowl::app {
namespace {

class CloudSettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path envPath() const { return tmp_.path() / "Fennowl" / ".env"; }
  std::shared_ptr<EnvFileCloudStore> store() {
    return std::make_shared<EnvFileCloudStore>(AppSupportEnv(envPath()), defaults_);
  }
  std::string fileText() const { return fennowl::test::read_file(envPath()); }

  fennowl::test::TempDir tmp_;
  InMemoryDefaults defaults_;
};

TEST_F(CloudSettingsFile, NoFileThenDuplicatesCollapseToTheFieldsValue) {
  {
    CloudSettingsWindowController w(store());
    EXPECT_TRUE(w.keyField()->text().isEmpty());
    EXPECT_FALSE(w.allLocalCheckbox()->isChecked());
  }
  std::filesystem::create_directories(envPath().parent_path());
  fennowl::test::write_file(envPath(), "ANTHROPIC_API_KEY=first\nOTHER=x\nANTHROPIC_API_KEY=second\n");
  CloudSettingsWindowController w(store());
  EXPECT_EQ(w.keyField()->text(), "first");
  w.keyField()->setText(" third\n");
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
  const std::string text = fileText();
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("ANTHROPIC_API_KEY=third"), std::string::npos);
  EXPECT_NE(text.find("OTHER=x"), std::string::npos);
}

TEST_F(CloudSettingsFile, SaveKeepsTheUsersOtherLinesInPlace) {
  std::filesystem::create_directories(envPath().parent_path());
  const std::string before =
      "# Keys for the proxy -- do not commit\n"
      "ANTHROPIC_API_KEY=old\n"
      "\n"
      "# proxy tuning\n"
      "export FENNOWL_PROXY_TIMEOUT=90\n"
      "FENNOWL_ALL_LOCAL=1\n"
      "this line is no pair\n";
  fennowl::test::write_file(envPath(), before);
  CloudSettingsWindowController w(store());
  EXPECT_TRUE(w.allLocalCheckbox()->isChecked());
  w.keyField()->setText("sk-new");
  w.cloudChatKeyField()->setText("chat-key");
  w.allLocalCheckbox()->setChecked(false);
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
  EXPECT_EQ(fileText(),
            "# Keys for the proxy -- do not commit\n"
            "ANTHROPIC_API_KEY=sk-new\n"
            "\n"
            "# proxy tuning\n"
            "export FENNOWL_PROXY_TIMEOUT=90\n"
            "this line is no pair\n"
            "CLOUD_CHAT_API_KEY=chat-key\n");
}

// The file edited by hand while the window is open (or since it was last
// shown): saving another field keeps the hand-made values and lines, and
// the next showing reads them.
TEST_F(CloudSettingsFile, AHandEditMeanwhileIsKept) {
  std::filesystem::create_directories(envPath().parent_path());
  fennowl::test::write_file(envPath(), "# mine\nANTHROPIC_API_KEY=old\nCLOUD_CHAT_API_KEY=chat\nFENNOWL_ALL_LOCAL=1\n");
  CloudSettingsWindowController w(store());
  w.show();
  EXPECT_EQ(w.keyField()->text(), "old");
  EXPECT_TRUE(w.allLocalCheckbox()->isChecked());
  const std::string byHand = "# mine\nANTHROPIC_API_KEY=new-by-hand\nCLOUD_CHAT_API_KEY=chat\nEXTRA=1 # note\n";
  fennowl::test::write_file(envPath(), byHand);
  w.cloudChatKeyField()->setText("chat2");
  w.saveClicked();
  EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kSavedText);
  EXPECT_EQ(fileText(), "# mine\nANTHROPIC_API_KEY=new-by-hand\nCLOUD_CHAT_API_KEY=chat2\nEXTRA=1 # note\n");
  w.close();
  EXPECT_EQ(fileText(), "# mine\nANTHROPIC_API_KEY=new-by-hand\nCLOUD_CHAT_API_KEY=chat2\nEXTRA=1 # note\n");

  // Edited by hand while the window was closed: shown again, it shows the
  // file, and closing it writes nothing.
  fennowl::test::write_file(envPath(), byHand + "FENNOWL_ALL_LOCAL=1\n");
  w.reloadFromStore();
  w.show();
  EXPECT_EQ(w.keyField()->text(), "new-by-hand");
  EXPECT_EQ(w.cloudChatKeyField()->text(), "chat");
  EXPECT_TRUE(w.allLocalCheckbox()->isChecked());
  fennowl::test::write_file(envPath(), "ANTHROPIC_API_KEY=third\n");
  w.close();
  EXPECT_EQ(fileText(), "ANTHROPIC_API_KEY=third\n");
}

TEST_F(CloudSettingsFile, ToggleWritesTheSwitchAndItsDefaultBeforeAnySave) {
  CloudSettingsWindowController w(store());
  w.allLocalCheckbox()->click();
  EXPECT_NE(fileText().find("FENNOWL_ALL_LOCAL=1"), std::string::npos);
  EXPECT_EQ(defaults_.boolean(kAllLocalDefaultsKey), true);
  w.allLocalCheckbox()->click();
  EXPECT_EQ(fileText().find("FENNOWL_ALL_LOCAL"), std::string::npos);
  EXPECT_EQ(defaults_.boolean(kAllLocalDefaultsKey), false);
}

TEST_F(CloudSettingsFile, TheToolsSwitchIsWrittenAtOnceAndReadBack) {
  std::filesystem::create_directories(envPath().parent_path());
  fennowl::test::write_file(envPath(), "# mine\nANTHROPIC_API_KEY=k\n");
  {
    CloudSettingsWindowController w(store());
    EXPECT_FALSE(w.toolsUncheckedCheckbox()->isChecked());
    w.keyField()->setText("typed-not-saved");
    w.toolsUncheckedCheckbox()->click();
    EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kToolsToggleSavedText);
    EXPECT_EQ(fileText(), "# mine\nANTHROPIC_API_KEY=k\nFENNOWL_CHAT_TOOLS_UNCHECKED=1\n");
    EXPECT_TRUE(chatToolsUnchecked(AppSupportEnv(envPath()).load()));
  }
  CloudSettingsWindowController w(store());
  EXPECT_TRUE(w.toolsUncheckedCheckbox()->isChecked());
  w.toolsUncheckedCheckbox()->click();
  EXPECT_EQ(fileText(), "# mine\nANTHROPIC_API_KEY=k\n");
  EXPECT_FALSE(chatToolsUnchecked(AppSupportEnv(envPath()).load()));
  // The last pair decides, and only a truthy value turns it on.
  EXPECT_TRUE(chatToolsUnchecked({{"FENNOWL_CHAT_TOOLS_UNCHECKED", "no"}, {"FENNOWL_CHAT_TOOLS_UNCHECKED", "Yes"}}));
  EXPECT_FALSE(chatToolsUnchecked({{"FENNOWL_CHAT_TOOLS_UNCHECKED", "1"}, {"FENNOWL_CHAT_TOOLS_UNCHECKED", "0"}}));
}

TEST_F(CloudSettingsFile, UnwritableFolderShowsNotSaved) {
  // The folder cannot take the file: a plain file stands where it should be
  // (this holds for root too), or, for other users, a read-only folder.
  std::filesystem::create_directories(tmp_.path());
  fennowl::test::write_file(tmp_.path() / "Fennowl", "not a folder");
  {
    CloudSettingsWindowController w(store());
    w.keyField()->setText("k");
    w.saveClicked();
    EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kNotSavedText);
    w.allLocalCheckbox()->click();
    EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kNotSavedText);
  }
  if (::geteuid() != 0) {
    std::filesystem::remove(tmp_.path() / "Fennowl");
    std::filesystem::create_directories(tmp_.path() / "Fennowl");
    ::chmod((tmp_.path() / "Fennowl").c_str(), 0555);
    CloudSettingsWindowController w(store());
    w.keyField()->setText("k");
    w.saveClicked();
    EXPECT_EQ(w.statusLabel()->text(), CloudSettingsWindowController::kNotSavedText);
    ::chmod((tmp_.path() / "Fennowl").c_str(), 0755);
  }
}

}  // namespace
}  // namespace fennowl::app
