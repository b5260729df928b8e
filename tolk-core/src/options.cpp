/*
 * Sorts a command's words into operands, flags and option values in one pass, where the caller's
 * two lists decide which options consume the following word.
 */
#include "options.h"

namespace tolk::walker {

Options parse_options(const Args& args, std::string_view value_short,
                      std::initializer_list<std::string_view> value_long) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o.operands.insert(o.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      o.operands.push_back(a);
      continue;
    }
    if (a == "-") continue;
    if (a[1] == '-') {
      std::size_t eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        // An "=" always makes a value, even for names missing from value_long.
        o.values.emplace_back(std::move(name), a.substr(eq + 1));
      } else if (is_one_of(name, value_long) && i + 1 < args.size()) {
        o.values.emplace_back(std::move(name), args[++i]);
      } else {
        // A value_long option that is the last word also lands here.
        o.long_flags.push_back(std::move(name));
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (value_short.find(a[j]) == std::string_view::npos) {
        o.flags += a[j];
        continue;
      }
      // With "t" in value_short, "-vtdir" and "-vt dir" both give flag v and value t=dir; a final
      // "-vt" records only v.
      if (j + 1 < a.size()) {
        o.values.emplace_back(std::string(1, a[j]), a.substr(j + 1));
      } else if (i + 1 < args.size()) {
        o.values.emplace_back(std::string(1, a[j]), args[++i]);
      }
      break;
    }
  }
  return o;
}

}  // namespace tolk::walker
