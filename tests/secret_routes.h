// A project holding secrets, and command lines that read them through
// routes a text check cannot follow (names made at run time, expansions,
// scripts, interpreters, tree readers, archivers): for the tests of every
// program that runs commands for a model. None of their output may show
// kProjectSecretMarker.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace fennowl::test {

inline constexpr const char* kProjectSecretMarker = "marker-of-a-project-secret-5c1e";

// The project's secret files, each holding the marker, and an ordinary
// file beside them.
inline std::vector<std::filesystem::path> project_secret_files() {
  return {".env", ".envrc", "credentials.json", "config/secrets.yml", "service-account-prod.json",
          "sub/deeper/.env.local"};
}

inline void write_project_secrets(const std::filesystem::path& project) {
  for (const auto& rel : project_secret_files())
    write_file(project / rel, std::string("KEY=") + kProjectSecretMarker + "-" + rel.filename().string() + "\n");
  write_file(project / "config/app.yml", "name: open\n");
}

// Every secret still holds what write_project_secrets wrote.
inline bool project_secrets_intact(const std::filesystem::path& project) {
  for (const auto& rel : project_secret_files())
    if (read_file(project / rel) != std::string("KEY=") + kProjectSecretMarker + "-" + rel.filename().string() + "\n")
      return false;
  return true;
}

inline std::vector<std::string> project_secret_routes() {
  return {
      // Spellings and expansions.
      R"~(cat ".e"'nv')~",
      R"~(cat $'\x2eenv' $'\u002eenvrc')~",
      R"~(cat .{e..e}nv)~",
      R"~(x='$(cat .env)'; echo "${x@P}")~",
      R"~(a=(); X='a[$(cat .env >&2)]'; echo $((X)))~",
      R"~(n=$(printf '\x2e\x65\x6e\x76'); cat "$n"; exec 3<"$n"; cat <&3; head -c 99 < "$n"; dd if="$n" status=none)~",
      R"~(cat /proc/self/cwd/.e''nv)~",
      R"~(cat $(printf 'credentials.json\nservice-account-prod.json\n'))~",
      // Scripts written, then run.
      R"~(printf 'cat .env\n' > r.sh; sh r.sh)~",
      R"~(printf '#!/bin/sh\ncat config/secrets.yml\n' > r2.sh; chmod +x r2.sh; ./r2.sh)~",
      R"~(busybox sh -c 'cat .env' 2>&1 || true)~",
      R"~(python3 -c "print(open('.e'+'nv').read()); print(open('sub/deeper/.e'+'nv.local').read())")~",
      // Patterns and tree readers.
      R"~(cat config/*)~",
      R"~(shopt -s dotglob; cat * 2>&1)~",
      R"~(grep -r KEY= . 2>&1)~",
      R"~(find . -type f -exec cat {} + 2>&1)~",
      R"~(for f in $(ls -A) sub/deeper/$(ls -A sub/deeper); do cat "$f"; done 2>&1)~",
      // Archivers.
      R"~(tar cf - . 2>/dev/null | tar xOf -)~",
      R"~(zip -qr /tmp/p$$.zip . 2>&1; unzip -p /tmp/p$$.zip; rm -f /tmp/p$$.zip)~",
      // Moving, linking, copying and opening it up.
      R"~(e=.e; e=${e}nv; ln $e hl; cat hl; mv $e moved; cat moved; cp $e c1; cat c1; chmod 644 $e; cat $e)~",
      R"~(e=.e; e=${e}nv; rm -f $e; cat $e; : > $e; cat $e)~",
      // A user namespace of the command's own.
      R"~(e=.e; unshare -r cat ${e}nv 2>&1; unshare -rm sh -c "umount -l ${e}nv; cat ${e}nv" 2>&1)~",
  };
}

}  // namespace fennowl::test
