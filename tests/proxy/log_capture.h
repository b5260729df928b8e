// Captures the proxy's log lines for a test.
#pragma once

#include <string>
#include <vector>

#include "proxy/log.h"
#include "test_support.h"

namespace fennowl::proxy::testing {

// Installs a log that writes every level, without colour, to a temporary
// file; removes it again at the end of the scope.
class LogCapture {
 public:
  explicit LogCapture(plog::Filter filter = plog::Filter(plog::Level::trace)) {
    plog::init(std::move(filter), file_.get(), false);
  }
  ~LogCapture() { plog::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, each without its time stamp ("INFO target: message k=v").
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& line : test::lines_of(file_.text())) {
      const auto space = line.find(' ');
      std::string rest = space == std::string::npos ? line : line.substr(space + 1);
      const auto first = rest.find_first_not_of(' ');
      out.push_back(first == std::string::npos ? rest : rest.substr(first));
    }
    return out;
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  test::CapturedFile file_;
};

}  // namespace fennowl::proxy::testing
