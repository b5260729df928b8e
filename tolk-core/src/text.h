// Small tests on words shared by tolk's modules.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace tolk {

inline bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace tolk
