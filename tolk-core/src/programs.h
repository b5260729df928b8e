// What the scripts of sed and awk given on the command line do beyond
// editing their input: the files they read and write, and the commands
// they run (sed's e and s///e, awk's system(), pipes and getline from a
// command). Read from the text alone, like everything in the classifier.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolk::programs {

struct Effects {
  std::vector<std::string> reads;   // files read (sed r/R, awk getline < "file", @include)
  std::vector<std::string> writes;  // files written (sed w/W and s///w, awk print > "file")
  std::vector<std::string> code;    // command lines run as written (sed's "e command")
  bool runs_unknown = false;        // runs a command the text does not show (s///e, system(), pipes)
  bool unknown_file = false;        // reads or writes a file whose name only run time knows
  bool unknown_write = false;       // of which one is written
  void merge(const Effects& other);
};

// A sed script (the text of -e or the script operand).
Effects sed_script(std::string_view script);

// An awk program text.
Effects awk_program(std::string_view program);

// The inline scripts of a sed or awk command line; nothing for any other
// command. Writes to /dev/stdout and /dev/stderr are the program's output
// and are left out.
Effects inline_program_effects(std::string_view name, const std::vector<std::string>& args);

}  // namespace tolk::programs
