#include "platform/FileLock.h"

#include "platform/FileDescriptor.h"
#include "platform/FileNames.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Tries of a lock file that its holder removes each time, before the lock
// counts as one that cannot be taken.
constexpr int MaxAttempts = 16;

// What OpenLockFile gives besides a descriptor.
constexpr int Failed = -1;
constexpr int Retry = -2;

// Every open of the lock file: no link followed, no wait on a pipe, no
// terminal taken.
constexpr int OpenFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// The descriptor and the name are one file still: a holder that lets go
// removes the name before its lock ends.
bool StillNamed(int Fd, const std::string &Name)
{
  struct stat Held {};
  struct stat Named {};
  return ::fstat(Fd, &Held) == 0 && ::lstat(Name.c_str(), &Named) == 0 && Held.st_dev == Named.st_dev &&
         Held.st_ino == Named.st_ino;
}

// The process id its holder wrote into the lock file; 0 when there is none yet.
pid_t HolderOf(int Fd)
{
  char Text[24] = {};
  if (::pread(Fd, Text, sizeof Text - 1, 0) <= 0)
    return 0;
  const long Pid = std::strtol(Text, nullptr, 10);
  return Pid > 0 && Pid <= INT_MAX ? static_cast<pid_t>(Pid) : 0;
}

// Why what is at the lock file's name is no lock file; empty when it may be
// one: a regular file with no other name.
std::string NotALockFile(const struct stat &Status)
{
  if (S_ISDIR(Status.st_mode))
    return "is a directory";
  if (S_ISLNK(Status.st_mode))
    return "is a symbolic link";
  if (!S_ISREG(Status.st_mode))
    return "is a named pipe, a device or a socket";
  if (Status.st_nlink > 1)
    return "is a file with other names (a hard link)";
  return {};
}

} // namespace

TFileLock::TFileLock(const std::string &FileName)
{
  std::string Resolved;
  FLockFileName = SiblingPath(ResolveFileName(FileName, Resolved) == 0 ? Resolved : FileName, ".lock");
  for (int Attempt = 0; Attempt < MaxAttempts; ++Attempt)
    if (TryLock())
      return;
  Refuse(EAGAIN, "cannot be locked");
}

TFileLock::~TFileLock()
{
  if (FFd < 0)
    return;
  // A lock file that has taken the name since (this one removed by hand) is
  // another program's.
  if (StillNamed(FFd, FLockFileName))
    ::unlink(FLockFileName.c_str());
  ::close(FFd);
}

int TFileLock::Refuse(int Error, const std::string &Problem)
{
  FState = TState::Blocked;
  FError = Error;
  FProblem = Error != 0 ? Problem + " (" + std::strerror(Error) + ")" : Problem;
  return Failed;
}

int TFileLock::OpenLockFile()
{
  const char *Name = FLockFileName.c_str();
  int Fd = ::open(Name, O_RDWR | O_CREAT | O_EXCL | OpenFlags, 0644);
  if (Fd >= 0) {
    ::fchmod(Fd, 0644); // whatever the umask
    return Fd;
  }
  if (errno != EEXIST) {
    FError = errno; // the folder takes no new file
    return Failed;
  }
  struct stat Named {};
  if (::lstat(Name, &Named) != 0)
    return errno == ENOENT ? Retry : Refuse(errno, "cannot be examined");
  if (const std::string Problem = NotALockFile(Named); !Problem.empty())
    return Refuse(0, Problem);
  Fd = ::open(Name, O_RDWR | OpenFlags);
  if (Fd < 0 && errno == EACCES) // another user's: read access takes the lock as well
    Fd = ::open(Name, O_RDONLY | OpenFlags);
  if (Fd < 0)
    return errno == ENOENT ? Retry : Refuse(errno, "cannot be opened");
  return Fd;
}

bool TFileLock::TryLock()
{
  const int Fd = OpenLockFile();
  if (Fd < 0)
    return Fd != Retry;
  const auto Close = [Fd](bool Done) {
    ::close(Fd);
    return Done;
  };
  struct stat Status {};
  if (::fstat(Fd, &Status) != 0) {
    Refuse(errno, "cannot be examined");
    return Close(true);
  }
  if (Status.st_nlink == 0)
    return Close(false); // its holder removed it as it ended
  if (const std::string Problem = NotALockFile(Status); !Problem.empty()) {
    Refuse(0, Problem);
    return Close(true);
  }
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      FState = TState::InUse;
      FHolder = HolderOf(Fd);
    } else {
      Refuse(errno, "cannot be locked");
    }
    return Close(true);
  }
  if (!StillNamed(Fd, FLockFileName))
    return Close(false); // its holder removed it as it ended
  // The id is for the message of a program kept out; the lock holds without
  // it. Another user's lock file is left as it is.
  if (Status.st_uid == ::geteuid() && ::ftruncate(Fd, 0) == 0)
    WriteAll(Fd, std::to_string(::getpid()) + "\n");
  FState = TState::Held;
  FFd = Fd;
  return true;
}

} // namespace platform
