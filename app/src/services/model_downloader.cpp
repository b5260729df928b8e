#include "services/model_downloader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/env.h"
#include "core/owner_only.h"
#include "base/paths.h"

namespace fennowl::app {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGiB = 1073741824;
// The resume data is brought up to date after every this many bytes, so that
// a crash loses little of a long transfer.
constexpr std::int64_t kResumeSaveEvery = 64 * 1024 * 1024;
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;
// Bytes handed to the writer thread and not yet on disk, at most.
constexpr std::int64_t kMaxUnwritten = 8 * 1024 * 1024;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env::all()) out.emplace(k, v);
  return out;
}

// scheme|host|port|path, the parts that name one download.
std::optional<std::string> downloadKey(const QUrl& url) {
  if (!url.isValid()) return std::nullopt;
  const int port = url.port();
  return (url.scheme() + u'|' + url.host() + u'|' + (port < 0 ? QString() : QString::number(port)) + u'|' +
          url.path(QUrl::FullyEncoded))
      .toStdString();
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// "bytes START-END/TOTAL" or "bytes */TOTAL"; each part -1 when missing.
struct ContentRange {
  std::int64_t start = -1;
  std::int64_t total = -1;
};
ContentRange parseContentRange(const QByteArray& header) {
  ContentRange r;
  QByteArray h = header.trimmed();
  if (!h.startsWith("bytes ")) return r;
  h = h.mid(6).trimmed();
  const auto slash = h.indexOf('/');
  if (slash < 0) return r;
  bool ok = false;
  const QByteArray range = h.left(slash);
  if (range != "*") {
    const auto dash = range.indexOf('-');
    if (dash > 0) {
      const auto start = range.left(dash).toLongLong(&ok);
      if (ok) r.start = start;
    }
  }
  const auto total = h.mid(slash + 1).toLongLong(&ok);
  if (ok) r.total = total;
  return r;
}

}  // namespace

// Writes the body into the transfer file on a thread of its own, so that a
// write the kernel holds back (dirty-page throttling, memory pressure) never
// stalls the main thread. Items run in order: chunks to write, and callbacks
// that run once everything before them is written.
class ModelDownloadManager::DiskWriter {
 public:
  explicit DiskWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~DiskWriter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void post(QByteArray bytes) {
    {
      std::lock_guard lock(mutex_);
      pending_ += bytes.size();
      items_.push_back({std::move(bytes), {}});
    }
    wake_.notify_all();
  }
  void whenDrained(std::function<void()> done) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({{}, std::move(done)});
    }
    wake_.notify_all();
  }
  // Calls `callback` (on the writer's thread) once the queue has shrunk below
  // half of `limit`.
  void wakeWhenBelow(std::int64_t limit, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (pending_ < limit / 2) {
      lowWater_ = -1;
      callback();
      return;
    }
    lowWater_ = limit / 2;
    onLow_ = std::move(callback);
  }
  std::int64_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  std::int64_t written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  struct Item {
    QByteArray bytes;
    std::function<void()> done;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !items_.empty(); });
      if (items_.empty()) return;  // stopping, and everything is written
      Item item = std::move(items_.front());
      items_.pop_front();
      if (item.done) {
        lock.unlock();
        item.done();
        lock.lock();
        continue;
      }
      const bool failed = error_ != 0;
      lock.unlock();
      int err = 0;
      const char* p = item.bytes.constData();
      std::size_t left = failed ? 0 : static_cast<std::size_t>(item.bytes.size());
      while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      lock.lock();
      pending_ -= item.bytes.size();
      if (err != 0) error_ = err;
      if (!failed && err == 0) written_ += item.bytes.size();
      if (lowWater_ >= 0 && pending_ < lowWater_) {
        lowWater_ = -1;
        auto callback = std::move(onLow_);
        lock.unlock();
        callback();
        lock.lock();
      }
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  std::int64_t pending_ = 0;
  std::int64_t written_ = 0;  // bytes of this writer on disk
  std::int64_t lowWater_ = -1;
  std::function<void()> onLow_;
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

bool DownloadItem::isDownloadable() const {
  return url.find("TODO") == std::string::npos && sha256.rfind("TODO", 0) != 0;
}

DownloadItem DownloadItem::of(const ModelDefinition& model) {
  return {model.url, model.sha256, model.filename, model.app_support_subdir, model.size_bytes};
}

ModelDownloaderFactory modelDownloaderFactory(DownloadOptions options) {
  return [options = std::move(options)](const ModelDefinition& model) -> std::unique_ptr<ModelDownloader> {
    return std::make_unique<ModelDownloadManager>(DownloadItem::of(model), options);
  };
}

ModelDownloadManager::ModelDownloadManager(DownloadItem item, Options options, QObject* parent)
    : QObject(parent), item_(std::move(item)), options_(std::move(options)) {
  if (options_.home.empty()) options_.home = paths::home().value_or("");
  if (!options_.freeSpace) options_.freeSpace = &ModelDownloadManager::statvfsFreeSpace;
  network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

ModelDownloadManager::~ModelDownloadManager() {
  delegate_ = nullptr;
  if (QNetworkReply* reply = reply_) {
    // An interrupted transfer: everything received goes to disk, and the
    // resume data says how much.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    writer_.reset();  // writes what is queued, then ends its thread
    writeResumeData();
  }
  writer_.reset();
  closeTransfer();
}

fs::path ModelDownloadManager::modelDir() const {
  fs::path dir = fs::path(options_.home) / "Library" / "Application Support" / item_.appSupportSubdir;
  (void)ensureOwnerOnlyFolder(dir);  // a failure shows when the file is opened
  return dir;
}
fs::path ModelDownloadManager::modelPath() const { return modelDir() / item_.filename; }
fs::path ModelDownloadManager::partPath() const { return modelDir() / (item_.filename + ".part"); }
fs::path ModelDownloadManager::transferPath() const { return modelDir() / (item_.filename + ".download"); }
fs::path ModelDownloadManager::resumeDataPath() const { return modelDir() / ".download-resume-data"; }

std::optional<std::string> ModelDownloadManager::debugEndpointOverride(
    const std::map<std::string, std::string>& environment) {
  auto it = environment.find(debugEndpointEnvVar);
  if (it == environment.end()) return std::nullopt;
  std::string value = trim(it->second);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<QUrl> ModelDownloadManager::effectiveDownloadURL(
    const std::map<std::string, std::string>& environment) const {
  const auto endpoint = debugEndpointOverride(environment);
  if (!endpoint) {
    QUrl url(QString::fromStdString(item_.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
  }
  QUrl url(QString::fromStdString(*endpoint), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  QString path = url.path();
  if (!path.endsWith(u'/')) path += u'/';
  path += QString::fromStdString(item_.filename);
  url.setPath(path);
  if (!url.isValid()) return std::nullopt;
  return url;
}

bool ModelDownloadManager::resumeDataMatches(const QByteArray& resumeData, const QUrl& url) {
  const QJsonDocument doc = QJsonDocument::fromJson(resumeData);
  if (!doc.isObject()) return false;
  const QJsonValue stored = doc.object().value(QLatin1String("url"));
  if (!stored.isString()) return false;
  const auto a = downloadKey(QUrl(stored.toString()));
  const auto b = downloadKey(url);
  return a && b && *a == *b;
}

std::optional<std::string> ModelDownloadManager::sha256Hex(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<unsigned char> chunk(hashChunkBytes);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  while (ok) {
    std::size_t filled = 0;
    while (filled < chunk.size()) {
      const ssize_t n = ::read(fd, chunk.data() + filled, chunk.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (!ok || filled == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), chunk.data(), filled) == 1;
    if (filled < chunk.size()) break;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

bool ModelDownloadManager::verifySHA256(const fs::path& file, const std::string& expected) {
  const auto actual = sha256Hex(file);
  return actual && *actual == expected;
}

std::optional<std::int64_t> ModelDownloadManager::statvfsFreeSpace(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

void ModelDownloadManager::fail(const std::string& message) {
  busy_ = false;
  if (delegate_) delegate_->downloadDidFail(message);
}

void ModelDownloadManager::startDownload() {
  if (QThread::currentThread() != thread()) qFatal("ModelDownloadManager::startDownload off its thread");
  if (busy_) return;
  if (!item_.isDownloadable()) {
    fail("Model download is not configured yet (placeholder url/sha256).");
    return;
  }
  const auto environment = options_.environment ? *options_.environment : processEnvironment();
  const auto url = effectiveDownloadURL(environment);
  if (!url) {
    if (auto endpoint = debugEndpointOverride(environment)) {
      fail("Invalid debug endpoint URL: " + *endpoint);
    } else {
      fail("Invalid model URL: " + item_.url);
    }
    return;
  }
  const std::int64_t needed = item_.sizeBytes + kGiB;
  if (const auto free = options_.freeSpace(modelDir()); free && *free < needed) {
    char text[160];
    std::snprintf(text, sizeof text, "Not enough disk space. Need %.1f GB free, have %.1f GB.",
                  static_cast<double>(needed) / static_cast<double>(kGiB),
                  static_cast<double>(*free) / static_cast<double>(kGiB));
    fail(text);
    return;
  }

  // Resume only a transfer of the same download whose file is still there.
  url_ = *url;
  offset_ = 0;
  std::error_code ec;
  const fs::path transfer = transferPath();
  {
    std::ifstream in(resumeDataPath(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const QByteArray bytes = QByteArray::fromStdString(data);
    if (!data.empty()) {
      if (resumeDataMatches(bytes, url_)) {
        const auto obj = QJsonDocument::fromJson(bytes).object();
        const auto recorded = static_cast<std::int64_t>(obj.value(QLatin1String("bytes")).toDouble(0));
        const auto onDisk = fs::is_regular_file(transfer, ec) ? static_cast<std::int64_t>(fs::file_size(transfer, ec))
                                                              : std::int64_t{0};
        if (!ec && recorded > 0) offset_ = std::min(recorded, onDisk);
      }
    }
  }
  if (offset_ == 0) removeQuietly(resumeDataPath());

  // A fresh transfer gets a new file rather than a truncated old one: some
  // file systems flush a file truncated to zero when it is closed, which
  // would stall this thread for seconds at the end of a large download.
  if (offset_ == 0) removeQuietly(transfer);
  fd_ = ::open(transfer.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0 || (offset_ > 0 && ::ftruncate(fd_, offset_) != 0) || ::lseek(fd_, offset_, SEEK_SET) != offset_) {
    const std::string why = std::strerror(errno);
    closeTransfer();
    fail("Failed to save download: " + why);
    return;
  }
  written_ = offset_;
  base_ = offset_;
  writer_ = std::make_unique<DiskWriter>(fd_);
  lastResumeSave_ = offset_;
  total_ = 0;
  status_ = 0;
  acceptBody_ = false;
  completeOn416_ = false;
  bodyError_.reset();
  cancelled_ = false;
  busy_ = true;
  writeResumeData();

  QNetworkRequest request(url_);
  request.setTransferTimeout(options_.stallTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // The body is written as it is: no compression layer between the server's
  // bytes and the byte offsets of a resume.
  request.setRawHeader("Accept-Encoding", "identity");
  if (offset_ > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(offset_) + "-");
  QNetworkReply* reply = network_.get(request);
  // Bounded buffering: the network thread waits for us rather than keeping
  // the file in memory, and each write on this thread stays short.
  reply->setReadBufferSize(kReadBufferBytes);
  reply_ = reply;
  connect(reply, &QNetworkReply::metaDataChanged, this, &ModelDownloadManager::onMetaData);
  connect(reply, &QNetworkReply::readyRead, this, &ModelDownloadManager::onReadyRead);
  connect(reply, &QNetworkReply::finished, this, &ModelDownloadManager::onFinished);
}

void ModelDownloadManager::onMetaData() {
  QNetworkReply* reply = reply_;
  if (reply == nullptr) return;
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusAttr.isValid()) return;
  const int status = statusAttr.toInt();
  if (status >= 300 && status < 400) return;  // a redirect being followed
  status_ = status;
  acceptBody_ = false;
  completeOn416_ = false;
  const std::int64_t length = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
                                  ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
                                  : -1;
  if (status == 206) {
    const ContentRange range = parseContentRange(reply->rawHeader("Content-Range"));
    const std::int64_t start = range.start >= 0 ? range.start : offset_;
    if (start > written_) {
      bodyError_ = "Server returned an unexpected byte range for " + item_.filename + ".";
      reply->abort();
      return;
    }
    // The body overwrites the file from its first byte on.
    if (start != written_ && (::ftruncate(fd_, start) != 0 || ::lseek(fd_, start, SEEK_SET) != start)) {
      bodyError_ = std::string("Failed to save download: ") + std::strerror(errno);
      reply->abort();
      return;
    }
    offset_ = start;
    written_ = start;
    base_ = start - writer_->written();
    total_ = range.total > 0 ? range.total : (length >= 0 ? start + length : 0);
    acceptBody_ = true;
  } else if (status >= 200 && status < 300) {
    // The whole file from byte 0: the server ignored (or was not sent) Range.
    // A new file, not a truncated one (see startDownload).
    if (written_ != 0) {
      writer_.reset();  // idle: no body of this answer has been queued yet
      closeTransfer();
      const fs::path transfer = transferPath();
      removeQuietly(transfer);
      fd_ = ::open(transfer.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        bodyError_ = std::string("Failed to save download: ") + std::strerror(errno);
        reply->abort();
        return;
      }
    }
    if (!writer_) writer_ = std::make_unique<DiskWriter>(fd_);
    offset_ = 0;
    written_ = 0;
    base_ = -writer_->written();
    total_ = length > 0 ? length : 0;
    acceptBody_ = true;
  } else if (status == 416) {
    // Nothing left to send: the file on disk is complete when its size is the
    // total the server names (or, without one, the manifest's size).
    const ContentRange range = parseContentRange(reply->rawHeader("Content-Range"));
    const std::int64_t total = range.total >= 0 ? range.total : item_.sizeBytes;
    completeOn416_ = offset_ > 0 && written_ == total;
  }
}

void ModelDownloadManager::onReadyRead() {
  QNetworkReply* reply = reply_;
  if (reply == nullptr) return;
  if (!acceptBody_) {
    // An error status's body is read and dropped, never written.
    reply->skip(reply->bytesAvailable());
    return;
  }
  if (const int err = writer_ ? writer_->error() : EBADF) {
    bodyError_ = std::string("Failed to save download: ") + std::strerror(err);
    acceptBody_ = false;
    reply->abort();
    return;
  }
  if (!draining_ && writer_->pending() >= kMaxUnwritten) {
    // The disk is behind: leave the bytes with the network layer (which
    // stops reading at its buffer's size) until the writer catches up.
    QPointer<ModelDownloadManager> self(this);
    QObject* app = QCoreApplication::instance();
    writer_->wakeWhenBelow(kMaxUnwritten, [self, app] {
      QMetaObject::invokeMethod(
          app,
          [self] {
            if (self) self->onReadyRead();
          },
          Qt::QueuedConnection);
    });
    return;
  }
  const QByteArray bytes = reply->readAll();
  if (bytes.isEmpty()) return;
  written_ += bytes.size();
  writer_->post(bytes);
  if (written_ - lastResumeSave_ >= kResumeSaveEvery) {
    lastResumeSave_ = written_;
    saveResumeDataLater();
  }
  if (delegate_) delegate_->downloadDidUpdateProgress(written_, total_ > 0 ? total_ : item_.sizeBytes);
}

namespace {

// The resume data file: {"url", "file", "bytes"}. Safe on any thread.
void storeResumeData(const fs::path& path, const std::string& url, const std::string& file, std::int64_t bytes) {
  QJsonObject obj;
  obj.insert(QLatin1String("url"), QString::fromStdString(url));
  obj.insert(QLatin1String("file"), QString::fromStdString(file));
  obj.insert(QLatin1String("bytes"), static_cast<double>(bytes));
  const QByteArray data = QJsonDocument(obj).toJson(QJsonDocument::Compact);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.constData(), data.size());
}

}  // namespace

void ModelDownloadManager::writeResumeData() const {
  // What is on disk; bytes still queued for the writer do not count.
  const std::int64_t onDisk = writer_ ? base_ + writer_->written() : written_;
  storeResumeData(resumeDataPath(), url_.toString(QUrl::FullyEncoded).toStdString(), item_.filename + ".download",
                  std::min(onDisk, written_));
}

void ModelDownloadManager::saveResumeDataLater() {
  // On the writer's thread, after the bytes so far: the file write can wait
  // for the disk, which this thread must not.
  writer_->whenDrained([path = resumeDataPath(), url = url_.toString(QUrl::FullyEncoded).toStdString(),
                        file = item_.filename + ".download", bytes = written_] {
    storeResumeData(path, url, file, bytes);
  });
}

void ModelDownloadManager::closeTransfer() {
  writer_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ModelDownloadManager::onFinished() {
  QNetworkReply* reply = reply_;
  if (reply == nullptr) return;
  // The rest of the body, whatever the writer's backlog.
  draining_ = true;
  while (acceptBody_ && reply->bytesAvailable() > 0) onReadyRead();
  draining_ = false;
  reply_ = nullptr;
  reply->deleteLater();
  const bool networkFailed = reply->error() != QNetworkReply::NoError;
  const std::string networkError = reply->errorString().toStdString();
  // Go on once every byte is on disk.
  QPointer<ModelDownloadManager> self(this);
  QObject* app = QCoreApplication::instance();
  if (!writer_) {
    completeTransfer(networkFailed, networkError);
    return;
  }
  writer_->whenDrained([self, app, networkFailed, networkError] {
    QMetaObject::invokeMethod(
        app,
        [self, networkFailed, networkError] {
          if (self) self->completeTransfer(networkFailed, networkError);
        },
        Qt::QueuedConnection);
  });
}

void ModelDownloadManager::completeTransfer(bool networkFailed, const std::string& networkError) {
  const bool cancelled = cancelled_;
  const int status = status_;
  if (writer_) {
    if (const int err = writer_->error(); err != 0 && !bodyError_)
      bodyError_ = std::string("Failed to save download: ") + std::strerror(err);
    written_ = std::min(written_, base_ + writer_->written());
  }

  if (cancelled) {
    writeResumeData();
    closeTransfer();
    busy_ = false;
    return;
  }
  if (bodyError_) {
    writeResumeData();
    closeTransfer();
    fail(*bodyError_);
    return;
  }
  if (status == 416 && completeOn416_) {
    closeTransfer();
    finishTransfer();
    return;
  }
  if (status != 0 && (status < 200 || status > 299)) {
    // The transfer file and the resume data stay for the next attempt.
    closeTransfer();
    if (status == 416) {
      // A resume the server cannot serve: start afresh next time.
      removeQuietly(transferPath());
      removeQuietly(resumeDataPath());
    }
    fail("Server returned HTTP " + std::to_string(status) + " for " + item_.filename + ". " +
         "The model URL may be wrong or the repository may require authentication.");
    return;
  }
  if (networkFailed) {
    writeResumeData();
    closeTransfer();
    fail(networkError);
    return;
  }
  if (total_ > 0 && written_ < total_) {
    // The connection closed before the announced length arrived (the reply
    // can still count as finished): an interrupted transfer, not a download.
    writeResumeData();
    closeTransfer();
    fail("The network connection was lost.");
    return;
  }
  closeTransfer();
  finishTransfer();
}

void ModelDownloadManager::finishTransfer() {
  std::error_code ec;
  const fs::path part = partPath();
  removeQuietly(part);
  fs::rename(transferPath(), part, ec);
  if (ec) {
    fail("Failed to save download: " + ec.message());
    return;
  }
  removeQuietly(resumeDataPath());
  if (delegate_) delegate_->downloadDidBeginVerification();

  QPointer<ModelDownloadManager> self(this);
  QObject* app = QCoreApplication::instance();
  const std::string expected = item_.sha256;
  QThreadPool::globalInstance()->start([self, app, part, expected]() mutable {
    const bool ok = verifySHA256(part, expected);
    QMetaObject::invokeMethod(
        app,
        [self = std::move(self), ok] {
          if (self) self->onVerified(ok);
        },
        Qt::QueuedConnection);
  });
}

void ModelDownloadManager::onVerified(bool ok) {
  busy_ = false;
  const bool silent = cancelled_;
  cancelled_ = false;
  auto report = [&](const std::string& message) {
    if (!silent) fail(message);
  };
  if (!ok) {
    removeQuietly(partPath());
    report("SHA-256 verification failed. The download may be corrupt.");
    return;
  }
  std::error_code ec;
  const fs::path model = modelPath();
  removeQuietly(model);
  fs::rename(partPath(), model, ec);
  if (ec) {
    report("Failed to finalize model: " + ec.message());
    return;
  }
  if (delegate_ && !silent) delegate_->downloadDidFinish();
}

void ModelDownloadManager::cancel() {
  if (!busy_) return;
  cancelled_ = true;
  // During the verification the check runs to its end: a good file is still
  // put in place, only the reports are dropped.
  if (reply_ != nullptr) reply_->abort();  // finished arrives now or from the event loop
}

}  // namespace fennowl::app
