#include "base/background_jobs.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/process_tree.h"

namespace fennowl::process {

// --- what leaves its group ------------------------------------------------------------

void become_subreaper() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) tree::set_subreaper();
}

void reap_adopted() noexcept {
  if (!tree::is_subreaper()) return;
  std::lock_guard lock(tree::adoption_mutex());
  const pid_t self = ::getpid();
  tree::for_each_process([&](const tree::ProcessEntry& e) {
    if (e.parent == self && e.state == 'Z' && !tree::is_own(e.pid)) (void)::waitpid(e.pid, nullptr, WNOHANG);
  });
}

// --- what a command leaves running ------------------------------------------------

namespace {

// Process groups whose leader (a command that has exited) is kept unreaped
// because a background job it started still runs there.
struct KeptGroups {
  std::mutex mu;
  std::vector<Child> groups;
  ~KeptGroups() { groups.clear(); }  // at exit: each drop kills its group
};

KeptGroups& kept_groups() {
  static KeptGroups kept;
  return kept;
}

// The process groups that have a member other than their leader (a
// group's leader being a zombie is no sign of life).
std::vector<pid_t> groups_with_members() {
  std::vector<pid_t> out;
  tree::for_each_process([&out](const tree::ProcessEntry& e) {
    if (e.group != e.pid && e.state != 'Z') out.push_back(e.group);
  });
  return out;
}

}  // namespace

void keep_background_jobs(Child child) {
  reap_adopted();
  KeptGroups& kept = kept_groups();
  std::lock_guard lock(kept.mu);
  const std::vector<pid_t> alive = groups_with_members();
  auto has_members = [&alive](const Child& c) {
    return std::find(alive.begin(), alive.end(), c.pid()) != alive.end();
  };
  std::erase_if(kept.groups, [&](Child& c) {
    if (has_members(c)) return false;
    (void)c.try_wait();  // reaps the leader: nothing is left to kill
    return true;
  });
  if (!child.running()) return;
  if (!child.leads_group() || !child.exited()) return;  // dropped: killed
  if (has_members(child))
    kept.groups.push_back(std::move(child));
  else
    (void)child.try_wait();
}

void end_background_jobs() {
  KeptGroups& kept = kept_groups();
  std::lock_guard lock(kept.mu);
  kept.groups.clear();  // each drop kills the group and reaps its leader
  // What left its group (a session of its own, a double fork) was adopted
  // by this process when its command ended.
  if (tree::is_subreaper()) {
    tree::kill_descendants(::getpid());
    reap_adopted();
  }
}

}  // namespace fennowl::process
