/*
 * Turns a manifest entry into llama-server's argument list and prepares the log file that list
 * names. buildArguments settles the memory-dependent settings first, then appends options group by
 * group, leaving out those the entry does not set. It is not a pure function: through llamaLogPath
 * each call rotates the port's log, so it belongs to an actual launch and not to a mere look at
 * the arguments.
 */
#include "core/launch_arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/paths.h"
#include "core/owner_only.h"
#include "model_manifest.h"

namespace fennowl::app {

namespace fs = std::filesystem;

fs::path logDirectory(const std::string& home) { return paths::logs_dir(home); }

fs::path llamaLogPath(const fs::path& logDir, std::uint16_t port) {
  (void)ensureOwnerOnlyFolder(logDir);
  const fs::path log = logDir / fmt::format("llama-server-{}.log", port);
  const fs::path prev = logDir / fmt::format("llama-server-{}.prev.log", port);
  std::error_code ec;
  // The second launch on port 8080 moves the first log to llama-server-8080.prev.log, and the
  // third launch drops it. A failure in any of these steps does not stop the launch.
  if (fs::exists(log, ec)) {
    fs::remove(prev, ec);
    fs::rename(log, prev, ec);
    makeOwnerOnly(prev);
  }
  // Made here owner-only: llama-server opens it as it finds it.
  if (const int fd = openOwnerOnly(log, O_WRONLY | O_CREAT | O_TRUNC); fd >= 0) ::close(fd);
  return log;
}

std::vector<std::string> buildArguments(const ModelDefinition& entry, const fs::path& modelPath, std::uint16_t port,
                                        std::int64_t ramGB, const fs::path& logDir) {
  // From here on only `m` is read, since `entry` still has the values from before the RAM tier was
  // applied.
  const ModelDefinition m = entry.resolved(ramGB);
  // The order matters only within a pair: each option is directly followed by its value.
  // ModelServerPorts::isOwnLlamaServer later looks for the --log-file pair to recognise servers
  // launched this way.
  std::vector<std::string> a = {
      "--model",        modelPath.string(),
      "--port",         std::to_string(port),
      "--host",         "127.0.0.1",
      "--ctx-size",     std::to_string(m.ctx_size.value_or(kDefaultContextSize)),
      "--n-gpu-layers", std::to_string(m.n_gpu_layers.value_or(-1)),
      "--jinja",
      "--log-file",     llamaLogPath(logDir, port).string(),
      "--log-verbosity", "4",
  };
  if (m.mmproj_filename && !m.mmproj_filename->empty()) {
    // The projector is expected beside the model file. If it is not there, the option is left out
    // and the model starts without it.
    const fs::path projector = modelPath.parent_path() / *m.mmproj_filename;
    std::error_code ec;
    if (fs::exists(projector, ec)) a.insert(a.end(), {"--mmproj", projector.string()});
  }
  if (m.cache_type_k) a.insert(a.end(), {"--cache-type-k", *m.cache_type_k});
  if (m.cache_type_v) a.insert(a.end(), {"--cache-type-v", *m.cache_type_v});
  // An absent n_slots and an explicit 0 both mean one slot without the sharing options. A value of
  // 4 gives --parallel 4 --kv-unified --cache-idle-slots.
  if (m.n_slots.value_or(0) == 0) {
    a.insert(a.end(), {"--parallel", "1"});
  } else {
    a.insert(a.end(), {"--parallel", std::to_string(*m.n_slots), "--kv-unified", "--cache-idle-slots"});
  }
  if (m.cache_ram_mib) a.insert(a.end(), {"--cache-ram", std::to_string(*m.cache_ram_mib)});
  // The draft settings count only together with spec_type; without it they are ignored even when
  // the entry has them.
  if (m.spec_type) {
    a.insert(a.end(), {"--spec-type", *m.spec_type});
    if (m.spec_draft_n_max) a.insert(a.end(), {"--spec-draft-n-max", std::to_string(*m.spec_draft_n_max)});
    if (m.cache_type_k_draft) a.insert(a.end(), {"--cache-type-k-draft", *m.cache_type_k_draft});
    if (m.cache_type_v_draft) a.insert(a.end(), {"--cache-type-v-draft", *m.cache_type_v_draft});
  }
  // These sampling values are the same for every model and cannot be set in the manifest.
  a.insert(a.end(), {"--temp", "0.6", "--top-p", "0.95", "--top-k", "20", "--min-p", "0.0", "--repeat-penalty", "1.0",
                     "--presence-penalty", "0.0"});
  if (m.reasoning) a.insert(a.end(), {"--reasoning", *m.reasoning});
  // The test is for presence, so a budget of 0 is passed on too.
  if (m.reasoning_budget) {
    a.insert(a.end(), {"--reasoning-budget", std::to_string(*m.reasoning_budget), "--reasoning-budget-message",
                       model_manifest::kReasoningBudgetMessage});
  }
  return a;
}

}  // namespace fennowl::app
