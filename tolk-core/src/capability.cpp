/*
 * Turns capabilities into their hyphenated names, and a set of them into an ordered list or one
 * joined string. join builds on to_vector and to_string, so the text follows the numbering of the
 * enumerators, not the order of insertion.
 */
#include "tolk/capability.h"

namespace tolk {

std::string_view to_string(Capability c) {
  switch (c) {
    case Capability::NetEgress: return "net-egress";
    case Capability::NetIngress: return "net-ingress";
    case Capability::PipeToShell: return "pipe-to-shell";
    case Capability::GitRemoteModify: return "git-remote-modify";
    case Capability::WriteInsideRepo: return "write-inside-repo";
    case Capability::WriteOutsideRepo: return "write-outside-repo";
    case Capability::DeleteInsideRepo: return "delete-inside-repo";
    case Capability::DeleteOutsideRepo: return "delete-outside-repo";
    case Capability::ReadSecretPath: return "read-secret-path";
    case Capability::HistoryRewrite: return "history-rewrite";
    case Capability::ExecDynamic: return "exec-dynamic";
    case Capability::ProcessSignal: return "process-signal";
    case Capability::PrivilegeEscalation: return "privilege-escalation";
    case Capability::PackageInstall: return "package-install";
  }
  return "unknown";
}

std::vector<Capability> CapabilitySet::to_vector() const {
  std::vector<Capability> out;
  // Membership is tested value by value from 0 to kCapabilityCount - 1, so a new enumerator is
  // listed only if it lies below that count.
  for (int i = 0; i < kCapabilityCount; ++i) {
    auto c = static_cast<Capability>(i);
    if (contains(c)) out.push_back(c);
  }
  return out;
}

std::string CapabilitySet::join(std::string_view sep) const {
  std::string out;
  for (auto c : to_vector()) {
    // Puts the separator before each name but the first; an empty set gives an empty string.
    if (!out.empty()) out += sep;
    out += to_string(c);
  }
  return out;
}

}  // namespace tolk
