// The program itself, run as a child process: a shutdown signal closes it as
// the operator would and saves what clients were told was done, it starts
// under a low open-file limit, one copy at a time works on a settings file,
// and it says where its command server listens or why it does not.
#include "ProgramRun.h"

#include "link/MeterProtocol.h"
#include "support/SimLine.h"
#include "support/StuckLine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

// A remote process on a gateway, started.
std::unique_ptr<platform::TcpClient> StartRemote(TProgram &Program, int Gateway, int AnswerTimeOut,
                                                 int Address)
{
  auto Client = Program.Connect();
  if (Client) {
    EXPECT_EQ(Command(*Client,
                      "SET TCP=127.0.0.1," + std::to_string(Gateway) + "," + std::to_string(AnswerTimeOut)),
              "200 Ok\r\n");
    EXPECT_EQ(Command(*Client, "SET NETADR=" + std::to_string(Address)), "200 Ok\r\n");
    EXPECT_EQ(Command(*Client, "SET STATUS=START"), "202 Ok\r\n");
  }
  return Client;
}

// The wait status of a program that should end cleanly and soon after a
// signal: it is given 40 s (a process that no stop reached would keep it
// a minute, and then end it unclean).
int StatusAfter(TProgram &Program, int Number)
{
  Program.Signal(Number);
  return Program.WaitForExit(40s);
}

} // namespace

// A remote process writing a meter, then SIGTERM: the process is stopped
// through its stop step (the meter leaves test mode), the settings file
// holds it, and the program ends with status 0. Its standard error goes to
// a pipe nobody reads any more, as a tee that the same Ctrl+C has ended.
TEST(Shutdown, SigtermStopsARunningProcessWritesTheSettingsAndEnds)
{
  auto Gateway = sim::SimLine::ListenTcp();
  Gateway->SetPacing(19200); // the write takes a minute or more
  const auto Meter = Gateway->AddMeter(sim::MeterConfig::ForType(0, 5));
  TProgram Program("", 0, true);
  ASSERT_NE(StartRemote(Program, Gateway->Port(), 2000, 5), nullptr);
  ASSERT_TRUE(WaitUntil([&Meter] { return Meter->InTestMode() && Meter->BlockWrites() > 0; }, 60s));

  Program.Signal(SIGTERM);
  const int Status = Program.WaitForExit(90s);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_FALSE(Meter->InTestMode()) << "the stop step took the meter out of test mode";
  EXPECT_FALSE(Meter->WholeImageWritten());
  const std::string Settings = ReadFile(Program.Ini);
  EXPECT_NE(Settings.find("Count=1\r\n"), std::string::npos) << Settings;
  EXPECT_NE(Settings.find("TCPIP.Port=" + std::to_string(Gateway->Port()) + "\r\n"), std::string::npos);
  EXPECT_NE(Settings.find("NetAdr=5\r\n"), std::string::npos);
}

// SIGTERM while a TCP row waits for an answer that will not come (the
// meter fell silent from block 11, the answer time-out is 20 s): the stop
// cuts the wait, and the program ends cleanly with the row in its settings.
TEST(Shutdown, SigtermCutsASilentWaitOfATcpRow)
{
  auto Gateway = sim::SimLine::ListenTcp();
  const auto Meter = Gateway->AddMeter(sim::MeterConfig::ForType(0, 5));
  std::atomic<bool> Silent{false};
  Meter->SetOverride([&Silent](const std::string &R) -> std::optional<std::string> {
    const bool Block = sim::IsCommand(R, protocol::CmdBlockWrite);
    if (Block && static_cast<unsigned char>(R[protocol::PrefixLength(R) + 3]) == 11)
      Silent = true;
    return Silent && Block ? std::optional<std::string>(std::string()) : std::nullopt;
  });
  TProgram Program;
  ASSERT_NE(StartRemote(Program, Gateway->Port(), 20000, 5), nullptr);
  ASSERT_TRUE(WaitUntil([&Silent] { return Silent.load(); }, 60s));
  std::this_thread::sleep_for(300ms);
  const int Status = StatusAfter(Program, SIGTERM);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_FALSE(Meter->InTestMode());
  EXPECT_NE(ReadFile(Program.Ini).find("NetAdr=5\r\n"), std::string::npos);
}

// A remote stop ends the first address and lets the second one start while
// the state reads STOP; a SIGTERM while the second meter is being
// identified stops it there, before it is put into test mode.
TEST(Shutdown, SigtermStopsTheNextAddressAfterARemoteStop)
{
  auto Gateway = sim::SimLine::ListenTcp();
  const auto First = Gateway->AddMeter(sim::MeterConfig::ForType(0, 5));
  const auto Second = Gateway->AddMeter(sim::MeterConfig::ForType(0, 6));
  Second->SetOverride([](const std::string &R) -> std::optional<std::string> {
    return sim::IsCommand(R, protocol::CmdExtendedAddress) ? std::optional<std::string>(std::string())
                                                           : std::nullopt;
  });
  TProgram Program;
  auto Client = Program.Connect();
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Command(*Client, "SET TCP=127.0.0.1," + std::to_string(Gateway->Port()) + ",20000"),
            "200 Ok\r\n");
  EXPECT_EQ(Command(*Client, "SET NETADR=5,6"), "200 Ok\r\n");
  EXPECT_EQ(Command(*Client, "SET STATUS=START"), "202 Ok\r\n");
  ASSERT_TRUE(WaitUntil([&First] { return First->BlockWrites() > 0; }, 60s));
  EXPECT_EQ(Command(*Client, "SET STATUS=STOP"), "202 Ok\r\n");
  ASSERT_TRUE(WaitUntil([&Second] { return Second->Got(protocol::CmdExtendedAddress); }, 60s));
  EXPECT_EQ(Command(*Client, "GET STATUS"), "STATUS=STOP\r\n");

  const int Status = StatusAfter(Program, SIGTERM);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_FALSE(Second->Got(protocol::CmdTestMode)) << "the second meter was put into test mode";
  EXPECT_FALSE(First->InTestMode());
}

// SIGTERM while a COM line takes no output, at the default answer time-out:
// the stop cuts the write in progress, the line's further writes fail at
// once, and the program ends cleanly in a few seconds.
TEST(Shutdown, SigtermEndsARunOnALineThatTakesNoOutput)
{
  const TTempDir Ports;
  const testsupport::StuckLine Line(Ports.Path(), 1);
  ::setenv("QUORLAN2_COM_DIR", (Ports.Path() + "/").c_str(), 1);
  TProgram Program;
  auto Client = Program.Connect();
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Command(*Client, "SET COM=1,9600,NONE,20000,30"), "200 Ok\r\n");
  EXPECT_EQ(Command(*Client, "SET NETADR=5"), "200 Ok\r\n");
  EXPECT_EQ(Command(*Client, "SET STATUS=START"), "202 Ok\r\n");
  ASSERT_TRUE(WaitUntil([&Line] { return Line.Filled(); }));

  Program.Signal(SIGTERM);
  const int Status = Program.WaitForExit(15s);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

// A second signal while a process still ends (its meter fell silent in test
// mode): the settings are written and the program ends at once, not cleanly.
TEST(Shutdown, ASecondSignalEndsAtOnceAfterWritingTheSettings)
{
  auto Gateway = sim::SimLine::ListenTcp();
  const auto Meter = Gateway->AddMeter(sim::MeterConfig::ForType(0, 7));
  std::atomic<bool> Silent{false};
  Meter->SetOverride([&Silent](const std::string &R) -> std::optional<std::string> {
    Silent = Silent || sim::IsCommand(R, protocol::CmdBlockWrite);
    return Silent ? std::optional<std::string>(std::string()) : std::nullopt;
  });
  TProgram Program;
  ASSERT_NE(StartRemote(Program, Gateway->Port(), 20000, 7), nullptr);
  ASSERT_TRUE(WaitUntil([&Silent] { return Silent.load(); }, 30s));

  Program.Signal(SIGTERM);
  EXPECT_EQ(Program.WaitForExit(500ms), -1) << "the process is still ending";
  Program.Signal(SIGHUP);
  const int Status = Program.WaitForExit(30s);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 1);
  EXPECT_NE(ReadFile(Program.Ini).find("NetAdr=7\r\n"), std::string::npos);
}

// More rows than the open-file limit has descriptors for at two a row: the
// window opens, serves its command server, and closes by signal.
TEST(Shutdown, StartsWithManyRowsUnderALowOpenFileLimit)
{
  std::string Rows = "[Main]\r\nCount=300\r\n";
  for (int i = 0; i < 300; ++i)
    Rows += "[Objects(" + std::to_string(i) + ")]\r\nNetAdr=" + std::to_string(i + 1) + "\r\n";
  TProgram Program(Rows, 128);
  const auto Client = Program.Connect();
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Command(*Client, "GET STATUS"), "STATUS=IDLE\r\n");

  Program.Signal(SIGINT);
  const int Status = Program.WaitForExit(60s);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_NE(ReadFile(Program.Ini).find("[Objects(299)]\r\nNetAdr=300\r\n"), std::string::npos);
}

// A close by signal whose settings file cannot be written (its name is a
// folder by then) says why and ends with a status that is no success.
TEST(Shutdown, ASignalCloseThatCannotWriteTheSettingsFails)
{
  TProgram Program;
  ASSERT_NE(Program.Connect(), nullptr); // the settings have been read
  std::filesystem::remove(Program.Ini);
  std::filesystem::create_directory(Program.Ini);

  Program.Signal(SIGTERM);
  const int Status = Program.WaitForExit(60s);
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_NE(WEXITSTATUS(Status), 0);
  EXPECT_NE(
      Program.Stderr().find("Quorlan2: Cannot read settings file \"" + Program.Ini + "\": It is a directory"),
      std::string::npos)
      << Program.Stderr();
}

// A second copy on the settings file of a running one ends at once: it says
// whose the file is, leaves it as it was and never listens on its port. A
// copy killed outright keeps no later one out.
TEST(Shutdown, OneCopyAtATimeWorksOnASettingsFile)
{
  TProgram First;
  ASSERT_NE(First.Connect(), nullptr); // it has read its settings
  const int SecondPort = FreePort();
  const std::string Settings = "[Server]\r\nPort=" + std::to_string(SecondPort) + "\r\n";
  WriteFile(First.Ini, Settings);
  struct stat Before {};
  ASSERT_EQ(::stat(First.Ini.c_str(), &Before), 0);

  TProgram Second(TProgram::TMadeFile{First.Ini, SecondPort});
  EXPECT_EQ(Second.ExitWithoutListening(60s), 3);
  EXPECT_NE(Second.Stderr().find("Quorlan2: the settings file " + First.Ini +
                                 " is in use by another copy of the program (process " +
                                 std::to_string(First.Pid()) + ")\n"),
            std::string::npos)
      << Second.Stderr();
  struct stat After {};
  ASSERT_EQ(::stat(First.Ini.c_str(), &After), 0);
  EXPECT_EQ(After.st_ino, Before.st_ino);
  EXPECT_EQ(After.st_mtim.tv_sec, Before.st_mtim.tv_sec);
  EXPECT_EQ(After.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(First.Ini), Settings);

  First.Signal(SIGKILL);
  ASSERT_NE(First.WaitForExit(30s), -1);
  TProgram Next(TProgram::TMadeFile{First.Ini, SecondPort});
  EXPECT_NE(Next.Connect(), nullptr);
}

// What a client was answered Ok for is in the settings file however soon a
// signal closes the program: after "201 Goodbye", and with the client still
// connected, right after the last "200 Ok".
TEST(Shutdown, ASignalRightAfterTheReplySavesWhatTheClientSet)
{
  for (const bool Quit : {true, false})
    for (int Try = 0; Try < 2; ++Try) {
      SCOPED_TRACE(Quit ? "QUIT" : "still connected");
      TProgram Program;
      auto Client = Program.Connect();
      ASSERT_NE(Client, nullptr);
      EXPECT_EQ(Command(*Client, "SET TCP=127.0.0.1,4000,1000"), "200 Ok\r\n");
      EXPECT_EQ(Command(*Client, "SET NETADR=10"), "200 Ok\r\n");
      EXPECT_TRUE(!Quit || Command(*Client, "QUIT") == "201 Goodbye\r\n");
      EXPECT_EQ(StatusAfter(Program, SIGTERM), 0) << "exit status 0";
      const std::string Settings = ReadFile(Program.Ini);
      EXPECT_NE(Settings.find("NetAdr=10\r\n"), std::string::npos) << Settings;
      EXPECT_NE(Settings.find("TCPIP.Port=4000\r\n"), std::string::npos);
    }
}

// A command server port that cannot be had (a copy on another settings file
// listens there, or it is no port) is said on the standard error output with
// the port and why, also headless, and the program runs on; a port the
// system picks is said too.
TEST(Shutdown, TheCommandServerSaysOnWhichPortItListensOrWhyNot)
{
  TProgram First;
  ASSERT_NE(First.Connect(), nullptr);
  const std::string Port = std::to_string(First.Port), Cannot = "the command server cannot listen on port ";
  const std::pair<std::string, std::string> Cases[] = {
      {Port, Cannot + Port + ": the port is taken (Address already in use)"},
      {"70000", Cannot + "70000: no such port (ports are 1 to 65535)"},
      {"-5", Cannot + "-5: no such port (ports are 1 to 65535)"},
      {"0", "the command server listens on port "}};
  for (const auto &[Value, Said] : Cases) {
    TTempDir Dir;
    WriteFile(Dir.File("q.ini"), "[Server]\r\nPort=" + Value + "\r\n");
    TProgram Program(TProgram::TMadeFile{Dir.File("q.ini"), 0});
    ASSERT_TRUE(WaitUntil([&] { return Program.Stderr().find("Quorlan2: " + Said) != std::string::npos; }, 10s))
        << Value << ": " << Program.Stderr();
    const std::string Rest = Program.Stderr().substr(Program.Stderr().find(Said) + Said.size());
    const std::string End = Value == "0" ? ", which the system chose for Port=0\n"
                                         : "; the program works without remote control\n";
    EXPECT_EQ(Rest.substr(Rest.find_first_not_of("0123456789"), End.size()), End);
    EXPECT_TRUE(Value != "0" || Listening(std::stoi(Rest))) << Rest;
    EXPECT_EQ(StatusAfter(Program, SIGTERM), 0) << Value << ": it ran on and ended cleanly";
  }
}
