// One running copy per registry file.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/server_fixture.h"

namespace brantlow::platform {
namespace {

using test::TempDir;

bool requestArrives(SingleInstance& instance, int ms = 5000) {
  pollfd ready{instance.requestFd(), POLLIN, 0};
  return ::poll(&ready, 1, ms) == 1 && instance.takeRequest();
}

TEST(SingleInstance, ASecondCopyOnTheSameFileAsksTheFirstToComeForward) {
  TempDir dir;
  SingleInstance first;
  ASSERT_TRUE(first.acquire(dir.file("cfg/registry.reg")));
  ASSERT_GE(first.requestFd(), 0);
  EXPECT_FALSE(first.takeRequest());  // nothing asked yet, and it does not wait

  // Other spellings of the same file are the same file.
  std::filesystem::create_directories(dir.path() / "cfg" / "sub");
  for (std::string other : {dir.file("cfg/registry.reg"), dir.file("cfg/./sub/../registry.reg")}) {
    SCOPED_TRACE(other);
    SingleInstance second;
    EXPECT_FALSE(second.acquire(other));
    EXPECT_TRUE(requestArrives(first));
  }
  EXPECT_FALSE(dir.exists("cfg/registry.reg"));  // the registry file itself is not touched
}

TEST(SingleInstance, CopiesOnDifferentFilesRunSideBySide) {
  TempDir dir;
  SingleInstance first;
  SingleInstance second;
  EXPECT_TRUE(first.acquire(dir.file("a.reg")));
  EXPECT_TRUE(second.acquire(dir.file("b.reg")));
  EXPECT_FALSE(first.takeRequest());
  EXPECT_FALSE(second.takeRequest());
}

TEST(SingleInstance, ACopyThatEndsOrCrashesLeavesNoStaleLock) {
  TempDir dir;
  std::string registry = dir.file("registry.reg");
  {
    SingleInstance ended;
    ASSERT_TRUE(ended.acquire(registry));
  }
  // A crashed holder: a child that took the lock and was killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance holder;
    char ok = holder.acquire(registry) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  {
    SingleInstance blocked;
    EXPECT_FALSE(blocked.acquire(registry));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  SingleInstance next;
  EXPECT_TRUE(next.acquire(registry));
  SingleInstance after;
  EXPECT_FALSE(after.acquire(registry));
  EXPECT_TRUE(requestArrives(next));
}

}  // namespace
}  // namespace brantlow::platform
