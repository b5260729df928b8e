// The trained context read from a GGUF header, on any bytes: it ends, finds
// a context only in a header that begins with the GGUF signature, and a
// header it answered for completely answers the same with more bytes after
// it.
#include <string>

#include "fuzz_check.h"
#include "gguf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fennowl::fuzz::as_text(data, size);
  const auto answer = fennowl::gguf_file::trained_context_in(bytes);
  if (answer.context) {
    FUZZ_CHECK(bytes.substr(0, 4) == "GGUF");
    FUZZ_CHECK(*answer.context > 0);
  }
  if (answer.complete) {
    const std::string longer = std::string(bytes) + std::string(64, '\x01');
    FUZZ_CHECK(fennowl::gguf_file::trained_context_in(longer).context == answer.context);
  }
  return 0;
}
