// Covers in a confined command's own mount namespace: every use of a
// covered file, folder or socket fails, a place gone since it was listed is
// skipped, and the socket names are read from the kernel's table.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mount_cover.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/sandbox.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(MountCover, SocketNamesAreReadFromTheKernelsTable) {
  const std::string head = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  // Only absolute paths on complete lines count. The first case has four entries and yields two
  // names: the abstract name starting with @ and the entry without a path are passed over, and a
  // path with a space is kept whole.
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {head + "0000000000000000: 00000002 00000000 00010000 0001 01 24573 /tmp/tmux-0/default\n"
              "0000000000000000: 00000002 00000000 00000000 0002 01 11 @/abstract/name\n"
              "0000000000000000: 00000003 00000000 00000000 0001 03 12\n"
              "0000000000000000: 00000002 00000000 00010000 0001 01 13 /run/with space/sock\n",
       {"/tmp/tmux-0/default", "/run/with space/sock"}},
      // A relative name, a line cut short, a last line without its end.
      {head + "0000000000000000: 00000002 00000000 00010000 0001 01 14 relative/sock\n"
              "0000000000000000: 00000002\n"
              "0000000000000000: 00000002 00000000 00010000 0001 01 15 /cut/off",
       {}},
      {"", {}},
      {"no heading line end", {}},
      {head + std::string(100000, ' ') + "\n", {}},
  };
  // The last text holds 100,000 spaces, so a failure prints just the first 200 characters.
  for (const auto& c : cases) EXPECT_EQ(mount_cover::socket_names_in(c.text), c.names) << c.text.substr(0, 200);
}

TEST(MountCover, EveryUseOfACoveredPlaceFails) {
  if (!sandbox::support().available() || !sandbox::support().covers)
    GTEST_SKIP() << "no mount namespace for commands here";
  test::TempDir dir;
  const fs::path project = dir.path();
  test::write_file(project / "secret", "covered-marker\n");
  test::write_file(project / "closed/inside", "covered-marker\n");
  // Left uncovered as a control: its text in the output proves that the shell ran and could read
  // the folder, so the missing marker is not due to a command that never started.
  test::write_file(project / "open", "open-text\n");
  // A server outside the boundary, listening.
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (project / "sock").string();
  // Strictly less leaves room for the terminating zero, which the zero-initialised addr supplies
  // after the copied bytes.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a listener in place a connection would normally succeed, so the refusal seen later comes
  // from the cover and not from a dead socket.
  ASSERT_EQ(::listen(server, 4), 0);

  mount_cover::Covers covers;
  // The flag is true for the folder and false for the files and the socket. "gone" is never
  // created, and preparing and starting must succeed despite it.
  covers.places = {{(project / "secret").string(), false},
                   {(project / "closed").string(), true},
                   {sock, false},
                   {(project / "gone").string(), false}};
  auto confinement = sandbox::Confinement::prepare(sandbox::Policy::for_project(project),
                                                   std::make_shared<const mount_cover::Prepared>(covers));
  ASSERT_TRUE(confinement) << confinement.error().message();
  process::Command c;
  c.program = "/bin/sh";
  // Each change is written as "command || echo word", so the word shows up only if the command
  // failed. The second cat of secret checks that the cover still holds after these attempts. tail
  // keeps the last line of the Python traceback, the one naming the error, and the outer
  // redirection puts error messages into the captured output.
  c.args = {"-c",
            "{ cat secret; ls closed; cat closed/inside; cat open; echo x > secret || echo write-refused; "
            "rm -f secret || echo rm-refused; mv secret s2 || echo mv-refused; ln secret s3 || echo ln-refused; "
            "chmod 644 secret || echo chmod-refused; cat secret; "
            "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('sock')\" 2>&1 | tail -n 1; } 2>&1"};
  c.cwd = project;
  c.hook = confinement->hook();
  rt::Runtime rt{1, 1};
  auto child = process::Child::spawn(c);
  ASSERT_TRUE(child) << child.error().message();
  // Blocks this thread until the shell has ended; the server is closed only afterwards, so it
  // listens throughout the connection attempt.
  auto done = rt.block_on(child->wait());
  ::close(server);
  ASSERT_TRUE(done);
  const std::string out = done->out.joined();
  // Both secret and closed/inside hold this marker, so one check covers the two files.
  EXPECT_THAT(out, Not(HasSubstr("covered-marker")));
  EXPECT_THAT(out, HasSubstr("cat: secret: Permission denied"));
  EXPECT_THAT(out, HasSubstr("ls: cannot open directory 'closed': Permission denied"));
  EXPECT_THAT(out, HasSubstr("open-text"));
  for (const char* refused : {"write-refused", "rm-refused", "mv-refused", "ln-refused", "chmod-refused"})
    EXPECT_THAT(out, HasSubstr(refused));
  EXPECT_THAT(out, HasSubstr("PermissionError: [Errno 13] Permission denied"));
  // Read from the test's own process, outside the command's mount namespace, where the file is not
  // covered: the content is intact, so the attempts changed nothing underneath.
  EXPECT_EQ(test::read_file(project / "secret"), "covered-marker\n");
  EXPECT_FALSE(fs::exists(project / "s2"));
  EXPECT_FALSE(fs::exists(project / "s3"));
}

}  // namespace
}  // namespace fennowl
