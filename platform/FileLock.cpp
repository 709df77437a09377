#include "platform/FileLock.h"

#include "platform/FileDescriptor.h"
#include "platform/FileNames.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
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

// The process that holds the lock of the open file Fd, as the system's table
// of locks names it ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1311 0 EOF"); 0
// when it is not found there (a process of another namespace, a file system
// whose device numbers differ).
pid_t LockTableHolder(int Fd)
{
  struct stat Status {};
  std::FILE *Table = ::fstat(Fd, &Status) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
  if (!Table)
    return 0;
  char Line[256];
  long Holder = 0;
  while (Holder == 0 && std::fgets(Line, sizeof Line, Table)) {
    char Kind[16] = {};
    long Pid = 0;
    unsigned Major = 0, Minor = 0;
    unsigned long long Inode = 0;
    if (std::sscanf(Line, "%*d: %15s %*s %*s %ld %x:%x:%llu", Kind, &Pid, &Major, &Minor, &Inode) == 5 &&
        std::strcmp(Kind, "FLOCK") == 0 && Inode == Status.st_ino && makedev(Major, Minor) == Status.st_dev &&
        Pid > 0 && Pid <= INT_MAX)
      Holder = Pid;
  }
  std::fclose(Table);
  return static_cast<pid_t>(Holder);
}

// The process that holds the lock of Fd: as the table of locks names it, else
// as its holder wrote it into the file (a holder that could not write leaves
// an earlier one's there); 0 when neither knows.
pid_t HolderOf(int Fd)
{
  if (const pid_t Holder = LockTableHolder(Fd); Holder > 0)
    return Holder;
  char Text[24] = {};
  if (::pread(Fd, Text, sizeof Text - 1, 0) <= 0)
    return 0;
  const long Pid = std::strtol(Text, nullptr, 10);
  return Pid > 0 && Pid <= INT_MAX ? static_cast<pid_t>(Pid) : 0;
}

// Errors of the lock call that say the file system has no locks to give
// (NFS without its lock service, say).
bool NoLocksHere(int Error)
{
  return Error == ENOLCK || Error == EOPNOTSUPP || Error == ENOSYS || Error == EINVAL;
}

// Why what is at the lock file's name is no lock file; empty when it may be
// one: a regular file, with no other name where Links are judged.
std::string NotALockFile(const struct stat &Status, bool Links)
{
  if (S_ISDIR(Status.st_mode))
    return "is a directory";
  if (S_ISLNK(Status.st_mode))
    return "is a symbolic link";
  if (!S_ISREG(Status.st_mode))
    return "is a named pipe, a device or a socket";
  if (Links && Status.st_nlink > 1)
    return "is a file with other names (a hard link)";
  return {};
}

} // namespace

TFileLock::TFileLock(const std::string &FileName, TLockCall Lock)
{
  std::string Resolved;
  FLockFileName = SiblingPath(ResolveFileName(FileName, Resolved) == 0 ? Resolved : FileName, ".lock");
  for (int Attempt = 0; Attempt < MaxAttempts; ++Attempt)
    if (TryLock(Lock))
      return;
  // Other programs keep taking it and letting it go.
  FState = TState::InUse;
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
  // Nothing can be removed from a read-only file system: there the program
  // runs without the lock rather than never.
  struct statvfs Folder {};
  if (::statvfs(FolderOf(FLockFileName).c_str(), &Folder) == 0 && (Folder.f_flag & ST_RDONLY) != 0)
    return NoLock(EROFS);
  FState = TState::Blocked;
  FError = Error;
  FProblem = Error != 0 ? Problem + " (" + std::strerror(Error) + ")" : Problem;
  return Failed;
}

int TFileLock::NoLock(int Error)
{
  FState = TState::NotMade;
  FError = Error;
  return Failed;
}

int TFileLock::OpenLockFile(bool &Made)
{
  const char *Name = FLockFileName.c_str();
  int Fd = ::open(Name, O_RDWR | O_CREAT | O_EXCL | OpenFlags, 0644);
  if (Fd >= 0) {
    Made = true;
    ::fchmod(Fd, 0644); // whatever the umask
    return Fd;
  }
  if (errno != EEXIST)
    return NoLock(errno); // the folder takes no new file
  // What is no regular file is not opened: a device may act on that. No
  // holder holds one.
  struct stat Named {};
  if (::lstat(Name, &Named) != 0)
    return errno == ENOENT ? Retry : Refuse(errno, "cannot be examined");
  if (const std::string Problem = NotALockFile(Named, false); !Problem.empty())
    return Refuse(0, Problem);
  Fd = ::open(Name, O_RDWR | OpenFlags);
  // Another user's, or on a read-only file system: read access takes the
  // lock as well.
  if (Fd < 0 && (errno == EACCES || errno == EROFS))
    Fd = ::open(Name, O_RDONLY | OpenFlags);
  if (Fd < 0)
    return errno == ENOENT ? Retry : Refuse(errno, "cannot be opened");
  return Fd;
}

bool TFileLock::TryLock(TLockCall Lock)
{
  bool Made = false;
  const int Fd = OpenLockFile(Made);
  if (Fd < 0)
    return Fd != Retry;
  const auto Close = [Fd](bool Done) {
    ::close(Fd);
    return Done;
  };
  // The lock first: one that another program holds is held, whatever its
  // file has become since (given a second name by a backup, say).
  if (Lock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int Error = errno;
    if (!StillNamed(Fd, FLockFileName))
      return Close(false); // its holder removed it as it ended
    if (Error == EWOULDBLOCK) {
      FState = TState::InUse;
      FHolder = HolderOf(Fd);
    } else if (NoLocksHere(Error)) {
      if (Made) // nothing is left behind that keeps nobody out
        ::unlink(FLockFileName.c_str());
      NoLock(Error);
    } else {
      Refuse(Error, "cannot be locked");
    }
    return Close(true);
  }
  struct stat Status {};
  if (::fstat(Fd, &Status) != 0) {
    Refuse(errno, "cannot be examined");
    return Close(true);
  }
  if (Status.st_nlink == 0 || !StillNamed(Fd, FLockFileName))
    return Close(false); // its holder removed it as it ended
  if (const std::string Problem = NotALockFile(Status, true); !Problem.empty()) {
    Refuse(0, Problem);
    return Close(true);
  }
  // The id is for the message of a program kept out; the lock holds without
  // it. Another user's lock file is left as it is.
  if (Status.st_uid == ::geteuid() && ::ftruncate(Fd, 0) == 0)
    WriteAll(Fd, std::to_string(::getpid()) + "\n");
  FState = TState::Held;
  FFd = Fd;
  return true;
}

} // namespace platform
