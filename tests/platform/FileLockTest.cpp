#include "platform/FileLock.h"

#include "OrdinaryUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using platform::TFileLock;
using TState = TFileLock::TState;
namespace fs = std::filesystem;

namespace {

class FileLockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "filelock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { fs::remove_all(FDir); }

  std::string Path(const std::string &name) const { return (FDir / name).string(); }
  static void Put(const std::string &path, const std::string &bytes)
  {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path FDir;
};

// Whatever stands at the lock file's name but a lock file keeps the lock from
// being taken, and nothing is written through it: not another file, not the
// settings file, not a link's missing target.
TEST_F(FileLockTest, AnythingButALockFileAtItsNameIsRefusedAndLeftAsItIs)
{
  const std::string settings = Path("s.ini");
  const std::string lock = settings + ".lock";
  const std::string other = Path("notes.txt");
  Put(settings, "[Main]\r\nCount=3\r\n");
  Put(other, "notes\n");
  const struct {
    const char *Name;
    void (*Make)(const std::string &lock, const std::string &settings, const std::string &other);
    const char *Problem;
  } cases[] = {
      {"link to another file", [](auto &l, auto &, auto &o) { fs::create_symlink(o, l); },
       "is a symbolic link"},
      {"link to the settings", [](auto &l, auto &s, auto &) { fs::create_symlink(s, l); },
       "is a symbolic link"},
      {"dangling link", [](auto &l, auto &, auto &o) { fs::create_symlink(o + ".new", l); },
       "is a symbolic link"},
      {"hard link", [](auto &l, auto &, auto &o) { fs::create_hard_link(o, l); }, "other names"},
      {"folder", [](auto &l, auto &, auto &) { fs::create_directory(l); }, "is a directory"},
      {"named pipe", [](auto &l, auto &, auto &) { ::mkfifo(l.c_str(), 0600); }, "a named pipe"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make(lock, settings, other);
    const auto type = fs::symlink_status(lock).type();
    {
      const TFileLock Lock(settings);
      EXPECT_EQ(Lock.State(), TState::Blocked);
      EXPECT_EQ(Lock.LockFileName(), lock);
      EXPECT_NE(Lock.Problem().find(c.Problem), std::string::npos) << Lock.Problem();
    }
    EXPECT_EQ(fs::symlink_status(lock).type(), type) << "left where it was";
    EXPECT_EQ(Get(other), "notes\n");
    EXPECT_EQ(Get(settings), "[Main]\r\nCount=3\r\n");
    EXPECT_FALSE(fs::exists(other + ".new"));
    fs::remove(lock);
  }
}

// A settings name that is a link to a file not there yet has the lock of
// that file: a lock file beside the target, readable by all whatever the
// umask, that keeps out a lock on the target's own name.
TEST_F(FileLockTest, EveryNameOfAFileHasOneLock)
{
  fs::create_directory(FDir / "srv");
  const std::string target = Path("srv/meters.ini");
  fs::create_symlink("srv/meters.ini", Path("meters.ini"));
  const mode_t saved = ::umask(077);
  const TFileLock lock(Path("meters.ini"));
  ::umask(saved);
  ASSERT_EQ(lock.State(), TState::Held);
  EXPECT_EQ(lock.LockFileName(), target + ".lock");
  EXPECT_EQ(fs::status(target + ".lock").permissions(), fs::perms(0644));
  EXPECT_EQ(Get(target + ".lock"), std::to_string(::getpid()) + "\n");
  const TFileLock second(target);
  EXPECT_EQ(second.State(), TState::InUse);
  EXPECT_EQ(second.Holder(), ::getpid());
  // Given a second name while held (a backup made with hard links): held still.
  fs::create_hard_link(target + ".lock", Path("backup.lock"));
  const TFileLock third(target);
  EXPECT_EQ(third.State(), TState::InUse);
  EXPECT_EQ(third.Holder(), ::getpid());
  EXPECT_FALSE(fs::exists(target)) << "the lock makes no settings file";
}

// A file system without locks (NFS without its lock service): no lock, and
// no lock file left behind but one that was there before.
TEST_F(FileLockTest, WhereTheFileSystemHasNoLocksThereIsNone)
{
  const auto noLocks = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  const std::string settings = Path("s.ini");
  EXPECT_EQ(TFileLock(settings, noLocks).Error(), ENOLCK);
  EXPECT_FALSE(fs::exists(settings + ".lock"));
  Put(settings + ".lock", "4242\n");
  EXPECT_EQ(TFileLock(settings, noLocks).State(), TState::NotMade);
  EXPECT_EQ(Get(settings + ".lock"), "4242\n");
}

// The longest names a folder takes have lock files that fit beside them;
// names that differ only at their end have locks of their own.
TEST_F(FileLockTest, TheLongestNamesHaveLocksOfTheirOwn)
{
  const std::string first = Path(std::string(251, 'q') + ".ini");
  const std::string second = Path(std::string(251, 'q') + ".INI");
  const TFileLock a(first);
  const TFileLock b(second);
  ASSERT_EQ(a.State(), TState::Held);
  ASSERT_EQ(b.State(), TState::Held);
  EXPECT_NE(a.LockFileName(), b.LockFileName());
  EXPECT_EQ(fs::path(a.LockFileName()).parent_path(), FDir);
  EXPECT_EQ(TFileLock(first).State(), TState::InUse);
}

// A lock file left by another user: one the user may read still locks (and
// keeps its text), one the user may not open keeps the program out.
TEST_F(FileLockTest, AnotherUsersStaleLockFile)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can leave a lock file of another user";
  const std::string settings = Path("s.ini");
  const std::string lock = settings + ".lock";
  fs::permissions(FDir, fs::perms(0777));
  for (const bool readable : {false, true}) {
    SCOPED_TRACE(readable ? "mode 0644" : "mode 0600");
    Put(lock, "99999\n");
    fs::permissions(lock, fs::perms(readable ? 0644 : 0600));
    std::string whileHeld; // the lock file ends with its holder
    {
      const OrdinaryUser user;
      ASSERT_TRUE(user.Active());
      const TFileLock Lock(settings);
      EXPECT_EQ(Lock.State(), readable ? TState::Held : TState::Blocked);
      if (!readable) {
        EXPECT_NE(Lock.Problem().find("cannot be opened (Permission denied)"), std::string::npos)
            << Lock.Problem();
      }
      whileHeld = readable ? Get(lock) : "";
    }
    EXPECT_EQ(readable ? whileHeld : Get(lock), "99999\n");
  }
}

} // namespace
