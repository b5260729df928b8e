// The model downloader: fetches one manifest model's file into its folder
// under ~/Library/Application Support/, resumes an interrupted transfer,
// checks the SHA-256 and only then gives the file its final name.
//
// Files in the model folder while a download runs:
//   <filename>.download     the transfer, written as the bytes arrive
//   <filename>.part         the complete transfer while it is verified
//   <filename>              the verified model
//   .download-resume-data   {"url", "file", "bytes"} of an interrupted
//                           transfer; one per folder, the URL tells apart the
//                           models that share the folder
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/manifest.h"
#include "core/services.h"

class QNetworkReply;

namespace fennowl::app {

// What the downloader needs of a manifest entry.
struct DownloadItem {
  std::string url;
  std::string sha256;
  std::string filename;
  std::string appSupportSubdir;
  std::int64_t sizeBytes = 0;

  // False for a placeholder entry: a "url" holding "TODO" or a "sha256"
  // beginning with it.
  bool isDownloadable() const;

  static DownloadItem of(const ModelDefinition& model);
};

struct DownloadOptions {
  std::string home;  // empty: the user's home folder
  // The environment read for the debug endpoint; absent: the process's.
  std::optional<std::map<std::string, std::string>> environment;
  // Free bytes of the file system holding a folder; absent when unknown.
  // Default: statvfs.
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeSpace;
  // A transfer that receives nothing for this long fails.
  int stallTimeoutMs = 60000;
};

class ModelDownloadManager final : public QObject, public ModelDownloader {
  Q_OBJECT

 public:
  static constexpr const char* debugEndpointEnvVar = "FENNOWL_DEBUG_MODEL_ENDPOINT_URL";
  static constexpr std::size_t hashChunkBytes = 8 * 1024 * 1024;

  using Options = DownloadOptions;

  explicit ModelDownloadManager(DownloadItem item, Options options = {}, QObject* parent = nullptr);
  ~ModelDownloadManager() override;

  void setDelegate(ModelDownloaderDelegate* delegate) override { delegate_ = delegate; }
  void startDownload() override;
  void cancel() override;

  // The trimmed FENNOWL_DEBUG_MODEL_ENDPOINT_URL; absent when unset or blank.
  static std::optional<std::string> debugEndpointOverride(const std::map<std::string, std::string>& environment);
  // The entry's URL, or with a debug endpoint that endpoint's path + "/" +
  // the file name (its scheme, host, port and query kept).
  std::optional<QUrl> effectiveDownloadURL(const std::map<std::string, std::string>& environment) const;
  // Whether stored resume data belongs to `url`: same scheme, host, port and
  // path (query and fragment are not compared).
  static bool resumeDataMatches(const QByteArray& resumeData, const QUrl& url);
  // Lower-case hex SHA-256 of a file read in 8 MiB chunks; absent when it
  // cannot be read.
  static std::optional<std::string> sha256Hex(const std::filesystem::path& file);
  // Exact (case-sensitive) comparison with the lower-case digest.
  static bool verifySHA256(const std::filesystem::path& file, const std::string& expected);
  static std::optional<std::int64_t> statvfsFreeSpace(const std::filesystem::path& dir);

  // Each creates the model folder when missing.
  std::filesystem::path modelDir() const;
  std::filesystem::path modelPath() const;
  std::filesystem::path partPath() const;
  std::filesystem::path transferPath() const;
  std::filesystem::path resumeDataPath() const;

 private:
  void fail(const std::string& message);
  void onMetaData();
  void onReadyRead();
  void onFinished();
  class DiskWriter;

  void writeResumeData() const;
  void saveResumeDataLater();
  void completeTransfer(bool networkFailed, const std::string& networkError);
  void closeTransfer();
  void finishTransfer();
  void onVerified(bool ok);

  DownloadItem item_;
  Options options_;
  ModelDownloaderDelegate* delegate_ = nullptr;
  QNetworkAccessManager network_;
  QPointer<QNetworkReply> reply_;
  QUrl url_;
  int fd_ = -1;
  std::int64_t offset_ = 0;    // where this request's body starts in the file
  std::int64_t written_ = 0;   // bytes of the file that hold the download (some maybe still queued)
  std::int64_t base_ = 0;      // file position = base_ + bytes the writer has written
  std::unique_ptr<DiskWriter> writer_;
  bool draining_ = false;
  std::int64_t total_ = 0;     // expected size, 0 when unknown
  std::int64_t lastResumeSave_ = 0;
  int status_ = 0;
  bool acceptBody_ = false;
  bool completeOn416_ = false;
  std::optional<std::string> bodyError_;
  bool busy_ = false;
  bool cancelled_ = false;
};

// Makes a downloader for each model the setup window downloads.
ModelDownloaderFactory modelDownloaderFactory(DownloadOptions options = {});

}  // namespace fennowl::app
