/*
 * Checks the written names of capabilities and the set that collects them: equality, size, order
 * of listing, union and membership.
 */
#include "tolk/tolk.h"

#include <gtest/gtest.h>

namespace tolk {
namespace {

TEST(Capability, WrittenNames) {
  EXPECT_EQ(to_string(Capability::PrivilegeEscalation), "privilege-escalation");
  EXPECT_EQ(to_string(Capability::ReadSecretPath), "read-secret-path");
  EXPECT_EQ(to_string(Capability::NetEgress), "net-egress");
  EXPECT_EQ(to_string(Capability::PackageInstall), "package-install");
  // Pins the enumerator's number, so inserting or reordering values before it makes the test fail.
  EXPECT_EQ(static_cast<int>(Capability::ExecDynamic), 10);
}

TEST(CapabilitySet, ListsInFixedOrderWhateverTheInsertionOrder) {
  CapabilitySet a{Capability::PackageInstall, Capability::NetEgress, Capability::ExecDynamic};
  CapabilitySet b;
  b.insert(Capability::ExecDynamic);
  b.insert(Capability::NetEgress);
  b.insert(Capability::PackageInstall);
  // A second insert of the same capability changes nothing: the size below stays 3.
  b.insert(Capability::NetEgress);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 3u);
  // This order matches neither the insertion order of a nor that of b.
  EXPECT_EQ(a.join(), "net-egress, exec-dynamic, package-install");
  EXPECT_EQ(b.join(", "), a.join(", "));
  EXPECT_EQ(CapabilitySet{}.join(), "");
}

TEST(CapabilitySet, UnionOnlyGrows) {
  CapabilitySet a{Capability::NetEgress};
  a |= CapabilitySet{Capability::PipeToShell};
  a |= CapabilitySet{};
  EXPECT_TRUE(a.contains(Capability::NetEgress));
  EXPECT_TRUE(a.contains(Capability::PipeToShell));
  EXPECT_FALSE(a.contains(Capability::NetIngress));
}

}  // namespace
}  // namespace tolk
