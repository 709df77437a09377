// The program on settings files that shared folders make hard: something
// else at the lock file's name, a name that is a link to a file not there
// yet, the longest name a folder takes, a folder that may be written but not
// listed, a read-only folder and a settings file that is a mount point.
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace apptest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The settings of a port that was free a moment ago, with Rows before them.
std::string SettingsOn(int Port, const std::string &Rows = "")
{
  return Rows + "[Server]\r\nPort=" + std::to_string(Port) + "\r\n";
}

// A SIGTERM close's exit status, -1 when it did not end by itself.
int CloseBySignal(TProgram &Program)
{
  Program.Signal(SIGTERM);
  const int Status = Program.WaitForExit(60s);
  return Status != -1 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// The user nobody may pass through every folder on the way into Path.
bool NobodyEnters(const std::string &Path)
{
  const bool Enters = ::setegid(65534) == 0 && ::seteuid(65534) == 0 &&
                      ::faccessat(AT_FDCWD, Path.c_str(), X_OK, AT_EACCESS) == 0;
  if (::seteuid(0) != 0 || ::setegid(0) != 0)
    std::abort();
  return Enters;
}

// Unmounts its name as it goes (a test that runs as root mounts there).
struct TUnmount {
  std::string Target;
  ~TUnmount() { ::umount2(Target.c_str(), MNT_DETACH); }
};

} // namespace

// A link at the lock file's name (here to the settings file itself) or a
// folder there: the program says so, names the lock file and ends as a
// second copy does; the settings file keeps its rows.
TEST(SettingsLock, AnythingButALockFileAtItsNameKeepsTheProgramOut)
{
  const TTempDir Dir;
  const std::string Ini = Dir.File("s.ini");
  const std::string Lock = Ini + ".lock";
  const int Port = FreePort();
  const std::string Settings =
      SettingsOn(Port, "[Main]\r\nCount=3\r\n[Objects(0)]\r\nNetAdr=1\r\n[Objects(1)]\r\nNetAdr=2\r\n"
                       "[Objects(2)]\r\nNetAdr=3\r\n");
  WriteFile(Ini, Settings);
  for (const bool Folder : {false, true}) {
    SCOPED_TRACE(Folder ? "a folder" : "a link to the settings file");
    if (Folder)
      fs::create_directory(Lock);
    else
      fs::create_symlink(Ini, Lock);
    TProgram Program(TProgram::TMadeFile{Ini, Port});
    EXPECT_EQ(Program.ExitWithoutListening(60s), 3);
    EXPECT_NE(Program.Stderr().find("Quorlan2: the settings file " + Ini +
                                    " cannot be locked: its lock file " + Lock +
                                    (Folder ? " is a directory" : " is a symbolic link") +
                                    "; remove it and start the program again\n"),
              std::string::npos)
        << Program.Stderr();
    EXPECT_EQ(ReadFile(Ini), Settings);
    EXPECT_EQ(fs::symlink_status(Lock).type(), Folder ? fs::file_type::directory : fs::file_type::symlink);
    fs::remove(Lock);
  }
}

// A settings name that is a link to a file not there yet (a fresh install):
// the program starts, makes the file at the link's target, and keeps a copy
// started on the target's own name out.
TEST(SettingsLock, ALinkToAFileNotThereYetMakesItAndLocksIt)
{
  const TTempDir Dir;
  fs::create_directory(Dir.File("srv"));
  const std::string Target = Dir.File("srv/meters.ini");
  const std::string Link = Dir.File("meters.ini");
  fs::create_symlink(Target, Link);
  // Without a settings file the command server takes the default port, which
  // another program may hold: then the file's write-back shows the start.
  const bool PortFree = !Listening(9111);
  TProgram Program(TProgram::TMadeFile{Link, 9111});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Target) && (!PortFree || Listening(9111)); }, 60s))
      << Program.Stderr();
  TProgram Second(TProgram::TMadeFile{Target, FreePort()});
  EXPECT_EQ(Second.ExitWithoutListening(60s), 3);
  EXPECT_NE(Second.Stderr().find("in use by another copy of the program"), std::string::npos)
      << Second.Stderr();
  EXPECT_EQ(CloseBySignal(Program), 0);
  EXPECT_TRUE(fs::is_symlink(Link));
  EXPECT_NE(ReadFile(Target).find("[Main]\r\n"), std::string::npos);
}

// The longest name the folder takes: the lock and the save's new copy fit
// beside it, a copy with a row closes cleanly and a second copy is kept out.
TEST(SettingsLock, TheLongestNameIsLockedAndSaved)
{
  const TTempDir Dir;
  const std::string Ini = Dir.File(std::string(251, 'q') + ".ini");
  const int Port = FreePort();
  WriteFile(Ini, SettingsOn(Port, "[Main]\r\nCount=1\r\n[Objects(0)]\r\nNetAdr=42\r\n"));
  TProgram Program(TProgram::TMadeFile{Ini, Port});
  ASSERT_NE(Program.Connect(), nullptr);
  TProgram Second(TProgram::TMadeFile{Ini, FreePort()});
  EXPECT_EQ(Second.ExitWithoutListening(60s), 3);
  EXPECT_EQ(CloseBySignal(Program), 0);
  EXPECT_NE(ReadFile(Ini).find("[Objects(0)]\r\nNetAdr=42\r\n"), std::string::npos);
}

// A folder that may be written but not listed (mode 0300): the save is done
// once the new file has its name; that its folder cannot be synced is a
// warning, and a signal close ends cleanly. Root lists every folder, so the
// program runs as nobody when the tests run as root.
TEST(SettingsLock, AFolderThatCannotBeListedStillTakesTheSave)
{
  const TTempDir Dir;
  const std::string Folder = Dir.File("w");
  const std::string Ini = Folder + "/s.ini";
  const int Port = FreePort();
  fs::create_directory(Folder);
  WriteFile(Ini, SettingsOn(Port));
  if (::geteuid() == 0) {
    fs::permissions(Dir.Path(), fs::perms(0711));
    if (!NobodyEnters(Dir.Path()))
      GTEST_SKIP() << "the user nobody cannot enter the temporary folder " << Dir.Path();
    ASSERT_EQ(::chown(Folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(Ini.c_str(), 65534, 65534), 0);
  }
  fs::permissions(Folder, fs::perms(0300));
  TProgram Program(TProgram::TMadeFile{Ini, Port, true});
  ASSERT_NE(Program.Connect(), nullptr);
  EXPECT_EQ(CloseBySignal(Program), 0);
  fs::permissions(Folder, fs::perms::owner_all);
  EXPECT_NE(ReadFile(Ini).find("[Main]\r\n"), std::string::npos);
  EXPECT_NE(Program.Stderr().find("Quorlan2: warning: Settings file \"" + Ini +
                                  "\" was saved, but its folder "
                                  "cannot be opened"),
            std::string::npos)
      << Program.Stderr();
}

// A folder on a read-only file system, headless: a lock file that a killed
// copy left there is locked through read access; no lock file, or a folder
// at its name that cannot be removed there, means no lock. Each time the
// program listens, says that the file cannot be written, and a signal closes
// it with the status of a save that failed.
TEST(SettingsLock, AReadOnlyFolderKeepsNoStartOut)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root mounts a read-only file system";
  const TTempDir Dir;
  const TUnmount Unmount{Dir.Path()};
  ASSERT_EQ(::mount("tmpfs", Dir.Path().c_str(), "tmpfs", 0, nullptr), 0);
  const int Port = FreePort();
  for (const char *Name : {"stale", "none", "folder"})
    WriteFile(Dir.File(std::string(Name) + ".ini"), SettingsOn(Port));
  WriteFile(Dir.File("stale.ini.lock"), "99999\n");
  fs::create_directory(Dir.File("folder.ini.lock"));
  ASSERT_EQ(::mount(nullptr, Dir.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const std::string Name : {"stale", "none", "folder"}) {
    const std::string Ini = Dir.File(Name + ".ini");
    TProgram Program(TProgram::TMadeFile{Ini, Port});
    ASSERT_NE(Program.Connect(), nullptr) << Name;
    EXPECT_EQ(CloseBySignal(Program), 2);
    const std::string Said = Program.Stderr();
    EXPECT_NE(Said.find("Cannot write settings file \"" + Ini + "\": Read-only file system\n"),
              std::string::npos);
    EXPECT_EQ(Said.find("cannot make the lock file " + Ini + ".lock") == std::string::npos, Name == "stale");
  }
}

// A settings file that is a mount point of its own (a file bound onto it,
// as a container's file volume is): no new file can take its name, so the
// close rewrites it and keeps the row.
TEST(SettingsLock, ASettingsFileThatIsAMountPointIsSaved)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root binds a file onto another";
  const TTempDir Dir;
  const std::string Ini = Dir.File("s.ini");
  const int Port = FreePort();
  WriteFile(Ini, SettingsOn(Port, "[Main]\r\nCount=1\r\n[Objects(0)]\r\nNetAdr=42\r\n"));
  const TUnmount Unmount{Ini};
  ASSERT_EQ(::mount(Ini.c_str(), Ini.c_str(), nullptr, MS_BIND, nullptr), 0);
  TProgram Program(TProgram::TMadeFile{Ini, Port});
  ASSERT_NE(Program.Connect(), nullptr);
  EXPECT_EQ(CloseBySignal(Program), 0);
  // Only the close writes a row's link settings.
  EXPECT_NE(ReadFile(Ini).find("[Objects(0)]\r\nNetAdr=42\r\nCOM=1\r\n"), std::string::npos);
}
