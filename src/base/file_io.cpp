/*
 * Reads files and open descriptors whole into strings, with read_file opening the path and leaving
 * the reading to read_fd, and cuts text into lines through for_each_line.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fennowl::file_io {

// The views point into the buffer behind `text`, which must outlive the returned vector.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); }, cr);
  return lines;
}

Result<std::string> read_file(const std::filesystem::path& path, bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Error(err == ENOENT ? ErrorKind::not_found : ErrorKind::other, std::strerror(err));
  }
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

Result<std::string> read_fd(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // `out` never holds more than `limit`, so the subtraction cannot wrap. With a limit of 10
      // and 8 bytes held, a read of 3 fails because 3 > 2.
      if (static_cast<std::size_t>(n) > limit - out.size())
        return Error(ErrorKind::invalid_input, fmt::format("longer than {} bytes", limit));
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return Error(std::strerror(errno));
    }
  }
}

}  // namespace fennowl::file_io
