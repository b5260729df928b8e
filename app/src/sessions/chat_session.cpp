/*
 * Holds chats in memory and appends their changes to one file per chat. A session draws a project
 * folder name and a placeholder title at first; its folder and its file are made later, when they
 * are needed. Appended entries form a chain through lastEntryId, and since messages can also be
 * written in the background, a direct append first waits for the queue and takes over its last id.
 * The store lists saved sessions without their messages, loads a conversation when its chat
 * becomes active, and tells its listener after each change it makes.
 */
#include "sessions/chat_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>

#include "base/folders.h"
#include "core/owner_only.h"
#include "base/paths.h"
#include "base/utf8_text.h"
#include "chat/console.h"
#include "tools/graphemes.h"

namespace fennowl::app {

namespace fs = std::filesystem;

namespace {


// `text` with each run of white space and line breaks as one space, trimmed.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space is only remembered here and written before the next visible character, so none
  // appears at either end: "  a \n b " becomes "a b".
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = utf8_text::white_space_len(text, i); n > 0) {
      space = true;
      i += n;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += text[i++];
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One line of Markdown without its block marks (heading, quote, list,
// task box) and inline marks (code, emphasis, link and image syntax).
std::string plainLine(std::string_view line) {
  // Block marks, any number of them ("> - # x").
  for (bool again = true; again;) {
    // Each pass removes one mark and asks for another. "- [x] done" loses "- ", then "[x]", then
    // the blank, and the loop ends at "done".
    again = false;
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    if (!line.empty() && line.front() == '#') {
      while (n < line.size() && line[n] == '#') ++n;
      // A heading has one to six marks followed by a blank or the line's end, so "#tag" and seven
      // marks stay as text.
      if (n > 6 || (n < line.size() && !isBlank(line[n]))) n = 0;
    } else if (!line.empty() && line.front() == '>') {
      n = 1;
    } else if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && isBlank(line[1])) {
      n = 2;
    } else {
      while (n < line.size() && n < 9 && isDigit(line[n])) ++n;
      // A list number needs a point or bracket and then a blank: "12. x" has n = 2 digits and
      // loses 2 + 2 = 4 characters, while "2024 was" stays whole.
      if (n > 0 && n + 1 < line.size() && (line[n] == '.' || line[n] == ')') && isBlank(line[n + 1])) {
        n += 2;
      } else {
        n = 0;
      }
    }
    if (n == 0 && line.size() >= 3 && line[0] == '[' && (line[1] == ' ' || line[1] == 'x' || line[1] == 'X') &&
        line[2] == ']')
      n = 3;
    if (n > 0) {
      line.remove_prefix(n);
      again = true;
    }
  }
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') continue;
    // "[text](target)" and "![alt](target)": the text only.
    if (c == '!' && i + 1 < line.size() && line[i + 1] == '[') continue;
    if (c == '[') {
      // In "[docs](u)" the "](" is found at 5 and the ")" at 8, so the text is the 4 characters
      // from 1 and the scan goes on after 8. The text runs through this function again, to lose
      // marks of its own. Without a complete target the bracket is kept as an ordinary character.
      const std::size_t close = line.find("](", i + 1);
      const std::size_t end = close == std::string_view::npos ? close : line.find(')', close + 2);
      if (end != std::string_view::npos) {
        out += plainLine(line.substr(i + 1, close - i - 1));
        i = end;
        continue;
      }
    }
    // Emphasis: "**", "__", "~~", and a "*" or "_" at the edge of a word
    // (the "_" inside snake_case stays).
    if ((c == '*' || c == '_' || c == '~') && i + 1 < line.size() && line[i + 1] == c) {
      // Skips the second mark of the pair as well; the loop's own step passes the first.
      ++i;
      continue;
    }
    if (c == '*' || c == '_') {
      // The neighbours decide: both stars of "*word*" touch an end of the line and go, while the
      // one in "2*3" has a digit on each side and stays.
      const bool before = i == 0 || isBlank(line[i - 1]);
      const bool after = i + 1 == line.size() || isBlank(line[i + 1]) || line[i + 1] == '.' || line[i + 1] == ',';
      if (before || after) continue;
    }
    out += c;
  }
  return out;
}

RoutingMode modeFromRaw(long long raw) {
  // The range is tested before the cast to int, since a large number such as 4294967296 would be
  // cut to 0 and pass for a valid mode. Unknown values fall back to allLocal.
  if (raw < 0 || raw > 3) return RoutingMode::allLocal;
  return routingModeFromRaw(static_cast<int>(raw)).value_or(RoutingMode::allLocal);
}

}  // namespace

// --- ChatSession ------------------------------------------------------------------

ChatSession::ChatSession(std::string id_, std::string name_, std::string workingDirectory_,
                         std::vector<ChatMessage> conversation_, TimePoint createdAt_, TimePoint lastActiveAt_,
                         std::optional<fs::path> fileURL_, std::optional<std::string> lastEntryId_, bool isCorrupted_,
                         bool isArchived_, bool isLoaded_, RoutingMode routingMode_)
    : id(std::move(id_)),
      name(std::move(name_)),
      workingDirectory(std::move(workingDirectory_)),
      conversation(std::move(conversation_)),
      createdAt(createdAt_),
      lastActiveAt(lastActiveAt_),
      fileURL(std::move(fileURL_)),
      lastEntryId(std::move(lastEntryId_)),
      isCorrupted(isCorrupted_),
      isArchived(isArchived_),
      isLoaded(isLoaded_),
      routingMode(routingMode_) {}

// Nothing is written to disk for the session yet, apart from the projects root: the folder is only
// a reserved name, and the session's file is made when something is first recorded.
ChatSession::ChatSession()
    : ChatSession(session_format::newUuid(), kNewChatName, newProjectDirectory(), {}, std::chrono::system_clock::now(),
                  std::chrono::system_clock::now(), std::nullopt, std::nullopt) {
  folderPending = true;
}

std::string ChatSession::projectsRoot() {
  const fs::path root = paths::app_support_dir(paths::home().value_or("")) / "projects";
  (void)folders::create(root, 0700);
  return root.string();
}

std::string ChatSession::newProjectDirectory() {
  thread_local std::random_device device;
  // Keeps the low 16 bits, which gives the four hex digits of a folder name.
  return newProjectDirectory([] { return static_cast<std::uint16_t>(device() & 0xFFFF); });
}

namespace {

// Project folder names handed out and perhaps not made yet: two chats
// sharing a folder would overwrite each other's files.
struct HandedOut {
  // Guards the set against chats made on several threads. Names are added and never taken out, so
  // a name stays reserved until the program ends.
  std::mutex mu;
  std::set<std::string> paths;
};

HandedOut& handedOutNames() {
  static HandedOut names;
  return names;
}

}  // namespace

// Reserves a saved chat's folder name again if the folder was never made, so a new chat cannot
// draw it. It returns true when the session still has to make the folder.
bool ChatSession::claimUnmadeProjectDirectory(const std::string& path) {
  const std::string root = projectsRoot();
  // Accepts only a direct child of the root: "<root>/0a1f" passes, "<root>/0a1f/sub" and the bare
  // "<root>/" do not. A folder elsewhere is the user's own and must not be made by the session.
  if (path.size() <= root.size() + 1 || !path.starts_with(root + "/") ||
      path.find('/', root.size() + 1) != std::string::npos)
    return false;
  struct stat st {};
  // lstat does not follow links, so even a link that points nowhere counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return false;
  HandedOut& names = handedOutNames();
  std::lock_guard lock(names.mu);
  names.paths.insert(path);
  return true;
}

std::string ChatSession::newProjectDirectory(const std::function<std::uint16_t()>& draw) {
  const std::string root = projectsRoot();
  HandedOut& names = handedOutNames();
  // Held over the whole search, so that testing a name and reserving it are one step and two
  // threads cannot get the same one. `draw` runs under this lock and must not ask for a folder
  // itself, as the mutex is not recursive.
  std::lock_guard lock(names.mu);
  std::set<std::string>& handedOut = names.paths;
  std::string path;
  // Draw until a name is free. After many misses, walk the names in order.
  constexpr unsigned kDraws = 256;
  for (unsigned attempt = 0; attempt < kDraws + 0x10000; ++attempt) {
    // The first 256 tries are random. Try 256 then gives "0000", try 257 "0001" and so on to
    // "ffff", so a free name is found even when nearly all are taken.
    const unsigned n = attempt < kDraws ? draw() : attempt - kDraws;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", n & 0xFFFF);
    path = root + "/" + hex;
    struct stat st {};
    if (handedOut.contains(path)) continue;
    if (::lstat(path.c_str(), &st) == 0) continue;
    handedOut.insert(path);  // absent, or not to be checked: used all the same
    return path;
  }
  return path;
}

void ChatSession::ensureWorkingDirectory() {
  if (!folderPending) return;
  // Cleared before the attempt, so the folder is tried once; a failure is logged and later calls
  // do nothing.
  folderPending = false;
  if (auto made = ensureOwnerOnlyFolder(workingDirectory); !made)
    consoleLine("[CV] failed to create project folder: " + made.error().message());
}

std::string ChatSession::titleOf(std::string_view text, std::size_t limit) {
  // A title needs a few dozen characters: a few kilobytes of the text are
  // plenty, whatever its size.
  constexpr std::size_t kRead = 4096;
  if (text.size() > kRead) {
    // Steps back over UTF-8 continuation bytes, so the cut falls between characters: if a two-byte
    // character begins at 4095, the cut moves from 4096 to 4095 and leaves it out whole.
    std::size_t cut = kRead;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string plain;
  std::size_t start = 0;
  // Lines are added until the text is longer than the limit. Counting to limit + 1 is enough to
  // tell that.
  while (start <= text.size() && graphemes::count(plain, limit + 1) <= limit) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view lead = line;
    while (!lead.empty() && isBlank(lead.front())) lead.remove_prefix(1);
    // A code fence's line ("```cpp") is no part of the text.
    if (lead.rfind("```", 0) == 0 || lead.rfind("~~~", 0) == 0) continue;
    plain += plainLine(line);
    plain += ' ';
  }
  // White space is joined before the cut, so it does not use up the limit. The trim comes last
  // because the cut can fall right after a space: "a b" cut to 2 leaves "a ".
  return std::string(utf8_text::trim(graphemes::prefix(oneLine(plain), limit)));
}

std::string ChatSession::displayName() const {
  if (isCorrupted) return "\u26A0\uFE0F Corrupted session";
  const std::string t = oneLine(name);
  // A shortened name is 37 characters and three points, 40 in all, so it is no longer than the
  // longest name shown whole. Characters are counted, not bytes.
  if (graphemes::count(t, 40) > 40) return std::string(graphemes::prefix(t, 37)) + "...";
  return t;
}

std::string ChatSession::folderName() const { return fs::path(workingDirectory).filename().string(); }

void ChatSession::autoNameFromFirstMessage() {
  // Only the placeholder is replaced, so a name given by the user or set earlier stays. The new
  // name is kept in memory here and not recorded.
  if (name != kNewChatName) return;
  const auto it = std::find_if(conversation.begin(), conversation.end(),
                               [](const ChatMessage& m) { return m.role == ChatMessage::Role::user; });
  if (it == conversation.end()) return;
  name = titleOf(it->text);
}

bool ChatSession::ensurePersisted() {
  std::error_code ec;
  // A file that has gone missing is replaced by a new one, and fileURL then points there. If none
  // can be made, fileURL is left empty, which callers take as "do not write".
  if (fileURL && fs::exists(*fileURL, ec)) return true;
  fileURL = ChatSessionPersistence::createSessionFile(id, workingDirectory);
  return fileURL.has_value();
}

std::optional<std::string> ChatSession::record(
    const std::function<std::optional<std::string>(const fs::path&)>& append) {
  // Settling comes before the append because the callbacks read lastEntryId when they are called;
  // without it the new entry would name an outdated parent. A failed append leaves lastEntryId as
  // it was, so the next entry still follows the last one written.
  settle();
  ensurePersisted();
  if (!fileURL) return std::nullopt;
  auto newId = append(*fileURL);
  if (newId) lastEntryId = newId;
  return newId;
}

std::optional<std::string> ChatSession::persistMessage(const ChatMessage& message,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& stopReason,
                                                       long long promptTokens, long long completionTokens) {
  return record([&](const fs::path& f) {
    return ChatSessionPersistence::appendMessage(f, lastEntryId, message, model, stopReason, promptTokens,
                                                 completionTokens);
  });
}

// Queues the message without waiting for the disk. lastEntryId is out of date from here until
// settle() runs, so code that needs it must settle first.
void ChatSession::persistMessageLater(ChatMessage message, std::optional<std::string> model,
                                      std::optional<std::string> stopReason, long long promptTokens,
                                      long long completionTokens) {
  ensurePersisted();
  if (!fileURL) return;
  if (!queued_) {
    // Nothing of this session is queued: the writer starts from here.
    std::lock_guard lock(chain_->mu);
    chain_->last = lastEntryId;
  }
  queued_ = true;
  // The task takes copies and the shared chain, not the session, so it does not depend on the
  // session still being there. Its parent is read when it runs, since the id of the entry before
  // it may not exist yet when it is queued. This relies on the writes running one at a time in the
  // order given.
  ChatSessionPersistence::writeLater([chain = chain_, file = *fileURL, message = std::move(message),
                                      model = std::move(model), stopReason = std::move(stopReason), promptTokens,
                                      completionTokens] {
    std::optional<std::string> parent;
    {
      std::lock_guard lock(chain->mu);
      parent = chain->last;
    }
    auto id = ChatSessionPersistence::appendMessage(file, parent, message, model, stopReason, promptTokens,
                                                    completionTokens);
    // After a failed write the chain still names the last entry that was written, and the next
    // message attaches to that one.
    if (!id) return;
    std::lock_guard lock(chain->mu);
    chain->last = std::move(id);
  });
}

void ChatSession::settle() {
  if (!queued_) return;
  // Blocks until the writer is done, and the call names no session, so writes of other chats are
  // waited for too. With nothing queued the function returns before this.
  ChatSessionPersistence::waitForWrites();
  queued_ = false;
  std::lock_guard lock(chain_->mu);
  lastEntryId = chain_->last;
}

void ChatSession::persistNameChange() {
  record([&](const fs::path& f) { return ChatSessionPersistence::appendSessionInfo(f, lastEntryId, name); });
}

void ChatSession::persistCompaction(std::string_view summary, std::string_view firstKeptEntryId, long long tokensBefore) {
  record([&](const fs::path& f) {
    return ChatSessionPersistence::appendCompaction(f, lastEntryId, summary, firstKeptEntryId, tokensBefore);
  });
}

void ChatSession::persistRoutingMode(RoutingMode mode) {
  const auto written = record([&](const fs::path& f) {
    return ChatSessionPersistence::appendCustom(f, lastEntryId, "fennowl",
                                                nlohmann::json{{"routingMode", static_cast<int>(mode)}});
  });
  // Memory follows the file: if the entry could not be written, the old mode stays in force and
  // matches what a restart would load.
  if (written) routingMode = mode;
}

void ChatSession::persistArchived(bool archived) {
  const auto written = record([&](const fs::path& f) {
    return ChatSessionPersistence::appendCustom(f, lastEntryId, "fennowl", nlohmann::json{{"archived", archived}});
  });
  // Changed only after a successful write, so the flag and the file agree.
  if (written) isArchived = archived;
}

void ChatSession::persistWorkingDirectory(std::string path) {
  std::error_code ec;
  // Without a file nothing is recorded and none is made for this: ensurePersisted later hands the
  // then current folder to the new file.
  if (fileURL && fs::exists(*fileURL, ec)) {
    record([&](const fs::path& f) {
      return ChatSessionPersistence::appendCustom(f, lastEntryId, "fennowl", nlohmann::json{{"cwd", path}});
    });
  }
  workingDirectory = std::move(path);
  // The folder is now one that was chosen, so ensureWorkingDirectory must no longer make it.
  folderPending = false;
}

void ChatSession::loadConversationIfNeeded() {
  if (isLoaded || !fileURL) return;
  // Messages still queued must be in the file before it is read, or they would be missing from the
  // loaded conversation.
  settle();
  if (auto loaded = ChatSessionPersistence::loadConversation(*fileURL)) {
    conversation = std::move(loaded->messages);
    lastEntryId = std::move(loaded->lastEntryId);
    isCorrupted = loaded->isCorrupted;
    if (name == kNewChatName) autoNameFromFirstMessage();
  } else {
    isCorrupted = true;
  }
  // Set after a failure as well, so an unreadable file is marked corrupted once and not read again
  // at each activation.
  isLoaded = true;
}

// --- ChatSessionStore ---------------------------------------------------------------

std::shared_ptr<ChatSession> ChatSessionStore::freshSession(std::optional<std::string> workingDirectory) {
  const auto now = std::chrono::system_clock::now();
  // Only a folder name drawn here is still to be made; one given by the caller is left as it is.
  const bool pending = !workingDirectory;
  std::string folder = workingDirectory ? std::move(*workingDirectory) : ChatSession::newProjectDirectory();
  auto s = std::make_shared<ChatSession>(session_format::newUuid(), ChatSession::kNewChatName, std::move(folder),
                                         std::vector<ChatMessage>{}, now, now, std::nullopt, std::nullopt, false, false,
                                         true, RoutingMode::allLocal);
  s->folderPending = pending;
  return s;
}

// Saved sessions are built from their listing alone, with isLoaded false, so starting up reads a
// single conversation, that of the active chat. With nothing saved, one fresh session is made, so
// an active one exists either way.
ChatSessionStore::ChatSessionStore() {
  const auto listed = ChatSessionPersistence::listSessions();
  if (listed.empty()) {
    activeSession = freshSession(std::nullopt);
    sessions.push_back(activeSession);
    return;
  }
  sessions.reserve(listed.size());
  for (const auto& m : listed) {
    // A recorded name comes first, then a title from the first user message, then the placeholder.
    std::string sessionName = ChatSession::kNewChatName;
    if (m.displayName) {
      sessionName = *m.displayName;
    } else if (m.firstUserMessage && !m.firstUserMessage->empty()) {
      sessionName = ChatSession::titleOf(*m.firstUserMessage);
    }
    sessions.push_back(std::make_shared<ChatSession>(
        m.sessionId, std::move(sessionName), m.cwd, std::vector<ChatMessage>{}, m.createdAt, m.lastActiveAt, m.fileURL,
        std::nullopt, m.isCorrupted, m.isArchived, false,
        modeFromRaw(m.routingModeRaw)));
    // A new chat's folder nothing was written into yet is still to be made.
    sessions.back()->folderPending = ChatSession::claimUnmadeProjectDirectory(m.cwd);
  }
  const auto it = std::find_if(sessions.begin(), sessions.end(), [](const auto& s) { return !s->isArchived; });
  // When all sessions are archived the first one is opened all the same.
  activeSession = it != sessions.end() ? *it : sessions.front();
  activeSession->loadConversationIfNeeded();
}

// Waits for queued messages, which could be lost if the program ended before they were written.
ChatSessionStore::~ChatSessionStore() { ChatSessionPersistence::waitForWrites(); }

void ChatSessionStore::changed() {
  if (onChange) onChange();
}

std::shared_ptr<ChatSession> ChatSessionStore::newSession(std::optional<std::string> workingDirectory) {
  auto s = freshSession(std::move(workingDirectory));
  sessions.insert(sessions.begin(), s);
  activeSession = s;
  changed();
  return s;
}

void ChatSessionStore::activate(const std::shared_ptr<ChatSession>& session) {
  if (!session) return;
  // Looked up by id, not by pointer. An empty pointer or a session that is not in the list is
  // ignored, without telling the listener.
  const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s->id == session->id; });
  if (it == sessions.end()) return;
  activeSession = session;
  session->lastActiveAt = std::chrono::system_clock::now();
  session->loadConversationIfNeeded();
  changed();
}

void ChatSessionStore::rename(const std::shared_ptr<ChatSession>& session, std::string_view newName) {
  // The name is set first because persistNameChange writes the session's current name.
  session->name = std::string(newName);
  session->persistNameChange();
  changed();
}

void ChatSessionStore::toggleArchive(const std::shared_ptr<ChatSession>& session) {
  // Read before persistArchived, which changes the flag; the test below needs the value from
  // before.
  const bool wasArchived = session->isArchived;
  session->persistArchived(!wasArchived);
  if (!wasArchived && activeSession && activeSession->id == session->id) {
    // An archived chat must not stay the active one: the first other unarchived session takes its
    // place, or a fresh one at the front when there is none.
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const auto& s) { return s->id != session->id && !s->isArchived; });
    if (it != sessions.end()) {
      activeSession = *it;
      activeSession->loadConversationIfNeeded();
    } else {
      activeSession = freshSession(std::nullopt);
      sessions.insert(sessions.begin(), activeSession);
    }
  }
  changed();
}

std::vector<std::shared_ptr<ChatSession>> ChatSessionStore::filtered(std::string_view search) const {
  std::vector<std::shared_ptr<ChatSession>> out;
  const std::string needle = utf8_text::to_lower(search);
  for (const auto& s : sessions) {
    if (s->isArchived && !showArchived) continue;
    // An empty search keeps each session that passed the archive test. Otherwise both sides are
    // compared in lower case, so "ABC" finds "abc".
    if (needle.empty()) {
      out.push_back(s);
      continue;
    }
    auto has = [&](std::string_view text) { return utf8_text::to_lower(text).find(needle) != std::string::npos; };
    bool match = has(s->name) || has(s->folderName()) || has(s->workingDirectory);
    // Message text is searched only in conversations already in memory; a session not opened yet
    // is found by its name or folder alone, so typing a search reads no files.
    if (!match && s->isLoaded) {
      match = std::any_of(s->conversation.begin(), s->conversation.end(),
                          [&](const ChatMessage& m) { return has(m.text); });
    }
    if (match) out.push_back(s);
  }
  return out;
}

}  // namespace fennowl::app
