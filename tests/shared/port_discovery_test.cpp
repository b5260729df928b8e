#include "port_discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl::port_discovery {
namespace {

using Ports = std::vector<std::uint16_t>;

Ports sorted(Ports p) {
  std::sort(p.begin(), p.end());
  return p;
}

TEST(PortDiscoveryTest, PortDirIsUnderHome) {
  auto dir = port_dir(std::string("/home/ada"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->string(), "/home/ada/Library/Application Support/Fennowl");
}

TEST(PortDiscoveryTest, HomeUnsetOrNotUtf8Fails) {
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("/home/\xFF")}) {
    auto dir = port_dir(home);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(fmt::format("{:#}", dir.error()), "$HOME must be set");
    auto ports = candidate_ports(home);
    ASSERT_FALSE(ports.ok());
    EXPECT_EQ(fmt::format("{:#}", ports.error()), "$HOME must be set");
  }
}

TEST(PortDiscoveryTest, FileNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"server-8787.json", 8787},
      {"server-+8788.json", 8788},
      {"server-0.json", 0},
      {"server-08787.json", 8787},
      {"server-65535.json", 65535},
      {"server-65536.json", std::nullopt},
      {"server-99999999999999999999.json", std::nullopt},
      {"server--1.json", std::nullopt},
      {"server-+.json", std::nullopt},
      {"server-++1.json", std::nullopt},
      {"server-.json", std::nullopt},
      {"server-8787.json.lock", std::nullopt},
      {"server-ports.json", std::nullopt},
      {"server-87a7.json", std::nullopt},
      {"server- 8787.json", std::nullopt},
      {"Server-8787.json", std::nullopt},
      {"server-8787.JSON", std::nullopt},
      {"server-\xFF.json", std::nullopt},
      {"server.json", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_port_file_name(name), want);
  }
}

TEST(PortDiscoveryTest, ListsPortFilesOnlyByName) {
  test::TempDir home;
  const auto dir = home / "Library/Application Support/Fennowl";
  test::write_file(dir / "server-8787.json", R"({"port": 8787})");
  test::write_file(dir / "server-8787.json.lock", "");
  test::write_file(dir / "server-08788.json", "");  // emptied by the app: still counts
  test::write_file(dir / "server-8788.json", "not json at all");
  std::filesystem::create_directories(dir / "server-9000.json");  // a folder counts too
  test::write_file(dir / "server-70000.json", "");
  test::write_file(dir / "models.json", "");
  test::write_file(dir / "server-\xFE.json", "");

  auto ports = candidate_ports(home.path().string());
  ASSERT_TRUE(ports.ok());
  // Neither sorted nor made unique by the scan; compared here as a multiset.
  EXPECT_EQ(sorted(*ports), (Ports{8787, 8788, 8788, 9000}));
}

TEST(PortDiscoveryTest, NothingToListGivesEmpty) {
  test::TempDir home;
  const auto dir = home / "Library/Application Support/Fennowl";
  // Missing folder.
  EXPECT_EQ(candidate_ports(home.path().string()).value(), Ports{});
  // Empty folder.
  std::filesystem::create_directories(dir);
  EXPECT_EQ(candidate_ports(home.path().string()).value(), Ports{});
  // Only lock files.
  test::write_file(dir / "server-8787.json.lock", "");
  test::write_file(dir / "server-8788.json.lock", "");
  EXPECT_EQ(candidate_ports(home.path().string()).value(), Ports{});
  // The folder path is a file.
  test::TempDir other;
  test::write_file(other / "Library/Application Support/Fennowl", "");
  EXPECT_EQ(candidate_ports(other.path().string()).value(), Ports{});
}

TEST(PortDiscoveryTest, PortIsFreeUnlessSomethingListens) {
  // Servers set SO_REUSEADDR themselves (llama-server does); their
  // TIME_WAIT ends carry it.
  const int listener = test::loopback_socket(0, true);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::uint16_t port = test::bound_port(listener);
  EXPECT_FALSE(is_port_free(port));

  // A connection closed by the server side leaves its end in TIME_WAIT on the
  // port: that does not make the port look taken once the listener is gone.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  ::close(listener);
  char byte;
  (void)!::read(client, &byte, 1);  // the server's FIN
  ::close(client);
  EXPECT_TRUE(is_port_free(port));
}

}  // namespace
}  // namespace fennowl::port_discovery
