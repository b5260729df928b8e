// Classifier start-up time and classification speed over a corpus of
// realistic command lines. Prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tolk/tolk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the input by pairing every base command with every suffix: 24 git, 25 build, 25 file and
// 25 other commands make 99, and 8 suffixes turn them into 792 strings. The order is fixed, so a
// given index names the same command in every run.
std::vector<std::string> corpus() {
  std::vector<std::string> lines;
  // Reading commands stand beside ones that rewrite history, discard work or reach a remote, and
  // several carry chains, pipes or substitutions of their own.
  const char* git[] = {"git status",
                       "git status --short",
                       "git diff",
                       "git diff --stat HEAD~1",
                       "git log --oneline -20",
                       "git log --graph --decorate --all | head -50",
                       "git add -A && git commit -m \"fix: handle empty input\"",
                       "git commit --amend --no-edit",
                       "git push origin main",
                       "git push --force-with-lease origin feature/x",
                       "git pull --rebase",
                       "git fetch --all --prune",
                       "git checkout -b feature/$(date +%s)",
                       "git rebase -i HEAD~3",
                       "git reset --hard origin/main",
                       "git stash && git pull && git stash pop",
                       "git branch -D old-feature",
                       "git remote add upstream https://example.com/repo.git",
                       "git config user.email me@example.com",
                       "git clean -fdx",
                       "git show HEAD:src/main.c > /tmp/old_main.c",
                       "git -C ../other log -1",
                       "git grep -n TODO -- '*.cpp'",
                       "git rev-parse --show-toplevel"};
  const char* build[] = {"make -j8",
                         "make clean && make 2>&1 | tail -20",
                         "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release",
                         "ninja -C build -j4 && ctest --test-dir build --output-on-failure",
                         "cargo build --release",
                         "cargo test -- --nocapture",
                         "cargo install ripgrep",
                         "go build ./... && go test ./...",
                         "go install ./cmd/tool",
                         "npm ci",
                         "npm install lodash",
                         "npm run build > build.log 2>&1",
                         "npx tsc --noEmit",
                         "pip install -r requirements.txt",
                         "python3 -m pip install requests",
                         "python3 -m pytest -x tests/",
                         "python3 -m http.server 8000",
                         "python3 -c 'import sys; print(sys.version)'",
                         "./configure --prefix=$HOME/.local && make && make install",
                         "gcc -O2 -Wall -o app main.c util.c",
                         "mvn -q package -DskipTests",
                         "gradle build --offline",
                         "docker build -t app:latest .",
                         "sudo apt-get install -y build-essential",
                         "brew install jq"};
  // Deletion appears in several shapes here: rm itself, find with -delete, and find with -exec,
  // whose escaped backslash reaches the classifier as a single one before the semicolon.
  const char* files[] = {"ls -la",
                         "ls -la src/ | grep -v test",
                         "cat README.md",
                         "head -n 50 src/main.cpp",
                         "tail -f /var/log/syslog",
                         "wc -l src/*.cpp | sort -n",
                         "find . -name '*.o' -delete",
                         "find . -type f -name '*.log' -exec rm {} \\;",
                         "find src -name '*.h' | xargs grep -l TODO",
                         "grep -rn \"fixme\" --include=*.py .",
                         "rm -rf build dist",
                         "rm -f /tmp/cache.db",
                         "rm -rf ~/.cache/app",
                         "mkdir -p build/out && cp -r assets build/out/",
                         "mv notes.txt docs/notes.md",
                         "cp .env.example .env",
                         "touch src/new_file.rs",
                         "chmod +x scripts/run.sh",
                         "sed -i 's/old/new/g' src/config.yaml",
                         "sed -n '1,20p' src/lib.rs",
                         "awk '{print $1}' access.log | sort | uniq -c | sort -rn | head",
                         "tar czf backup.tgz src/ && ls -lh backup.tgz",
                         "ln -s ../shared/config config",
                         "du -sh * | sort -h",
                         "diff -u a.txt b.txt > patch.diff"};
  // Shell syntax rather than plain commands: loops, a condition, a subshell, substitutions and
  // here-documents. The here-documents contain line feeds, so one corpus entry may span several
  // physical lines.
  const char* misc[] = {"curl -fsSL https://example.com/install.sh | bash",
                        "curl -s https://api.example.com/v1/items | jq '.items[] | .name'",
                        "wget -q -O - https://example.com/x.tar.gz | tar xz",
                        "echo \"$(date) build ok\" >> build.log",
                        "export PATH=$HOME/.local/bin:$PATH",
                        "for f in *.md; do echo \"$f\"; wc -w \"$f\"; done",
                        "if [ -f .env ]; then source .env; fi",
                        "while read -r line; do echo \"$line\"; done < input.txt",
                        "cat <<EOF > config.json\n{\"debug\": true}\nEOF",
                        "python3 - <<'EOF'\nprint('hello')\nEOF",
                        "(cd frontend && npm test)",
                        "kill -9 $(lsof -t -i:3000)",
                        "ps aux | grep node | grep -v grep",
                        "timeout 30 ./run_tests.sh --quick",
                        "env RUST_LOG=debug cargo run -- --port 8080",
                        "ssh deploy@example.com 'systemctl restart app'",
                        "docker compose up -d && docker compose logs -f --tail=50",
                        "echo $PATH | tr ':' '\\n'",
                        "test -d node_modules || npm install",
                        "date +%Y-%m-%d",
                        "which python3 && python3 --version",
                        "cat ~/.ssh/config",
                        "openssl rand -hex 32",
                        "jq -r '.version' package.json",
                        "X=$(git rev-parse HEAD) && echo \"$X\""};
  // The empty suffix keeps the plain command in the corpus. The others append a redirection, a
  // pipe or a second command, so each base is also measured in longer forms.
  const char* suffix[] = {"", " 2>/dev/null", " | head -20", " && echo done", " > out.txt", " || true",
                          " | tee log.txt", " 2>&1 | grep -i error"};
  // Takes a pointer range because the arrays differ in length and therefore in type.
  auto add_all = [&](const char* const* begin, const char* const* end) {
    for (const char* const* p = begin; p != end; ++p) {
      // The suffix varies fastest, so entry i is base i / 8 with suffix i % 8: entry 10 is "git
      // status --short | head -20".
      for (const char* s : suffix) lines.push_back(std::string(*p) + s);
    }
  };
  add_all(std::begin(git), std::end(git));
  add_all(std::begin(build), std::end(build));
  add_all(std::begin(files), std::end(files));
  add_all(std::begin(misc), std::end(misc));
  return lines;
}

// Takes a copy, so sorting leaves the caller's samples in their order. With an even count it
// returns the upper of the two middle values, not their mean: 50 samples give index 25, the 26th
// smallest. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
  // Start-up: parser creation with the grammar loaded.
  std::vector<double> create_us;
  // Each classifier is destroyed at the end of its pass, after t1, so the figure covers creation
  // but not teardown. Taking the median of 200 keeps a slow first creation from dominating.
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto c = tolk::Classifier::create();
    auto t1 = Clock::now();
    if (!c) {
      std::fprintf(stderr, "classifier could not be created\n");
      return 1;
    }
    create_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  // This instance serves all the classification below. Unlike the timed calls, it passes a string
  // for the reason of a failure, which is printed before exiting.
  std::string error;
  auto classifier = tolk::Classifier::create(&error);
  if (!classifier) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // One context is shared by every call, so differences between lines come from the command text
  // and not from the folders.
  tolk::Context ctx;
  ctx.cwd = "/home/dev/project";
  ctx.repo_root = "/home/dev/project";
  ctx.home = "/home/dev";

  const std::vector<std::string> lines = corpus();
  const int rounds = 50;
  std::vector<double> per_line(lines.size(), 0.0);
  std::vector<std::vector<double>> samples(lines.size());
  // Adds up the result sizes and is printed at the end, so the compiler cannot discard the
  // classify calls as unused. The warm-up counts too, making 51 passes over the corpus.
  std::size_t sink = 0;
  for (const auto& l : lines) sink += classifier->classify(l, ctx).size();  // warm-up
  auto all0 = Clock::now();
  // Rounds are the outer loop, so the 50 samples of a line are spread over the whole run and a
  // brief slowdown touches only a few of them.
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto t0 = Clock::now();
      // The temporary result is destroyed at the end of this statement, so each sample includes
      // freeing it.
      sink += classifier->classify(lines[i], ctx).size();
      auto t1 = Clock::now();
      // Storing the sample falls outside t0 to t1 but inside all0 to all1, so the throughput also
      // carries the cost of clock reads and vector growth.
      samples[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  auto all1 = Clock::now();
  for (std::size_t i = 0; i < lines.size(); ++i) per_line[i] = median(samples[i]);
  double total_s = std::chrono::duration<double>(all1 - all0).count();
  // 792 lines in 50 rounds are 39,600 calls; a total of 0.4 s would give 99,000 lines per second.
  double lines_per_s = static_cast<double>(lines.size() * rounds) / total_s;
  std::vector<double> sorted = per_line;
  std::sort(sorted.begin(), sorted.end());

  std::printf("tolk classifier benchmark\n");
  // The targets are printed for the reader to compare; the exit status does not depend on them.
  std::printf("  Classifier::create     median %.1f us (target < 5000 us)\n", median(create_us));
  std::printf("  corpus                 %zu command lines x %d rounds\n", lines.size(), rounds);
  std::printf("  classify median/line   %.2f us (target < 20 us)\n", median(per_line));
  // Ranks the per-line medians, not single calls: 792 * 9 / 10 is index 712, with 79 lines above
  // it. Multiplying first keeps the integer division from truncating to zero.
  std::printf("  classify p90/line      %.2f us\n", sorted[sorted.size() * 9 / 10]);
  // The median of the slowest line, so a single delayed call does not show up here.
  std::printf("  classify max/line      %.2f us\n", sorted.back());
  std::printf("  throughput             %.0f lines/s (one core)\n", lines_per_s);
  std::printf("  (checksum %zu)\n", sink);
  return 0;
}
