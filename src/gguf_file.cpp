#include "gguf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fennowl::gguf_file {

std::optional<std::string> problem(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Non-blocking, so that a FIFO named by mistake does not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fmt::format("The model file {} does not exist.", name);
    return fmt::format("The model file {} cannot be read: {}.", name, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return fmt::format("{} is not a model file: it is {}.", name, folder ? "a folder" : "not a regular file");
  }
  char magic[4] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fmt::format("The model file {} cannot be read: {}.", name, std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) return fmt::format("{} is not a GGUF model file: it is empty.", name);
  if (got < sizeof magic) return fmt::format("{} is not a GGUF model file: it is too short to be one.", name);
  if (std::memcmp(magic, "GGUF", 4) != 0)
    return fmt::format("{} is not a GGUF model file: it does not begin with the GGUF signature.", name);
  return std::nullopt;
}

}  // namespace fennowl::gguf_file
