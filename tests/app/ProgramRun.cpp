/*
 * Runs the program as a child process for tests and talks to its command server. A TProgram writes
 * a settings file naming a free loopback port, or takes a ready-made one, then forks and execs the
 * program with stderr sent to a file in its temp folder. It can also run the program under an
 * open-file limit, with stderr on a pipe that has no reader, or as uid 65534. Status checks poll
 * through WaitUntil, and the destructor kills and reaps a child that is still running.
 */
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>

extern char **environ;

using namespace std::chrono_literals;

namespace apptest {

int FreePort()
{
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a port, and getsockname reads it back; another process may take
  // it after close.
  sockaddr_in Address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t Length = sizeof Address;
  ::bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof Address);
  ::getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length);
  ::close(Fd);
  return ntohs(Address.sin_port);
}

bool Listening(int Port)
{
  // Looked at by binding, never by connecting: a connection would make a
  // process in whatever program listens there (an operator's, on the
  // default port). The bind fails only where a socket listens.
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int On = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  // SO_REUSEADDR lets the bind succeed over leftover closed connections, so EADDRINUSE is reported
  // only when a socket is listening.
  const sockaddr_in Address{AF_INET, htons(static_cast<std::uint16_t>(Port)), {htonl(INADDR_ANY)}, {}};
  const bool Taken = ::bind(Fd, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0 &&
                     errno == EADDRINUSE;
  ::close(Fd);
  return Taken;
}

TProgram::TProgram(const std::string &Rows, rlim_t NoFile, bool StderrGone)
    : Ini(Dir.File("q.ini")), Port(FreePort())
{
  WriteFile(Ini, Rows + "[Server]\r\nPort=" + std::to_string(Port) + "\r\n");
  Start(NoFile, StderrGone, false);
}

TProgram::TProgram(const TMadeFile &File) : Ini(File.Ini), Port(File.Port) { Start(0, false, File.AsNobody); }

TProgram::~TProgram()
{
  if (WaitForExit(0ms) == -1) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  if (::testing::Test::HasFailure())
    std::cerr << "Standard error of the program on " << Ini << ":\n" << Stderr();
}

void TProgram::Signal(int Number) { ::kill(FPid, Number); }

int TProgram::WaitForExit(std::chrono::milliseconds Timeout)
{
  // FExited latches because waitpid reaps the child once; a later call could not report FStatus
  // again.
  WaitUntil([this] { return FExited = FExited || ::waitpid(FPid, &FStatus, WNOHANG) == FPid; }, Timeout);
  return FExited ? FStatus : -1;
}

int TProgram::ExitWithoutListening(std::chrono::milliseconds Timeout)
{
  bool Listened = false;
  int Status = -1;
  WaitUntil(
      [&] {
        // Latched, so a program that listened and then exited still yields -1.
        Listened = Listened || Listening(Port);
        return Listened || (Status = WaitForExit(0ms)) != -1;
      },
      Timeout);
  // For example, exit(3) without listening gives 3, while death by a signal fails WIFEXITED and
  // gives -1.
  return !Listened && Status != -1 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::unique_ptr<platform::TcpClient> TProgram::Connect()
{
  std::unique_ptr<platform::TcpClient> Client;
  std::string Greeting;
  WaitUntil(
      [&] {
        try {
          if (!Client) {
            Client = std::make_unique<platform::TcpClient>();
            Client->Host = "127.0.0.1";
            Client->Port = Port;
            Client->Connect();
          }
          Greeting += Client->ReadAvailable();
        } catch (const std::exception &) {
          // Dropping the client makes the next poll build a fresh one and connect again.
          Client.reset(); // not listening yet
        }
        return Greeting.find("\r\n") != std::string::npos || WaitForExit(0ms) != -1;
      },
      60s);
  EXPECT_EQ(Greeting, "204 Quorlan2 ready\r\n");
  // A partial greeting still returns the client, with the failed EXPECT_EQ recorded.
  return Greeting.empty() ? nullptr : std::move(Client);
}

std::string CopyProgramInto(const std::string &Folder)
{
  namespace fs = std::filesystem;
  // Copies Quorlan2 and every file whose name begins with libpellaxa.so, keeping symlinks as
  // symlinks.
  for (const fs::directory_entry &Entry : fs::directory_iterator(fs::path(QUORLAN2_PROGRAM).parent_path()))
    if (const std::string Name = Entry.path().filename().string();
        Name == "Quorlan2" || Name.rfind("libpellaxa.so", 0) == 0)
      fs::copy(Entry.path(), Folder + "/" + Name, fs::copy_options::copy_symlinks);
  return Folder + "/Quorlan2";
}

void TProgram::Start(rlim_t NoFile, bool StderrGone, bool AsNobody)
{
  const bool DropRoot = AsNobody && ::geteuid() == 0;
  if (DropRoot) // the build's folder may be one that only root enters
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0711));
  std::string Program = DropRoot ? CopyProgramInto(Dir.Path()) : QUORLAN2_PROGRAM;
  std::string Arg = Ini, Errors = Dir.File("stderr");
  char *Argv[] = {Program.data(), Arg.data(), nullptr};
  const rlimit Limit{NoFile, NoFile};
  int Pipe[2] = {-1, -1};
  if (StderrGone && ::pipe(Pipe) != 0)
    ADD_FAILURE() << "no pipe";
  FPid = ::fork();
  if (FPid == 0) {
    if (NoFile > 0)
      ::setrlimit(RLIMIT_NOFILE, &Limit);
    if (StderrGone) {
      ::dup2(Pipe[1], 2);
      ::close(Pipe[0]);
    } else if (const int Fd = ::open(Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); Fd >= 0) {
      ::dup2(Fd, 2);
      ::close(Fd);
    }
    // setgroups and setgid must come before setuid, which removes the right to call them; exit
    // code 126 marks a failed drop, and 127 a failed exec.
    if (DropRoot && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    ::execve(Argv[0], Argv, environ);
    ::_exit(127);
  }
  // The parent closes both pipe ends, so a StderrGone child writes into a pipe with no reader.
  for (const int End : Pipe)
    if (End >= 0)
      ::close(End);
}

std::string Command(platform::TcpClient &Client, const std::string &Line)
{
  Client.Write(Line + "\r\n");
  std::string Reply;
  // Everything read up to and past the first CRLF is returned together.
  WaitUntil([&] { return (Reply += Client.ReadAvailable()).find("\r\n") != std::string::npos; });
  return Reply;
}

} // namespace apptest
