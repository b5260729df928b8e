// What running a command line would need.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolk {

enum class Capability : std::uint8_t {
  NetEgress = 0,
  NetIngress = 1,
  PipeToShell = 2,
  GitRemoteModify = 3,
  WriteInsideRepo = 4,
  WriteOutsideRepo = 5,
  DeleteInsideRepo = 6,
  DeleteOutsideRepo = 7,
  ReadSecretPath = 8,
  HistoryRewrite = 9,
  ExecDynamic = 10,
  ProcessSignal = 11,
  PrivilegeEscalation = 12,
  PackageInstall = 13,
};

inline constexpr int kCapabilityCount = 14;

// The written name, e.g. "net-egress".
std::string_view to_string(Capability c);

// A set of capabilities. Each value is held at most once; sets only grow
// (union). Iteration is always in the order of the enumeration, so any text
// built from a set is the same for the same command.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<Capability> caps) {
    for (auto c : caps) insert(c);
  }

  void insert(Capability c) { bits_ |= bit(c); }
  void merge(const CapabilitySet& other) { bits_ |= other.bits_; }
  CapabilitySet& operator|=(const CapabilitySet& other) {
    merge(other);
    return *this;
  }
  bool contains(Capability c) const { return (bits_ & bit(c)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<std::size_t>(__builtin_popcount(bits_)); }
  // Members in enumeration order.
  std::vector<Capability> to_vector() const;
  // Written names in enumeration order, joined by `sep`.
  std::string join(std::string_view sep = ", ") const;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  static constexpr std::uint16_t bit(Capability c) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(c)); }
  std::uint16_t bits_ = 0;
};

}  // namespace tolk
