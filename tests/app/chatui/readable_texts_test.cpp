// Every text of the chat window reads at 4.5:1 or more against what it is
// drawn on, in the light and the dark appearance: the welcome view with its
// cards and the blank-chat link, the drawer, a tool turn's bubbles with their
// routing and statistics lines, the export notice and the status banner.
#include "chatui/elided_label.h"
#include "controller_fixture.h"
#include "ui/readable_texts.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

class ChatReadableTexts : public ControllerTest {};

TEST_F(ChatReadableTexts, EveryTextInBothAppearances) {
  testing::inEachAppearance([&](const char* appearance) {
    SCOPED_TRACE(appearance);
    startPrimary();
    local.push_sse({sse::reasoning("I should read the file first."), sse::content("Let me check the file."),
                    sse::tool_call(0, "call_1", "read", R"({"path":"notes.txt"})"), sse::finish("tool_calls"),
                    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":41}}", sse::done()});
    local.push_sse(textAnswer("The file has **two** lines: `alpha` and [beta](https://example.com).\n\n"
                              "```\nalpha\nbeta\n```",
                              900));
    make();
    controller->drawerDidRequestNewChat();
    view()->resize(1100, 800);
    view()->show();
    EXPECT_EQ(testing::unreadableTexts(view()), std::vector<std::string>{}) << "welcome";

    test::write_file(fs::path(active()->workingDirectory) / "notes.txt", "alpha\nbeta\n");
    type(QStringLiteral("How many lines does notes.txt have?"));
    ASSERT_TRUE(waitIdle());
    // Read back as after a restart: the answers' Markdown laid out (code,
    // a link).
    controller->rebuildMessageList();
    QTest::qWait(100);
    EXPECT_GE(testing::shownTexts(view()).size(), 10u);
    EXPECT_EQ(testing::unreadableTexts(view()), std::vector<std::string>{}) << "after a tool turn";

    controller->drawerDidExportSession(active()->id);
    ASSERT_TRUE(view()->folderLabel()->text().contains(QStringLiteral("Exported to")));
    EXPECT_EQ(testing::unreadableTexts(view()), std::vector<std::string>{}) << "export notice";

    servers.setInstances({});
    servers.setState(ServerState::notRunning());
    controller->serverStateDidChange(ServerState::notRunning());
    view()->setToolChecksOffNoticeShown(true);
    EXPECT_EQ(testing::unreadableTexts(view()), std::vector<std::string>{}) << "banner and notice";
    controller.reset();
  });
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
