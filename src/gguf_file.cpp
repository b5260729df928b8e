/*
 * Checks that a file starts like a GGUF model and extracts the trained context length from its
 * header. For the context, ever longer prefixes of the file are parsed from the start until one
 * gives a final answer. The Reader used for parsing remembers whether it ran past the end of its
 * bytes. That flag separates a header that was merely cut short, where more bytes may help, from a
 * malformed one, where they cannot.
 */
#include "gguf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace fennowl::gguf_file {

std::optional<std::string> problem(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Non-blocking, so that a FIFO named by mistake does not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved before the message is built, since formatting may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fmt::format("The model file {} does not exist.", name);
    return fmt::format("The model file {} cannot be read: {}.", name, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st was zeroed, so when fstat itself fails this is false and the message says "not a regular
    // file".
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return fmt::format("{} is not a model file: it is {}.", name, folder ? "a folder" : "not a regular file");
  }
  char magic[4] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until four are there or the
  // file ends. Afterwards got tells an empty file (0) from one that is too short (1 to 3).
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

namespace {

// Little-endian reads from the header, each checked against its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ran_out() const { return ran_out_; }
  std::size_t left() const { return bytes_.size() - at_; }

  // Builds the number byte by byte, lowest first, so the result does not depend on the machine's
  // byte order: the bytes 00 20 00 00 give 0x2000, which is 8192. width must be at most 8. When
  // too few bytes are left, the position stays where it was.
  std::optional<std::uint64_t> uint(std::size_t width) {
    if (left() < width) return out();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += width;
    return v;
  }
  bool skip(std::uint64_t n) {
    if (left() < n) {
      out();
      return false;
    }
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  // A string is an 8-byte length followed by that many bytes. The result is a view into the
  // header, valid only as long as the caller's buffer is, so what must outlive the parse is
  // copied.
  std::optional<std::string_view> string() {
    const auto n = uint(8);
    if (!n) return std::nullopt;
    if (left() < *n) return out();
    const std::string_view s = bytes_.substr(at_, static_cast<std::size_t>(*n));
    at_ += static_cast<std::size_t>(*n);
    return s;
  }

 private:
  // The one place where the flag is set; it is never cleared, so a single failed read marks the
  // whole parse as short of bytes.
  std::nullopt_t out() {
    ran_out_ = true;
    return std::nullopt;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ran_out_ = false;
};

// The order is the meaning: each value is the type number stored in the file, counted from 0, so
// kString is 8 and kArray 9. Inserting or moving a name would misread every header.
enum Type : std::uint32_t { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64 };

std::optional<std::size_t> fixed_width(std::uint64_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return std::nullopt;
  }
}

// Skips one value of `type`; arrays hold values of one type, and an array
// of arrays goes at most `depth` deep. False when the header is malformed
// or ends first.
bool skip_value(Reader& r, std::uint64_t type, int depth) {
  if (const auto width = fixed_width(type)) return r.skip(*width);
  if (type == kString) return r.string().has_value();
  // An unknown type or too deep an array fails without setting the ran-out flag, so the header
  // counts as malformed and no more of it is read.
  if (type != kArray || depth <= 0) return false;
  const auto element = r.uint(4);
  const auto count = r.uint(8);
  if (!element || !count) return false;
  if (const auto width = fixed_width(*element)) {
    // Dividing avoids the overflow that count times width could cause with a huge count. Skipping
    // one byte more than is left fails on purpose, and so records that the header ran out.
    if (*count > r.left() / *width) return r.skip(r.left() + 1);  // runs out
    return r.skip(*count * *width);
  }
  // Each string or array takes 8 bytes at least: the loop is bounded by
  // what is left.
  for (std::uint64_t i = 0; i < *count; ++i)
    if (!skip_value(r, *element, depth - 1)) return false;
  return true;
}

}  // namespace

ContextAnswer trained_context_in(std::string_view header) {
  constexpr std::uint64_t kMaxKeys = 1u << 16;
  constexpr int kMaxArrayDepth = 2;
  Reader r(header);
  // No context, and complete only if the bytes did not run out: a wrong signature is final, a
  // header cut in the middle of a key is not.
  const auto incomplete = [&r]() { return ContextAnswer{std::nullopt, !r.ran_out()}; };
  if (!r.skip(4) || header.substr(0, 4) != "GGUF") return incomplete();
  const auto version = r.uint(4);
  if (!version || *version < 2) return incomplete();  // version 1 counts in 32 bits
  const auto tensors = r.uint(8);
  const auto keys = r.uint(8);
  if (!tensors || !keys) return incomplete();
  std::optional<std::string> architecture;
  std::string wanted;
  // Contexts met before the architecture was known, by key.
  std::optional<std::pair<std::string, std::uint64_t>> early;
  for (std::uint64_t k = 0; k < std::min<std::uint64_t>(*keys, kMaxKeys); ++k) {
    const auto key = r.string();
    const auto type = r.uint(4);
    if (!key || !type) return incomplete();
    if (*key == "general.architecture" && *type == kString) {
      const auto value = r.string();
      if (!value) return incomplete();
      architecture = std::string(*value);
      wanted = *architecture + ".context_length";
      if (early && early->first == wanted) return {static_cast<std::uint32_t>(early->second), true};
      continue;
    }
    if (key->ends_with(".context_length") && (*type == kU32 || *type == kU64 || *type == kI32 || *type == kI64)) {
      const auto value = r.uint(*type == kU32 || *type == kI32 ? 4 : 8);
      if (!value) return incomplete();
      // Signed values were read as unsigned. A 32-bit -1 arrives as 0xFFFFFFFF and fails the last
      // test; a negative 64-bit value is far above 0xFFFFFFFF and fails the second. Zero is no
      // context either.
      const bool usable = *value > 0 && *value <= 0xFFFFFFFFu && (*type != kI32 || *value < 0x80000000u);
      if (architecture && *key == wanted) {
        // The right key with an unusable value settles the matter: there is no context, and more
        // bytes would not change that.
        if (!usable) return {};
        return {static_cast<std::uint32_t>(*value), true};
      }
      if (!architecture && usable && !early) early = std::pair(std::string(*key), *value);
      continue;
    }
    if (!skip_value(r, *type, kMaxArrayDepth)) return incomplete();
  }
  // The keys were walked, up to the limit, without an answer; complete stays true, so the caller
  // stops reading.
  return {};
}

std::optional<std::uint32_t> trained_context(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO named by mistake does not hang the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Read in growing pieces until the answer is known: the keys before the
  // tokenizer's come early in a header.
  std::string header;
  // Doubling from 64 KiB reaches the 8 MiB limit at the eighth piece. Bytes already read are kept,
  // and only the parsing starts again from the beginning.
  std::size_t want = 64 * 1024;
  ContextAnswer answer;
  for (;;) {
    const std::size_t had = header.size();
    header.resize(want);
    std::size_t got = had;
    while (got < want) {
      const ssize_t n = ::read(fd, header.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    header.resize(got);
    answer = trained_context_in(header);
    // got below want means that the file ended or a read failed, so another round could not bring
    // more.
    if (answer.complete || got < want || want >= kMaxHeaderBytes) break;
    want = std::min(want * 2, kMaxHeaderBytes);
  }
  ::close(fd);
  return answer.context;
}

}  // namespace fennowl::gguf_file
