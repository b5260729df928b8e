/*
 * Checks how chat messages become the JSON body sent to the model server, and how image files
 * become part of a message. Expected bodies are written out for each role, and the compact writer
 * is held against the JSON library's own output. The caching encoder is held against a body built
 * from scratch while one cache lives through appends, edits and shortened conversations. The image
 * tests use real files, links and a pipe, because the decision to read depends on what is opened
 * and not on the name alone.
 */
#include "chat/messages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/paths.h"

#include "test_support.h"

namespace fennowl::app {
namespace {

using nlohmann::json;

TEST(ChatMessages, EncodesEachRoleAsTheServerExpects) {
  const ChatImage png{"iVBORw0KGgo=", "image/png"};
  const ChatImage jpg{"/9j/4AAQ", "image/jpeg"};
  struct Case {
    const char* name;
    ChatMessage message;
    json expected;
  };
  // A missing tool id is sent as an empty string. Empty user text beside images gives no text
  // part, while empty assistant text with calls is sent as null. Empty lists of calls and empty
  // reasoning are left out. Arguments stay a string holding JSON and are not parsed into an
  // object.
  const std::vector<Case> cases = {
      {"system keeps empty text", ChatMessage::system(""), {{"role", "system"}, {"content", ""}}},
      {"tool without id", ChatMessage::tool("42", std::nullopt), {{"role", "tool"}, {"tool_call_id", ""}, {"content", "42"}}},
      {"tool with id", ChatMessage::tool("ok", "call_1"), {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "ok"}}},
      {"user text", ChatMessage::user("hi"), {{"role", "user"}, {"content", "hi"}}},
      {"user text and image",
       ChatMessage::user("look", {png}),
       {{"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "look"}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}}}}},
      {"user images only, in order",
       ChatMessage::user("", {png, jpg}),
       {{"role", "user"},
        {"content",
         {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,/9j/4AAQ"}}}}}}}},
      {"assistant empty text and two calls",
       ChatMessage::assistant("", std::vector<ToolCall>{{"a", "read_file", R"({"path":"x"})"}, {"", "bash", "{}"}}),
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         {{{"id", "a"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", R"({"path":"x"})"}}}},
          {{"id", ""}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}}}}}},
      {"assistant empty reasoning and empty calls",
       ChatMessage::assistant("done", std::vector<ToolCall>{}, std::string()),
       {{"role", "assistant"}, {"content", "done"}}},
      {"assistant reasoning", ChatMessage::assistant("a", std::nullopt, "because"),
       {{"role", "assistant"}, {"content", "a"}, {"reasoning_content", "because"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.requestDict(), c.expected) << c.name;

  // Fields of other roles are not sent.
  ChatMessage user = ChatMessage::user("q");
  // Set by hand, because the factory for user messages offers no way to give them reasoning or
  // calls here; the encoder has to choose by role and not by which fields are filled.
  user.reasoning = "r";
  user.toolCalls = std::vector<ToolCall>{{"i", "n", "{}"}};
  EXPECT_EQ(user.requestDict(), json({{"role", "user"}, {"content", "q"}}));
  ChatMessage assistant = ChatMessage::assistant("a");
  assistant.images = {png};
  EXPECT_EQ(assistant.requestDict(), json({{"role", "assistant"}, {"content", "a"}}));
}

TEST(ChatMessages, RequestBodyHasModelAndToolsOnlyWhenGiven) {
  const std::vector<ChatMessage> msgs = {ChatMessage::system("s"), ChatMessage::user("u")};
  const json tool = {{"type", "function"}, {"function", {{"name", "bash"}}}};
  struct Case {
    std::optional<std::string> model;
    std::optional<std::vector<json>> tools;
    bool hasModel, hasTools;
  };
  // An empty model name and an empty tool list count as not given, so neither key appears in the
  // second case.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, false, false},
                                         {std::string(), std::vector<json>{}, false, false},
                                         {"m", std::vector<json>{tool}, true, true}}) {
    json body = requestBody(msgs, c.model, c.tools);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
    EXPECT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "u"}}));
    EXPECT_EQ(body.contains("model"), c.hasModel);
    EXPECT_EQ(body.contains("tools"), c.hasTools);
    if (c.hasModel) {
      EXPECT_EQ(body["model"], "m");
    }
    if (c.hasTools) {
      EXPECT_EQ(body["tools"], json::array({tool}));
    }
    // The three fixed keys are stream, stream_options and messages; each bool adds 1 when true.
    // The exact size shows that no further key slipped in.
    EXPECT_EQ(body.size(), 3u + c.hasModel + c.hasTools);
  }
}

TEST(ChatMessages, CompactJsonReadsBackAsTheSameValue) {
  std::string controls;
  // All 32 control characters, including the zero byte, which is why the string is built with
  // push_back and not from a literal.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<json> values = {
      json(nullptr), json(true), json(-12), json(0.25), json("plain"), json(controls + "\"quoted\" back\\slash\x7f"),
      json("\u00e9\u4e2d\U0001F600"), json::array(), json::object(),
      requestBody({ChatMessage::system("s\n\t"), ChatMessage::user("u", {{"QUJD", "image/png"}}),
                   ChatMessage::assistant("", std::vector<ToolCall>{{"i", "n", R"({"a":"b\n"})"}}, "r"),
                   ChatMessage::tool("out", "i")},
                  std::string("m"), std::vector<json>{{{"type", "function"}}}),
  };
  for (const auto& v : values) {
    const auto text = compactJson(v);
    ASSERT_TRUE(text) << v.dump();
    // Byte for byte the same as dump(), not merely an equal value: the cached bodies below are
    // compared as text.
    EXPECT_EQ(*text, v.dump()) << v.dump();
  }
  // 0xff cannot occur in UTF-8, and 0xc3 needs a second byte after it. Either makes the writer
  // return nothing, in a value as well as in a key, where dump() would throw.
  EXPECT_EQ(compactJson(json{{"messages", {{{"content", "bad \xff byte"}}}}}), std::nullopt);
  EXPECT_EQ(compactJson(json{{"key \xc3", 1}}), std::nullopt);
}

// The body a client sends from cached encodings, next to the one encoded
// from scratch.
std::optional<std::string> cachedBody(MessageEncodingCache& cache, const std::vector<ChatMessage>& head,
                                      const std::vector<ChatMessage>& conversation,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::vector<json>>& tools, const json& extra) {
  // Brings the cache in line with both lists and returns the encoded messages; no value means that
  // some message could not be encoded, and then no body is built.
  auto pieces = cache.encode(head, conversation);
  if (!pieces) return std::nullopt;
  return encodedRequestBody(*pieces, model, tools, extra);
}

// The reference for cachedBody: head and conversation are joined, encoded afresh and written in
// one go, with no state kept between calls.
std::optional<std::string> plainBody(const std::vector<ChatMessage>& head, const std::vector<ChatMessage>& conversation,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::vector<json>>& tools, const json& extra) {
  std::vector<ChatMessage> all = head;
  all.insert(all.end(), conversation.begin(), conversation.end());
  json body = requestBody(all, model, tools);
  // Extra members replace keys of the same name, even messages. Anything but an object is ignored.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return compactJson(body);
}

TEST(ChatMessages, CachedEncodingsGiveTheSameBodyAcrossAppendsCompactionAndSwitches) {
  // One cache serves all the steps below, so an entry left stale by one step would show up in the
  // next.
  MessageEncodingCache cache;
  const std::vector<json> tools = {json{{"type", "function"}, {"function", {{"name", "read"}}}}};
  const std::vector<ChatMessage> head = {ChatMessage::system("You work in /tmp/a \"quoted\"\n")};
  std::vector<ChatMessage> conv = {ChatMessage::user("Read big.txt", {ChatImage{"aGk=", "image/png"}})};
  // Takes head and conv by reference and so compares whatever they hold at the time of the call.
  // The size check proves that entries beyond a shortened conversation are dropped.
  const auto same = [&](const std::optional<std::string>& model, const std::optional<std::vector<json>>& t,
                        const json& extra) {
    auto cached = cachedBody(cache, head, conv, model, t, extra);
    // Inside a lambda ASSERT leaves only the lambda; it keeps the dereference below from touching
    // an empty optional, while the steps after it still run.
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *plainBody(head, conv, model, t, extra));
    EXPECT_EQ(cache.size(), head.size() + conv.size());
  };
  same("m", tools, json::object());
  // Tool rounds append.
  for (int i = 0; i < 4; ++i) {
    // Odd rounds have empty text, so the content switches between null and a string.
    conv.push_back(ChatMessage::assistant(i % 2 ? "" : "Reading.",
                                          std::vector<ToolCall>{{"c" + std::to_string(i), "read", R"({"path":"x"})"}},
                                          "thinking\t" + std::to_string(i)));
    // The long result ends in a control byte and a backslash, both of which must be escaped.
    conv.push_back(ChatMessage::tool(std::string(3000, 'x') + "\x01\\" + std::to_string(i), "c" + std::to_string(i)));
    same("m", tools, json::object());
  }
  // No model, no tools, extra members sorted among the body's own keys.
  same(std::nullopt, std::nullopt, json{{"enable_thinking", false}, {"zz", {1, 2}}, {"a", "b"}});
  // Empty model, empty tools and an extra value that is no object must all behave as if they were
  // not given.
  same("", std::vector<json>{}, json::array());
  // Extra parameters may replace the messages themselves.
  same("m", tools, json{{"messages", json::array()}});
  // Compaction: the same length, other messages at the front.
  conv[0] = ChatMessage::user("Summary of the earlier conversation");
  // Replaces the assistant message that made the first call; the length of the conversation stays
  // 9, so a cache that looked only at the number of messages would send the old ones.
  conv[1] = ChatMessage::assistant("Understood.");
  same("m", tools, json::object());
  // A message of the same size with other text in the middle.
  std::string edited = conv[2].text;
  // conv[2] is the first tool result, 3003 bytes long, so index 1501 is one of the x characters.
  // Neither length nor either end changes, which means that the comparison has to cover the whole
  // text.
  edited[edited.size() / 2] = 'y';
  conv[2].text = edited;
  same("m", tools, json::object());
  // Compaction that shortens, then a switch to another session.
  conv.resize(3);
  same("m", tools, json::object());
  // Shorter than before and different from the first message on, so nothing of the old
  // conversation may be reused.
  conv = {ChatMessage::user("other session"), ChatMessage::assistant("hi")};
  same("m", tools, json::object());
  // With no conversation left, only the entry of the head remains in the cache.
  conv.clear();
  same("m", tools, json::object());
}

TEST(ChatMessages, CachedEncodingRefusesInvalidUtf8AndRecovers) {
  MessageEncodingCache cache;
  std::vector<ChatMessage> conv = {ChatMessage::user("ok"), ChatMessage::tool("bad \xff byte", "c")};
  // The first message is valid and the second is not: one bad message refuses the whole request.
  EXPECT_FALSE(cache.encode({}, conv).has_value());
  EXPECT_FALSE(plainBody({}, conv, "m", std::nullopt, json::object()).has_value());
  // Repairs the message under the same cache, which must not remember the failure or send a
  // half-filled entry.
  conv[1].text = "fine";
  auto body = cachedBody(cache, {}, conv, "m", std::nullopt, json::object());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, *plainBody({}, conv, "m", std::nullopt, json::object()));
}

TEST(ChatMessages, RolesRoundTripAndRefuseUnknownNames) {
  for (auto r : {ChatMessage::Role::user, ChatMessage::Role::assistant, ChatMessage::Role::system,
                 ChatMessage::Role::tool})
    EXPECT_EQ(roleFromString(roleName(r)), r);
  // Names are matched exactly, including case; an unknown role gives no value instead of a
  // default.
  EXPECT_EQ(roleFromString("User"), std::nullopt);
  EXPECT_EQ(roleFromString("developer"), std::nullopt);
}

TEST(ChatImages, AcceptsListedExtensionsAnyCaseAndEncodesWholeFiles) {
  test::TempDir dir;
  // The three bytes FF D8 FF encode to "/9j/", which the check further down expects.
  test::write_file(dir / "a.JPG", std::string("\xff\xd8\xff", 3));
  test::write_file(dir / "b.png", "hello world");
  test::write_file(dir / "c.gif", "GIF89a");
  test::write_file(dir / "noext", "x");
  test::write_file(dir / "d.webp", "");

  EXPECT_TRUE(ChatImage::isImageFile(dir / "a.JPG"));
  EXPECT_FALSE(ChatImage::isImageFile(dir / "c.gif"));
  EXPECT_FALSE(ChatImage::isImageFile(dir / "noext"));

  EXPECT_EQ(ChatImage::fromFile(dir / "a.JPG"), (ChatImage{"/9j/", "image/jpeg"}));
  // The type follows from the extension and not from the content: plain text in a .png is still
  // accepted.
  EXPECT_EQ(ChatImage::fromFile(dir / "b.png"), (ChatImage{"aGVsbG8gd29ybGQ=", "image/png"}));
  // An empty file is an image with empty data, unlike a missing one, which gives no value.
  EXPECT_EQ(ChatImage::fromFile(dir / "d.webp"), (ChatImage{"", "image/webp"}));
  EXPECT_EQ(ChatImage::fromFile(dir / "c.gif"), std::nullopt);
  EXPECT_EQ(ChatImage::fromFile(dir / "noext"), std::nullopt);
  EXPECT_EQ(ChatImage::fromFile(dir / "missing.png"), std::nullopt);
  // A folder may bear an image's name too; it is refused because it is not a regular file.
  std::filesystem::create_directory(dir / "folder.png");
  EXPECT_EQ(ChatImage::fromFile(dir / "folder.png"), std::nullopt);
}

// An image file is read under the rule of every file put into a request,
// judged on the file opened: a link named like an image that leads to a
// secret, or another name of a closed file, is no image; a FIFO is never
// waited on.
TEST(ChatImages, LinksToSecretsAndClosedFilesAreNoImages) {
  test::TempDir dir;
  const std::filesystem::path home = dir / "home";
  // Moves the home folder into the temporary one, so that the rules for .aws and .ssh apply to
  // these files and the user's own are not touched. It has to happen before the first read.
  paths::set_home_override_for_testing(home.string());
  test::write_file(home / ".aws/credentials", "LEAKED");
  test::write_file(home / ".ssh/id_rsa", "LEAKED");
  test::write_file(dir / "proj/real.png", "png");
  std::filesystem::create_symlink(home / ".aws/credentials", dir / "proj/shot.png");
  // A hard link has no path leading back to .ssh, so following the name cannot reveal it; the
  // opened file itself has to be recognised.
  std::filesystem::create_hard_link(home / ".ssh/id_rsa", dir / "proj/key.png");
  // Refused for its .env name, although it lies in an ordinary folder and ends in .png.
  test::write_file(dir / "proj/.env.png", "K=V");
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here; a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "proj/pipe.png").c_str(), 0600), 0);
  // The ordinary file in the same folder must be accepted, or the refusals below would prove
  // nothing.
  EXPECT_EQ(ChatImage::fromFile(dir / "proj/real.png"), (ChatImage{"cG5n", "image/png"}));
  for (const char* name : {"shot.png", "key.png", ".env.png", "pipe.png"})
    EXPECT_EQ(ChatImage::fromFile(dir / "proj" / name), std::nullopt) << name;
  // The override holds for the whole process, so it is taken back before other tests run.
  paths::clear_home_override_for_testing();
}

TEST(ChatImages, Base64MatchesTheStandardAlphabetAndPadding) {
  // One byte left over gives two padding signs, two give one. "f" is 0x66: its bits split into 25
  // and 32, that is Z and g, then "==". The bytes FB FF BF split into 62, 63, 62, 63 and so cover
  // both signs of the alphabet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << out;
}

}  // namespace
}  // namespace fennowl::app
