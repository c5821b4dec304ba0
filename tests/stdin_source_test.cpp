// The launcher's standard input is shared with whoever started it: reading
// it without blocking must not make it non-blocking for them.
#include "stdin_source.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "event_loop.hpp"

namespace zr {
namespace {

TEST(StdinSource, ReadsEveryByteAndLeavesTheCallersFlagsAlone) {
  const struct {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];  // [0] is the input, [1] the caller's writing end
    ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                       : pipe2(fds, O_CLOEXEC),
              0);
    EventLoop loop;
    std::string got;
    bool ended = false;
    {
      StdinSource source(
          loop, fds[0], [&](const char* b, size_t n) { got.append(b, n); }, [&] { ended = true; });
      ASSERT_EQ(write(fds[1], "hello", 5), 5);
      close(fds[1]);
      for (int i = 0; i < 100 && !ended; ++i) loop.run_once(100);
      EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "hello");
    close(fds[0]);
  }
}

}  // namespace
}  // namespace zr
