/*
 * Runs ModelDownloadManager end to end against a local RangeServer and checks what it reports,
 * requests and leaves on disk. The fixture prepares a body, its checksum and a temporary home. A
 * typical test picks a server behaviour, builds a manager, starts it and waits until the Recorder
 * has seen either an end or a failure. Resume tests run two managers one after the other over the
 * same home, so the second learns of the first only through the files left there.
 */
#include "services/model_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "services/range_server.h"
#include "test_support.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using test::RangeServer;
using test::TempDir;
using testing::waitUntil;

// Keeps every callback for later checks. Tests that start more than one download on the same
// recorder assign a fresh value in between, because done() would otherwise still be true from the
// earlier run and the wait would end at once.
struct Recorder : ModelDownloaderDelegate {
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  int verifying = 0;
  int finished = 0;
  std::vector<std::string> failures;
  void downloadDidUpdateProgress(std::int64_t d, std::int64_t t) override { progress.emplace_back(d, t); }
  void downloadDidBeginVerification() override { ++verifying; }
  void downloadDidFinish() override { ++finished; }
  void downloadDidFail(const std::string& e) override { failures.push_back(e); }
  // True on either outcome, so a failing download ends the wait promptly and the test can show its
  // message. A cancelled download reports neither and must not be waited for this way.
  bool done() const { return finished > 0 || !failures.empty(); }
};

// 3145745 bytes. The cut and hold offsets used below, 500000 to 2000000, all fall inside the body,
// so those transfers stop part way.
constexpr std::int64_t kBodySize = 3 * 1024 * 1024 + 17;

class Downloader : public ::testing::Test {
 protected:
  Downloader() : server("0123456789abcdefghijklmnopqrstuvwxyz-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ_", kBodySize) {
    const auto body = server.slice(0, kBodySize);
    test::write_file(home / "body", body);
    // The expected checksum comes from the same code the downloader verifies with. A wrong hash
    // function would therefore go unnoticed here; the known digest in DownloaderHash is what pins
    // it.
    sha = *ModelDownloadManager::sha256Hex(home / "body");
    fs::remove(home / "body");
  }

  DownloadItem item(const std::string& path = "/repo/model.gguf") const {
    return {server.url(path) + "?download=true", sha, "model.gguf", "Fennowl/models", kBodySize};
  }
  ModelDownloadManager::Options options(std::map<std::string, std::string> env = {}) const {
    ModelDownloadManager::Options o;
    o.home = home.path().string();
    o.environment = std::move(env);
    // An empty optional stands for unknown free space, which must not block a download. It also
    // keeps the tests independent of the real disk.
    o.freeSpace = [](const fs::path&) { return std::optional<std::int64_t>(); };
    return o;
  }
  std::unique_ptr<ModelDownloadManager> make(const DownloadItem& it, ModelDownloadManager::Options o) {
    auto m = std::make_unique<ModelDownloadManager>(it, std::move(o));
    // The delegate has to be set before startDownload, since some failures are reported inside
    // that call. The recorder is a fixture member, so it outlives the managers local to a test
    // body.
    m->setDelegate(&rec);
    return m;
  }
  // Where the manager is expected to work: the partial file, the resume data and the finished
  // model all sit in this one directory under the temporary home.
  fs::path dir() const { return home.path() / "Library/Application Support/Fennowl/models"; }
  std::string fileText(const fs::path& p) const { return test::read_file(p); }

  TempDir home;
  RangeServer server;
  std::string sha;
  Recorder rec;
};

TEST_F(Downloader, DownloadsVerifiesAndMovesIntoPlace) {
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(rec.failures.empty()) << rec.failures.front();
  EXPECT_EQ(rec.verifying, 1);
  EXPECT_EQ(rec.finished, 1);
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.back(), std::make_pair(kBodySize, kBodySize));
  EXPECT_EQ(fs::file_size(dir() / "model.gguf"), static_cast<std::uintmax_t>(kBodySize));
  // Success must leave only the model itself: neither the working names nor the resume data may
  // remain.
  EXPECT_FALSE(fs::exists(dir() / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(dir() / "model.gguf.download"));
  EXPECT_FALSE(fs::exists(dir() / ".download-resume-data"));
  // (The network layer may send a request again when a connection closes
  // before any answer: count none.)
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().range, "");
  EXPECT_EQ(server.requests().back().target, "/repo/model.gguf?download=true");
}

TEST_F(Downloader, CutTransferLeavesResumeDataAndTheNextStartResumesWithRange) {
  server.setBehaviour({.cutAfter = 1000000});
  {
    auto m = make(item(), options());
    m->startDownload();
    ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.verifying, 0) << rec.failures[0];
    EXPECT_TRUE(fs::exists(dir() / ".download-resume-data")) << rec.failures[0];
  }
  ASSERT_TRUE(fs::exists(dir() / ".download-resume-data"));
  EXPECT_EQ(fs::file_size(dir() / "model.gguf.download"), 1000000u);

  // The same download with another query string resumes.
  rec = {};
  DownloadItem again = item();
  // Only the query differs from the first start. Matching of resume data has to ignore it, and the
  // distinct target lets the loop below tell the two starts apart.
  again.url = server.url("/repo/model.gguf?other=1");
  auto m = make(again, options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_TRUE(rec.failures.empty()) << rec.failures.front();
  EXPECT_EQ(rec.finished, 1);
  // When the network layer takes the cut for the end of the body, it can
  // also send the first request once more after the reply has ended; that
  // copy reaches no reply. What matters: the first start asked for the
  // whole file, and every request of the second start resumes.
  int resumed = 0;
  for (const auto& r : server.requests()) {
    if (r.target == "/repo/model.gguf?other=1") {
      EXPECT_EQ(r.range, "bytes=1000000-");
      ++resumed;
    } else {
      EXPECT_EQ(r.range, "") << r.target;
    }
  }
  // Without this the loop would also pass if the second start had sent no request.
  EXPECT_GE(resumed, 1);
  ASSERT_FALSE(rec.progress.empty());
  // Progress of a resumed transfer counts the bytes already on disk, so the first report is above
  // 1000000 instead of starting near zero.
  EXPECT_GT(rec.progress.front().first, 1000000);
  EXPECT_EQ(rec.progress.back(), std::make_pair(kBodySize, kBodySize));
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings of 3 MB.
  EXPECT_TRUE(fileText(dir() / "model.gguf") == server.slice(0, kBodySize));
}

TEST_F(Downloader, ServerIgnoringRangeRestartsFromByteZero) {
  server.setBehaviour({.cutAfter = 500000});
  {
    auto m = make(item(), options());
    m->startDownload();
    ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  }
  rec = {};
  // The server now answers the range request with the whole body. Appending that to the 500000
  // bytes on disk would give 3645745 bytes, so the old part has to be dropped.
  server.setBehaviour({.ignoreRange = true});
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_TRUE(rec.failures.empty()) << rec.failures.front();
  // Shows that the client did ask to resume, so the restart came from the server's answer and not
  // from lost resume data.
  EXPECT_EQ(server.requests().back().range, "bytes=500000-");
  EXPECT_TRUE(fileText(dir() / "model.gguf") == server.slice(0, kBodySize));
}

TEST_F(Downloader, ResumeOfAnotherDownloadIsDroppedAndStartsAfresh) {
  // Table: resume data that must not be used.
  const std::vector<std::string> stale = {
      "not json at all",
      R"({"url":"http://127.0.0.1:1/repo/model.gguf","file":"model.gguf.download","bytes":10})",
      R"({"url":"http://127.0.0.1:)" + std::to_string(server.port()) +
          R"(/repo/other.gguf","file":"model.gguf.download","bytes":10})",
  };
  for (const auto& data : stale) {
    rec = {};
    fs::create_directories(dir());
    test::write_file(dir() / ".download-resume-data", data);
    // The file really holds the 10 bytes the records claim, so a size mismatch cannot be the
    // reason they are rejected.
    test::write_file(dir() / "model.gguf.download", std::string(10, 'x'));
    auto m = make(item(), options());
    m->startDownload();
    ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.finished, 1) << data;
    EXPECT_EQ(server.requests().back().range, "") << data;
    fs::remove(dir() / "model.gguf");
  }
}

TEST_F(Downloader, RangeAnsweredWith416OnACompleteFileGoesToVerification) {
  fs::create_directories(dir());
  // The whole body is already there, but the move to the final name has not happened. Resuming
  // asks for bytes from offset 3145745, one past the last byte, which no server can satisfy; the
  // 416 then has to lead to verification instead of a failure.
  test::write_file(dir() / "model.gguf.download", server.slice(0, kBodySize));
  // This record has no "file" entry and its URL has no query, and it must still be accepted.
  test::write_file(dir() / ".download-resume-data",
                   R"({"url":")" + server.url("/repo/model.gguf") + R"(","bytes":)" + std::to_string(kBodySize) + "}");
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_TRUE(rec.failures.empty()) << rec.failures.front();
  EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(kBodySize) + "-");
  EXPECT_EQ(rec.verifying, 1);
  EXPECT_EQ(rec.finished, 1);
}

TEST_F(Downloader, ErrorStatusBodyIsNeverWrittenAndNamesStatusAndFile) {
  // The first run only serves to leave a partial file of 700000 bytes, which the error answer of
  // the second run must not touch.
  server.setBehaviour({.cutAfter = 700000});
  {
    auto m = make(item(), options());
    m->startDownload();
    ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  }
  rec = {};
  server.setBehaviour({.status = 404});
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0],
            "Server returned HTTP 404 for model.gguf. The model URL may be wrong or the repository may require "
            "authentication.");
  EXPECT_EQ(rec.verifying, 0);
  // The partial transfer and its resume data are kept, unchanged.
  EXPECT_TRUE(fileText(dir() / "model.gguf.download") == server.slice(0, 700000));
  EXPECT_TRUE(fs::exists(dir() / ".download-resume-data"));
}

TEST_F(Downloader, NoContentLengthReportsTheManifestSizeAsTotal) {
  server.setBehaviour({.noLength = true});
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_EQ(rec.finished, 1);
  ASSERT_FALSE(rec.progress.empty());
  // With no length from the server, the total has to come from the item's sizeBytes in every
  // report, not just the last.
  for (const auto& [d, t] : rec.progress) EXPECT_EQ(t, kBodySize);
}

TEST_F(Downloader, UpperCaseChecksumFailsVerificationAndDeletesThePart) {
  DownloadItem it = item();
  // Checksums are compared case-sensitively, so a manifest must give them in lower case. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : it.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto m = make(it, options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  // Verification is announced before its result is known, so a bad checksum still produces this
  // callback.
  EXPECT_EQ(rec.verifying, 1);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0], "SHA-256 verification failed. The download may be corrupt.");
  EXPECT_FALSE(fs::exists(dir() / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(dir() / "model.gguf"));
}

// There is no waiting in this test: each failure must already be recorded when startDownload
// returns.
TEST_F(Downloader, FailuresBeforeTheTransferAreReportedInsideStart) {
  struct Case {
    DownloadItem item;
    std::map<std::string, std::string> env;
    std::optional<std::int64_t> free;
    std::string message;
  };
  DownloadItem placeholderUrl = item();
  placeholderUrl.url = "https://example.invalid/TODO";
  DownloadItem placeholderSha = item();
  placeholderSha.sha256 = "TODO: fill in";
  DownloadItem badUrl = item();
  badUrl.url = "http://[::1";
  DownloadItem big = item();
  big.sizeBytes = 10737418240;
  // The endpoint case shows that blanks are trimmed before the address is reported. In the last
  // case 10 GiB plus a reserve of 1 GiB makes 11 GiB; free space is one byte short of that, so
  // both figures in the message round to 11.0.
  const std::vector<Case> cases = {
      {placeholderUrl, {}, {}, "Model download is not configured yet (placeholder url/sha256)."},
      {placeholderSha, {}, {}, "Model download is not configured yet (placeholder url/sha256)."},
      {badUrl, {}, {}, "Invalid model URL: http://[::1"},
      {item(), {{"FENNOWL_DEBUG_MODEL_ENDPOINT_URL", "  http://[bad \n"}}, {}, "Invalid debug endpoint URL: http://[bad"},
      {big, {}, std::int64_t{11} * 1073741824 - 1, "Not enough disk space. Need 11.0 GB free, have 11.0 GB."},
  };
  for (const auto& c : cases) {
    // Declared before the manager so that it is destroyed after it.
    Recorder r;
    auto o = options(c.env);
    o.freeSpace = [free = c.free](const fs::path&) { return free; };
    ModelDownloadManager m(c.item, o);
    m.setDelegate(&r);
    m.startDownload();
    ASSERT_EQ(r.failures.size(), 1u) << c.message;
    EXPECT_EQ(r.failures[0], c.message);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Downloader, ExactlyEnoughFreeSpaceProceeds) {
  DownloadItem it = item();
  auto o = options();
  // The limit is inclusive: 3145745 + 1073741824 = 1076887569 free bytes are enough, while one
  // byte below the limit fails in the test above.
  o.freeSpace = [](const fs::path&) { return std::optional<std::int64_t>(kBodySize + 1073741824); };
  auto m = make(it, o);
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_EQ(rec.finished, 1);
}

TEST_F(Downloader, DebugEndpointForms) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The endpoint is a directory to which the file name is added. A trailing slash is not doubled,
  // surrounding blanks are removed, and the name goes into the path ahead of any query, so
  // "/m?sig=abc" becomes "/m/model.gguf?sig=abc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/models", base + "/models/model.gguf"},
      {base + "/models/", base + "/models/model.gguf"},
      {base, base + "/model.gguf"},
      {" " + base + "/m?sig=abc\n", base + "/m/model.gguf?sig=abc"},
  };
  ModelDownloadManager m(item(), options());
  for (const auto& [endpoint, expected] : cases) {
    auto url = m.effectiveDownloadURL({{"FENNOWL_DEBUG_MODEL_ENDPOINT_URL", endpoint}});
    ASSERT_TRUE(url) << endpoint;
    EXPECT_EQ(url->toString().toStdString(), expected) << endpoint;
  }
  // Only blanks: the manifest's URL.
  auto url = m.effectiveDownloadURL({{"FENNOWL_DEBUG_MODEL_ENDPOINT_URL", " \t\n"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->toString().toStdString(), item().url);

  // A real fetch through the endpoint.
  auto d = make(item(), options({{"FENNOWL_DEBUG_MODEL_ENDPOINT_URL", base + "/mirror"}}));
  d->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(server.requests().back().target, "/mirror/model.gguf");
}

TEST_F(Downloader, CancelReportsNothingAndKeepsTheResumeData) {
  // The server stalls after 2000000 bytes, so the transfer is still open when cancel() is called
  // and cannot finish first.
  server.setBehaviour({.holdAfter = 2000000});
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return !rec.progress.empty(); }));
  m->cancel();
  // Silence is the expected result, so there is no condition to wait for. Running the event loop
  // for a while gives a late callback the chance to show up.
  testing::runEventsFor(200);
  EXPECT_TRUE(rec.failures.empty());
  EXPECT_EQ(rec.finished, 0);
  EXPECT_TRUE(fs::exists(dir() / ".download-resume-data"));
  EXPECT_TRUE(ModelDownloadManager::resumeDataMatches(
      QByteArray::fromStdString(fileText(dir() / ".download-resume-data")), QUrl(QString::fromStdString(item().url))));
}

TEST_F(Downloader, ADownloaderGoneMidTransferLeavesWhatItReceivedForTheNextStart) {
  server.setBehaviour({.holdAfter = 1500000});
  {
    auto m = make(item(), options());
    m->startDownload();
    // Waits for the full 1500000 bytes to be reported, which makes the file size checked below
    // exact. No cancel() follows: destroying the manager alone has to leave usable resume data.
    ASSERT_TRUE(waitUntil([&] { return !rec.progress.empty() && rec.progress.back().first == 1500000; }));
  }
  EXPECT_TRUE(rec.failures.empty());
  EXPECT_EQ(fs::file_size(dir() / "model.gguf.download"), 1500000u);
  ASSERT_TRUE(fs::exists(dir() / ".download-resume-data"));
  // Lifts the hold, so that the second transfer can run to its end.
  server.setBehaviour({});
  rec = {};
  auto m = make(item(), options());
  m->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(server.requests().back().range, "bytes=1500000-");
  EXPECT_TRUE(fileText(dir() / "model.gguf") == server.slice(0, kBodySize));
}

TEST_F(Downloader, FactoryTakesTheManifestEntry) {
  ModelDefinition model;
  model.id = "small";
  model.filename = "model.gguf";
  model.url = item().url;
  model.sha256 = sha;
  model.size_bytes = kBodySize;
  model.app_support_subdir = "Fennowl/models";
  EXPECT_TRUE(model.isDownloadable() == DownloadItem::of(model).isDownloadable());
  // The options are bound first and the model is given afterwards, so one factory can serve
  // several manifest entries.
  auto downloader = modelDownloaderFactory(options())(model);
  downloader->setDelegate(&rec);
  downloader->startDownload();
  ASSERT_TRUE(waitUntil([&] { return rec.done(); }));
  EXPECT_EQ(rec.finished, 1);
  EXPECT_TRUE(fs::exists(dir() / "model.gguf"));
}

TEST(DownloaderHash, KnownDigestAndUnreadableFile) {
  TempDir dir;
  test::write_file(dir / "abc", "abc");
  // A published test vector for "abc", independent of the code under test.
  EXPECT_EQ(ModelDownloadManager::sha256Hex(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(ModelDownloadManager::sha256Hex(dir / "missing"));
  // A file that cannot be read gives no digest, and verification must then fail instead of
  // comparing anything.
  EXPECT_FALSE(ModelDownloadManager::verifySHA256(dir / "missing", ""));
  // Across a chunk boundary: 8 MiB + 1 bytes of 'a'.
  test::write_file(dir / "big", std::string(ModelDownloadManager::hashChunkBytes + 1, 'a'));
  EXPECT_EQ(ModelDownloadManager::sha256Hex(dir / "big")->size(), 64u);
  EXPECT_NE(ModelDownloadManager::sha256Hex(dir / "big"), ModelDownloadManager::sha256Hex(dir / "abc"));
}

}  // namespace
}  // namespace fennowl::app
