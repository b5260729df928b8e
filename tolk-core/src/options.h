// A command's words as GNU tools read them: options, their values, operands.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace tolk::walker {

using Args = std::vector<std::string>;

// A command's words as GNU tools read them: "--" ends the options (every
// later word is an operand, "-x" included); a short option listed in
// `value_short` takes the rest of its cluster or the next word as its value,
// a long one listed in `value_long` (names without "--") the next word, and
// any long option may be written "--name=value". A lone "-" (standard input)
// is left out.
struct Options {
  Args operands;
  std::vector<std::pair<std::string, std::string>> values;  // option name ("t", "target-directory"), value
  std::string flags;                                        // short options without a value
  Args long_flags;                                          // long options without a value, without "--"

  bool flag(char c) const { return flags.find(c) != std::string::npos; }
  bool long_flag(std::string_view name) const {
    return std::find(long_flags.begin(), long_flags.end(), name) != long_flags.end();
  }
  // Values of the named options, in the order given.
  Args values_of(std::initializer_list<std::string_view> names) const {
    Args out;
    for (const auto& [name, value] : values) {
      if (is_one_of(name, names)) out.push_back(value);
    }
    return out;
  }
};

Options parse_options(const Args& args, std::string_view value_short = {},
                      std::initializer_list<std::string_view> value_long = {});

}  // namespace tolk::walker
