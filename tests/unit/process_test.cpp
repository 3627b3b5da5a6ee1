/*
 * Runs real child programs through run_process and checks the exit code, the timeout flag and the
 * two captured streams that come back. Several cases use sh, so that a one-line script can produce
 * the status or output under test. Limits are in seconds: 30 where the child should end by itself,
 * 0.3 where the deadline is the point. The cases share no state.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nimbrel {
namespace {

TEST(Process, ExitCodesAndBothStreamsAreCaptured) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf 'a'; exit 3", 3, "a", ""},
      {"echo only-err >&2; exit 1", 1, "", "only-err\n"},
      // More than a pipe holds on both streams at once: neither may stall the other.
      {"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", 0, std::string(300000, '\0'),
       std::string(300000, '\0')},
      {"kill -9 $$", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = run_process({"sh", "-c", c.script}, 30);
    EXPECT_FALSE(r.timed_out);
    // The script that kills its own shell expects -1, the same code as a child past its deadline,
    // so only timed_out tells the two apart.
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Process, StandardInputIsEmpty) {
  // cat reads until end of file, so an inherited terminal or a pipe left open would hold it until
  // the limit.
  const auto r = run_process({"cat"}, 30);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf reuses its format for each argument, so a bar closes every one; a shell in between
  // would expand $HOME and * and strip the quotes.
  const auto r = run_process({"printf", "%s|", "a b", "$HOME", "'q'", "*"}, 30);
  EXPECT_EQ(r.out, "a b|$HOME|'q'|*|");
}

TEST(Process, AChildPastItsDeadlineIsKilled) {
  const auto r = run_process({"sleep", "60"}, 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  // A grandchild holding the output pipes open belongs to the same process group and goes too.
  const auto g = run_process({"sh", "-c", "echo started; sleep 60 & sleep 60"}, 0.3);
  EXPECT_TRUE(g.timed_out);
  EXPECT_EQ(g.out, "started\n");
}

TEST(Process, AMissingProgramIsASystemError) {
  try {
    run_process({"nimbrel-no-such-program"}, 5);
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("nimbrel-no-such-program"), std::string::npos);
  }
}

TEST(Process, TheChildInheritsNoOpenSocket) {
  // A listening socket opened without close-on-exec, as the HTTP server's is.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // 0 to 2 are the child's own standard streams and would show up in its listing whatever was
  // inherited.
  ASSERT_GE(fd, 3);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto r = run_process({"sh", "-c", "ls -l /proc/$$/fd"}, 30);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" " + std::to_string(fd) + " -> "), std::string::npos) << r.out;
}

TEST(Process, ProgramsAreFoundOnThePath) {
  const std::string sh = find_program("sh");
  EXPECT_EQ(sh.front(), '/');
  EXPECT_TRUE(sh.ends_with("/sh"));
  EXPECT_EQ(find_program("nimbrel-no-such-program"), "nimbrel-no-such-program");
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace nimbrel
