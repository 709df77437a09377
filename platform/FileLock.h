#pragma once
// One program at a time on a file: a lock that belongs to the file's name,
// held on a lock file beside it ("<file>.lock", shortened with a mark of the
// name where that would be longer than the folder takes). The file itself
// cannot hold it, since every save replaces the file by a new one.
//
// The lock is the system's (flock): it ends with its holder however that
// ends, killed or cut off by a power loss included, so a lock file left
// behind keeps nobody out. The holder writes its process id into the lock
// file, for the message of the one it keeps out, and removes the lock file
// when it lets go.
//
// Nothing but a lock file is ever written: the name is opened without
// following a link, and only a regular file with one name, the user's own,
// gets the process id. A lock file is made readable by all, so that another
// user's copy can open it and take the same lock; one that may not be
// written to (another user's, or on a read-only file system) is locked
// through read access.
//
// A lock that another program holds is always reported as held, whatever
// its file is like; what is at the lock file's name is judged only when no
// one holds it. Where no lock can be had at all (a folder that takes no new
// file, a file system without locks) there is none: nothing could keep a
// second program out there, and nothing is left behind.
#include <string>
#include <sys/file.h>
#include <sys/types.h>

namespace platform {

class TFileLock {
public:
  enum class TState {
    Held,    // this program holds the lock
    InUse,   // another program holds it
    Blocked, // something at the lock file's name keeps the lock from being taken (Problem says what)
    NotMade  // no lock can be had: the folder takes no new file, or the file
             // system has no locks (Error says why)
  };

  // The call that takes the lock of an open file, as flock.
  using TLockCall = int (*)(int Fd, int Operation);

  // Takes the lock of FileName at once, or finds it held. A link is followed,
  // also one whose target does not exist yet, so that every name of one file
  // has one lock.
  explicit TFileLock(const std::string &FileName, TLockCall Lock = ::flock);
  // Lets go: the lock file is removed, then the lock ends.
  ~TFileLock();
  TFileLock(const TFileLock &) = delete;
  TFileLock &operator=(const TFileLock &) = delete;

  TState State() const { return FState; }
  const std::string &LockFileName() const { return FLockFileName; }
  // InUse: the holder's process id, 0 when it is not known.
  pid_t Holder() const { return FHolder; }
  // NotMade, and Blocked by an error: the errno of the failure.
  int Error() const { return FError; }
  // Blocked: what is wrong with the lock file, as words that follow its
  // name ("is a directory").
  const std::string &Problem() const { return FProblem; }

private:
  // One attempt; false when the lock file went away meanwhile and the
  // attempt must be made again.
  bool TryLock(TLockCall Lock);
  // The lock file opened, a new one (Made) or the one there; Retry, or
  // Failed with the state set.
  int OpenLockFile(bool &Made);
  // Sets the state Blocked, or NotMade on a read-only file system, where
  // nothing at the name can be removed; Failed.
  int Refuse(int Error, const std::string &Problem);
  // Sets the state NotMade; Failed.
  int NoLock(int Error);

  std::string FLockFileName;
  int FFd = -1; // of the lock file, while the lock is held
  TState FState = TState::NotMade;
  pid_t FHolder = 0;
  int FError = 0;
  std::string FProblem;
};

} // namespace platform
