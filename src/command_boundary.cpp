#include "command_boundary.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "base/paths.h"

namespace fennowl::command_boundary {

namespace fs = std::filesystem;

// --- the check ----------------------------------------------------------------------

Verdict verdict_for(const tolk::CapabilitySet& caps) {
  using tolk::Capability;
  if (caps.contains(Capability::PipeToShell)) return {Verdict::Kind::Deny, {Capability::PipeToShell}, caps};
  tolk::CapabilitySet confirm;
  for (Capability c : caps.to_vector())
    if (c != Capability::WriteInsideRepo && c != Capability::DeleteInsideRepo) confirm.insert(c);
  if (!confirm.empty()) return {Verdict::Kind::Confirm, confirm, caps};
  return {Verdict::Kind::Allow, {}, caps};
}

Result<Verdict> classify_command(std::string_view command, const fs::path& project) {
  std::string why;
  auto classifier = tolk::Classifier::create(&why);
  if (!classifier) return Error(why.empty() ? std::string("failed to build the command classifier") : why);
  tolk::Context context;
  context.cwd = project;
  context.repo_root = project;
  context.home = paths::home().value_or("/tmp");
  return verdict_for(classifier->classify(command, context));
}

std::optional<std::string> refusal_text(const Verdict& verdict) {
  switch (verdict.kind) {
    case Verdict::Kind::Deny:
      return tolk::denial_text(verdict.listed);
    case Verdict::Kind::Confirm:
      return tolk::confirmation_text(verdict.listed);
    case Verdict::Kind::Allow:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view command, const fs::path& project) {
  auto verdict = classify_command(command, project);
  if (!verdict) return fmt::format("Error executing command: {}", verdict.error());
  return refusal_text(*verdict);
}

// --- the environment --------------------------------------------------------------

std::vector<process::EnvVar> command_environment(const env::Vars& from, Inherit inherit,
                                                 const std::vector<process::EnvVar>& overrides) {
  std::vector<process::EnvVar> vars;
  vars.reserve(from.size() + overrides.size());
  for (const auto& [name, value] : from) {
    if (inherit == Inherit::without_credentials && env::is_secret(name, value)) continue;
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&name = name](const process::EnvVar& v) { return v.first == name; });
    if (!replaced) vars.emplace_back(name, value);
  }
  vars.insert(vars.end(), overrides.begin(), overrides.end());
  return vars;
}

// --- the kernel boundary --------------------------------------------------------------

Result<Prepared> prepare(process::Command command, const std::optional<sandbox::Policy>& confine,
                         const env::Vars& from, Inherit inherit, const std::vector<process::EnvVar>& overrides) {
  Prepared out;
  if (confine && sandbox::support().available()) {
    auto confinement = sandbox::Confinement::prepare(*confine);
    FENNOWL_TRY(confinement);
    out.confinement = std::move(*confinement);
  }
  command.env = process::Environment::exactly(command_environment(from, inherit, overrides));
  if (out.confinement) command.hook = out.confinement->hook();
  out.command = std::move(command);
  return out;
}

// --- background jobs --------------------------------------------------------------------

namespace {

// Process groups whose leader (a shell that has exited) is kept unreaped
// because a background job it started still runs there: the zombie keeps
// the group's id ours, so that the group can be killed later.
struct BackgroundJobs {
  std::mutex mu;
  std::vector<process::Child> groups;
  ~BackgroundJobs() { groups.clear(); }  // at exit: each drop kills its group
};

BackgroundJobs& background_jobs() {
  static BackgroundJobs jobs;
  return jobs;
}

// The process groups that have a member other than their leader, from
// /proc (a group's leader being a zombie is no sign of life).
std::vector<pid_t> groups_with_members() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read
    // after its last ")".
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != pid && state != 'Z') out.push_back(static_cast<pid_t>(pgrp));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

void keep_background_jobs(process::Child child) {
  BackgroundJobs& jobs = background_jobs();
  std::lock_guard lock(jobs.mu);
  const std::vector<pid_t> alive = groups_with_members();
  auto has_members = [&alive](const process::Child& c) {
    return std::find(alive.begin(), alive.end(), c.pid()) != alive.end();
  };
  std::erase_if(jobs.groups, [&](process::Child& c) {
    if (has_members(c)) return false;
    (void)c.try_wait();  // reaps the leader: nothing is left to kill
    return true;
  });
  if (has_members(child))
    jobs.groups.push_back(std::move(child));
  else
    (void)child.try_wait();
}

void end_background_jobs() {
  BackgroundJobs& jobs = background_jobs();
  std::lock_guard lock(jobs.mu);
  jobs.groups.clear();  // each drop kills the group and reaps its leader
}

}  // namespace fennowl::command_boundary
