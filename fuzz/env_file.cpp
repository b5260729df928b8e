// The two readers of the app-support .env file (the app's and the proxy's)
// on any text: every pair has a key and a value, a key holds no "=" and no
// line break; on text of printable ASCII, spaces and line feeds the two
// readers find the same pairs; and a pair the app's writer accepts reads
// back as itself.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/env_file.h"
#include "fuzz_check.h"
#include "proxy/env_file.h"

namespace {

// A folder of the temporary folder for the writer's file, removed when the
// program ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "fuzz-env-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
    path = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  const auto app = fennowl::app::parseEnv(text);
  const auto proxy = fennowl::proxy::env_file::parse_env(text);
  for (const auto* pairs : {&app, &proxy}) {
    for (const auto& [key, value] : *pairs) {
      FUZZ_CHECK(!key.empty() && !value.empty());
      FUZZ_CHECK(key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
    }
  }
  bool plain = true;
  for (char c : text) plain = plain && (c == '\n' || (c >= ' ' && c < 0x7f));
  if (plain) FUZZ_CHECK(app == proxy);

  // The writer, on a file of its own: each pair it accepts reads back.
  static const ScratchDir dir;
  const fennowl::app::AppSupportEnv file(dir.path / ".env");
  std::filesystem::remove(dir.path / ".env");
  for (const auto& [key, value] : app) {
    if (!file.setValue(key, value)) continue;
    const auto back = file.load();
    FUZZ_CHECK(fennowl::app::firstEnvValue(back, key) == value);
    break;  // one write per input keeps the target quick
  }
  return 0;
}
