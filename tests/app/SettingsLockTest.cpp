// The program on settings files that shared folders make hard: something
// else at the lock file's name, a name that is a link to a file not there
// yet, the longest name a folder takes, and a folder that may be written
// but not listed.
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
