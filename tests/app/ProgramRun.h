#pragma once
// The program itself, run as a child process on a settings file of its own,
// with its command server on a port that was free a moment ago.
#include "AppTestSupport.h"

#include "platform/TcpClient.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace apptest {

// A port of this computer that was free a moment ago.
int FreePort();
// Something listens on the port now.
bool Listening(int Port);

// The program on a settings file of its own whose command server listens
// on a port that was free a moment ago; with NoFile above 0 under that
// open-file limit (soft and hard, as `ulimit -n` sets them). What it says on
// its standard error output is kept, and shown when a test has failed.
class TProgram {
public:
  // StderrGone: its standard error is a pipe whose reader has gone.
  explicit TProgram(const std::string &Rows = "", rlim_t NoFile = 0, bool StderrGone = false);
  // On a settings file made beforehand (another program's, say).
  struct TMadeFile {
    std::string Ini;
    int Port;              // of the command server, as the file sets it
    bool AsNobody = false; // run as the user nobody where the tests run as root (a copy
                           // of the program that nobody can reach, whatever folder the build is in)
  };
  explicit TProgram(const TMadeFile &File);
  ~TProgram();
  TProgram(const TProgram &) = delete;
  TProgram &operator=(const TProgram &) = delete;

  pid_t Pid() const { return FPid; }
  std::string Stderr() const { return ReadFile(Dir.File("stderr")); }
  void Signal(int Number);
  // The wait status, or -1 while the program still runs.
  int WaitForExit(std::chrono::milliseconds Timeout);
  // The exit status once the program has ended within Timeout without
  // listening on its port; -1 when it listened, ran on or was killed.
  int ExitWithoutListening(std::chrono::milliseconds Timeout);

  // A client of the command server, once it has been greeted; none when
  // the program has ended first.
  std::unique_ptr<platform::TcpClient> Connect();

  const TTempDir Dir;
  const std::string Ini;
  const int Port;

private:
  void Start(rlim_t NoFile, bool StderrGone, bool AsNobody);

  pid_t FPid = -1;
  bool FExited = false;
  int FStatus = 0;
};

// Copies the program, with the library it loads from beside it, into Folder;
// the copy's name.
std::string CopyProgramInto(const std::string &Folder);

// One command line sent, its reply line.
std::string Command(platform::TcpClient &Client, const std::string &Line);

} // namespace apptest
