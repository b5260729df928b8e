/*
 * Stores each chat session as a file of JSON lines and turns such files back into drawer summaries
 * or whole conversations. A new session gets its header through a temporary file and a rename; the
 * append functions build a record with an id and time stamp, encode it and add it to the end of
 * the file. Callers can queue that work on a single writer thread, and the listing and loading
 * functions wait for the queue to drain before they open anything. Both readers walk the lines
 * after a valid header and skip bad ones, but they judge corruption differently.
 */
#include "sessions/session_persistence.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/file_io.h"
#include "base/folders.h"
#include "chat/console.h"
#include "base/paths.h"
#include "base/utf8_text.h"

namespace fennowl::app {

namespace fs = std::filesystem;
using nlohmann::json;
using session_format::Entry;
using session_format::KindOrder;

// --- files -------------------------------------------------------------------------

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Chats hold code, private text and keys pasted by mistake: their files are
// their owner's alone (0600 in a 0700 folder).
constexpr mode_t kSessionFileMode = 0600;

// Writes `bytes` as the whole file at `path`: a temporary file in the same
// folder renamed over it.
bool writeAtomically(const fs::path& path, std::string_view bytes, std::string& error) {
  // The temporary file shares the folder so that the rename stays within one file system. Its
  // leading dot makes listSessions pass over one that was left behind.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + session_format::randomHex8());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSessionFileMode);
  if (fd < 0) {
    error = errnoText(errno);
    return false;
  }
  // A write may take just part of the bytes: if 100 of 300 are accepted, done becomes 100 and the
  // next call offers the remaining 200. An interrupted call is simply repeated.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errnoText(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close can be the first report of a write error, so it stops the rename and whatever
  // already stands at the path stays untouched.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = errnoText(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Appends `line` to the existing file; false (logged) when it did not get
// there whole.
bool appendLine(const std::string& line, const fs::path& file) {
  // Read and write: the last byte tells whether the file ends a line.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    consoleLine("[CV] persist: cannot open " + file.filename().string() + " for writing");
    return false;
  }
  // A file an earlier version left readable by others becomes private.
  struct stat st {};
  // The mask drops the group and other bits and keeps the owner's as they are: 0644 becomes 0600.
  // Since st starts zeroed, a failed fstat leaves st_size at 0 and the look at the last byte is
  // skipped.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  // A file that ends in a torn line (a crash or a full disk during an earlier
  // write) gets its line ended first: appended onto it, the new entry would
  // become part of the unreadable line and be lost at the next load.
  std::string bytes;
  // Starts as a line feed so that an empty file, or one whose last byte cannot be read, gets no
  // extra line feed.
  char last = '\n';
  if (st.st_size > 0) {
    ssize_t n;
    do n = ::pread(fd, &last, 1, st.st_size - 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) last = '\n';
  }
  // The missing line feed goes into the same buffer as the entry, so the two are handed to write
  // together.
  if (last != '\n') bytes += '\n';
  bytes += line;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it. Bytes already written stay
      // in the file as a torn line, which the next append ends.
      consoleLine("[CV] persist: write failed: " + errnoText(n < 0 ? errno : EIO));
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Encodes and appends one entry; its id when the line reached the file.
std::optional<std::string> appendEntry(const fs::path& file, const json& entry) {
  const auto line = session_format::encodeLine(entry);
  if (!line) {
    consoleLine("[CV] persist: entry could not be encoded; nothing written to " +
                                    file.filename().string());
    return std::nullopt;
  }
  if (!appendLine(*line, file)) return std::nullopt;
  // The entry is const here, so the key must already exist; looking up a missing one would be
  // undefined. Each caller starts from entryRecord, which sets it.
  return entry["id"].get<std::string>();
}

// Replaces the colons of the stamp and adds up to eight lower-cased characters of the id:
// "2026-12-17T09:07:02.045Z" with "3F2A9C1B-..." gives "2026-12-17T09-07-02.045Z_3f2a9c1b.jsonl".
// A shorter id is used whole. With the stamp in front, names sort by creation time, which
// listSessions relies on.
std::string fileNameFor(const std::string& stamp, std::string_view id) {
  std::string name = stamp;
  std::replace(name.begin(), name.end(), ':', '-');
  name += '_';
  for (char c : id.substr(0, 8)) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name + ".jsonl";
}

// The non-empty lines of a file that reads as UTF-8; none otherwise.
std::optional<std::vector<std::string_view>> readLines(const fs::path& file, std::string& text) {
  auto r = file_io::read_file(file);
  if (!r) return std::nullopt;
  // The returned views point into the caller's string, which must outlive them and stay unchanged.
  text = std::move(*r);
  // Judged line by line: a line torn inside a character spoils that line
  // alone, and every whole record around it is still read.
  std::vector<std::string_view> lines;
  file_io::for_each_line(text, [&](std::string_view line) {
    // A line that is not UTF-8 is replaced by a lone control character, which is not JSON. It
    // therefore still counts as a bad line for the readers, and a spoiled first line still fails
    // as a header instead of letting the second take its place.
    if (!line.empty()) lines.push_back(utf8_text::is_valid(line) ? line : std::string_view("\x01"));
  });
  return lines;
}

}  // namespace

fs::path ChatSessionPersistence::sessionsDirectory() {
  const fs::path dir = paths::app_support_dir(paths::home().value_or("")) / "Sessions";
  (void)folders::create(dir, 0700);
  // Nobody else may list or enter it, whatever an earlier version made.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in this place fails the directory test and
  // its target's mode is left alone. A folder owned by another user is not touched either.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
  return dir;
}

std::optional<fs::path> ChatSessionPersistence::createSessionFile(std::string_view id, std::string_view cwd) {
  // One reading of the clock serves both the file name and the header, so the two carry the same
  // time.
  const auto now = std::chrono::system_clock::now();
  const fs::path file = sessionsDirectory() / fileNameFor(session_format::formatStamp(now), id);
  const auto line = session_format::encodeLine(session_format::headerRecord(id, now, cwd));
  // This text is reported when encoding fails, because writeAtomically is then not called; when
  // the write fails, it is replaced by the system's message.
  std::string error = "the header could not be encoded";
  if (!line || !writeAtomically(file, *line, error)) {
    consoleLine("[CV] FAILED to create session file: " + error);
    return std::nullopt;
  }
  consoleLine("[CV] created session file: " + file.filename().string());
  return file;
}

std::optional<std::string> ChatSessionPersistence::appendMessage(const fs::path& file,
                                                                 const std::optional<std::string>& parentId,
                                                                 const ChatMessage& message,
                                                                 const std::optional<std::string>& model,
                                                                 const std::optional<std::string>& stopReason,
                                                                 long long promptTokens, long long completionTokens) {
  // The entry and the message inside it share this one time.
  const auto now = std::chrono::system_clock::now();
  json entry = session_format::entryRecord("message", session_format::randomHex8(), parentId, now);
  entry["message"] = session_format::messageBody(message, model, stopReason, promptTokens, completionTokens, now);
  return appendEntry(file, entry);
}

std::optional<std::string> ChatSessionPersistence::appendSessionInfo(const fs::path& file,
                                                                     const std::optional<std::string>& parentId,
                                                                     std::string_view name) {
  json entry =
      session_format::entryRecord("session_info", session_format::randomHex8(), parentId, std::chrono::system_clock::now());
  entry["name"] = std::string(name);
  return appendEntry(file, entry);
}

std::optional<std::string> ChatSessionPersistence::appendCompaction(const fs::path& file,
                                                                    const std::optional<std::string>& parentId,
                                                                    std::string_view summary,
                                                                    std::string_view firstKeptEntryId,
                                                                    long long tokensBefore) {
  json entry =
      session_format::entryRecord("compaction", session_format::randomHex8(), parentId, std::chrono::system_clock::now());
  entry["summary"] = std::string(summary);
  entry["firstKeptEntryId"] = std::string(firstKeptEntryId);
  entry["tokensBefore"] = tokensBefore;
  return appendEntry(file, entry);
}

std::optional<std::string> ChatSessionPersistence::appendCustom(const fs::path& file,
                                                                const std::optional<std::string>& parentId,
                                                                std::string_view customType, const json& data) {
  json entry =
      session_format::entryRecord("custom", session_format::randomHex8(), parentId, std::chrono::system_clock::now());
  entry["customType"] = std::string(customType);
  // Anything but an object, such as null or a list, is stored as an empty object, since data is an
  // object in the entries read back.
  entry["data"] = data.is_object() ? data : json::object();
  return appendEntry(file, entry);
}

// --- the writer thread ---------------------------------------------------------------

namespace {

// A queue of jobs served by one thread, which keeps them in the order they were added. All fields
// but thread_ are read and changed under mu_; jobs themselves run without it.
class Writer {
 public:
  // The flag is set under the lock so that the thread cannot miss it between testing its condition
  // and going to sleep. The join then lasts until the remaining jobs have run.
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++queued_;
      // Started under the lock, so two simultaneous first callers cannot both start a thread. The
      // new thread blocks on the same mutex until this block ends.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

  void wait() {
    std::unique_lock lock(mu_);
    // Compares counters because an empty queue does not mean the work is finished: while the third
    // of three jobs runs, jobs_ is empty but done_ is 2 and queued_ is 3. Jobs added during the
    // wait are waited for too. A job must not call this, directly or through a reader, as it would
    // be waiting for its own end.
    idle_.wait(lock, [&] { return done_ == queued_; });
  }

 private:
  void run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "session-writer");
#endif
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // The queue is finished before the thread ends.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so that add does not block behind a slow disk.
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        // A job that throws a standard exception is logged and still counted as done below;
        // otherwise wait would not return.
        consoleLine(std::string("[CV] persist: write failed: ") + e.what());
      }
      // Destroys what the job captured before the job is counted and outside the lock, so a waiter
      // that returns finds those captures already released.
      job = nullptr;
      lock.lock();
      ++done_;
      if (done_ == queued_) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

Writer& writer() {
  // Built on first use and destroyed at normal program exit, where the destructor finishes the
  // queue.
  static Writer w;
  return w;
}

}  // namespace

void ChatSessionPersistence::writeLater(std::function<void()> write) { writer().add(std::move(write)); }

void ChatSessionPersistence::waitForWrites() { writer().wait(); }

// --- listing -----------------------------------------------------------------------

namespace {

// Stands in for a file without a readable header, so that it still shows up in the list. The id is
// new on each call and the times are the present, so it sorts near the top and cannot be
// recognised by id from one listing to the next.
ChatSessionMetadata corruptedPlaceholder(const fs::path& file) {
  ChatSessionMetadata m;
  m.sessionId = session_format::newUuid();
  m.fileURL = file;
  m.createdAt = m.lastActiveAt = std::chrono::system_clock::now();
  m.isCorrupted = true;
  return m;
}

}  // namespace

ChatSessionMetadata ChatSessionPersistence::parseMetadata(const fs::path& file) {
  waitForWrites();
  std::string text;
  const auto lines = readLines(file, text);
  if (!lines || lines->empty()) return corruptedPlaceholder(file);
  const auto header = session_format::decodeHeader(lines->front());
  if (!header) return corruptedPlaceholder(file);

  ChatSessionMetadata m;
  m.fileURL = file;
  m.cwd = header->cwd;
  // A header id that is not a UUID is replaced by a random one, which differs at every parse.
  m.sessionId = session_format::canonicalUuid(header->id).value_or(session_format::newUuid());
  m.createdAt = session_format::parseStamp(header->timestamp).value_or(std::chrono::system_clock::now());
  // A file with just a header counts as last active when it was created. Further down, later lines
  // overwrite earlier ones in file order, and an entry whose stamp does not parse leaves the
  // previous time standing.
  m.lastActiveAt = m.createdAt;
  bool badLine = false;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    const auto entry = session_format::decodeEntry((*lines)[i], KindOrder::listing);
    if (!entry) {
      badLine = true;
      continue;
    }
    const auto stamp = session_format::parseStamp(entry->timestamp);
    switch (entry->kind) {
      case Entry::Kind::message:
        ++m.messageCount;
        if (stamp) m.lastActiveAt = *stamp;
        // Stays unset when a user message yields no text, so the next user message gets its
        // chance.
        if (!m.firstUserMessage && entry->role == "user") m.firstUserMessage = session_format::extractText(entry->content);
        break;
      case Entry::Kind::sessionInfo:
        m.displayName = entry->name;
        if (stamp) m.lastActiveAt = *stamp;
        break;
      case Entry::Kind::custom:
        // Each setting is taken over by itself when its type fits, so a record holding just
        // "archived" leaves the routing mode and folder as they were.
        if (entry->customType == "fennowl" && entry->data && !entry->data->empty()) {
          if (const auto it = entry->data->find("archived"); it != entry->data->end() && it->is_boolean())
            m.isArchived = it->get<bool>();
          if (const auto it = entry->data->find("routingMode"); it != entry->data->end() && it->is_number_integer())
            m.routingModeRaw = it->get<long long>();
          // A working folder chosen after the header was written.
          if (const auto it = entry->data->find("cwd"); it != entry->data->end() && it->is_string())
            m.cwd = it->get<std::string>();
        }
        // Custom entries of every type count as activity, whereas a compaction below changes
        // nothing in the summary.
        if (stamp) m.lastActiveAt = *stamp;
        break;
      case Entry::Kind::compaction:
        break;
    }
  }
  // Bad lines matter here only when no message could be read: three messages and one torn line are
  // listed as intact, while loadConversation flags the same file.
  m.isCorrupted = badLine && m.messageCount == 0;
  return m;
}

std::vector<ChatSessionMetadata> ChatSessionPersistence::listSessions() {
  waitForWrites();
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(sessionsDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.' || p.extension() != ".jsonl") continue;
    files.push_back(p);
  }
  // An error while walking the folder gives an empty list rather than a partial one.
  if (ec) return {};
  // Newest file name first, so that sessions active at the same moment keep
  // the order of their creation.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  std::vector<ChatSessionMetadata> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(parseMetadata(f));
  // Has to be stable, or the file name order set up above would be lost among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSessionMetadata& a, const ChatSessionMetadata& b) { return a.lastActiveAt > b.lastActiveAt; });
  return out;
}

// --- loading -------------------------------------------------------------------------

std::optional<LoadedConversation> ChatSessionPersistence::loadConversation(const fs::path& file) {
  waitForWrites();
  std::string text;
  const auto lines = readLines(file, text);
  if (!lines || lines->empty()) return std::nullopt;
  if (!session_format::decodeHeader(lines->front())) return std::nullopt;

  // A message whose role is not read back still takes a slot with its id, so a compaction that
  // names it as the first kept entry can be placed.
  struct Read {
    std::string id;
    std::optional<ChatMessage> message;
  };
  std::vector<Read> read;
  read.reserve(lines->size());
  LoadedConversation out;
  // Each compaction's summary, and the message it goes before: the first
  // one it kept, else the end of what was there when it was recorded.
  struct Summary {
    std::string text;
    std::string firstKept;
    std::size_t before = 0;
  };
  std::vector<Summary> summaries;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    auto entry = session_format::decodeEntry((*lines)[i], KindOrder::loading);
    if (!entry) {
      out.isCorrupted = true;
      continue;
    }
    switch (entry->kind) {
      case Entry::Kind::message:
        // The id is copied here because the next statement moves it away.
        read.push_back({entry->id, session_format::chatMessage(*entry)});
        out.lastEntryId = std::move(entry->id);
        break;
      case Entry::Kind::compaction:
        // read.size() is the number of messages seen so far, which is the fallback position when
        // the kept entry is not found.
        summaries.push_back({std::move(entry->summary), std::move(entry->firstKeptEntryId), read.size()});
        out.lastEntryId = std::move(entry->id);
        break;
      case Entry::Kind::sessionInfo:
      // These leave lastEntryId alone, so the next parent is the last message or compaction.
      case Entry::Kind::custom:
        break;
    }
  }
  // Every message stays (a compaction changes what the model is sent, not
  // what the chat holds): each summary goes where the model's context
  // started from then on.
  if (!summaries.empty()) {
    // The keys are views of the ids inside read, so read must not grow or lose those ids while the
    // map is in use. With duplicate ids, emplace keeps the first position.
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t i = 0; i < read.size(); ++i) at.emplace(read[i].id, i);
    for (auto& s : summaries)
      if (const auto it = at.find(s.firstKept); it != at.end()) s.before = it->second;
    // The merge below moves through the summaries once, so they must be in order of position;
    // those with the same position stay in the order they were recorded.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const Summary& a, const Summary& b) { return a.before < b.before; });
  }
  out.messages.reserve(read.size() + summaries.size());
  auto next = summaries.begin();
  // Runs one step past the last message so that a summary placed at the end is still emitted. With
  // four messages and a compaction that kept the third, before is 2 and the result is two
  // messages, the summary, then the other two; if the kept id is unknown and all four came
  // earlier, before is 4 and the summary comes last.
  for (std::size_t i = 0; i <= read.size(); ++i) {
    for (; next != summaries.end() && next->before == i; ++next) {
      ChatMessage summary;
      summary.role = ChatMessage::Role::system;
      summary.text = std::string(session_format::kSummaryPrefix) + next->text;
      out.messages.push_back(std::move(summary));
    }
    if (i < read.size() && read[i].message) out.messages.push_back(std::move(*read[i].message));
  }
  return out;
}

}  // namespace fennowl::app
