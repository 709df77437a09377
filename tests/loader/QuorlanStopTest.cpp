// Stops that reach the exchange in progress on either link, and only the
// address they were meant for.
#include "LoaderFixture.h"
#include "link/MeterProtocol.h"
#include "loader/LoaderTexts.h"
#include "support/StuckLine.h"
#include "support/UnansweredPort.h"

#include <random>

using namespace loader;
using namespace std::chrono_literals;
using loader_test::LoaderTest;
using sim::MeterConfig;
using sim::SimLine;

namespace {

using Clock = std::chrono::steady_clock;

void OnGateway(TQuorlan &q, const SimLine &Gateway, int ReadTimeout)
{
  q.FUseComPort = false;
  q.SetTcpHost("127.0.0.1");
  q.FTcpClient->Port = Gateway.Port();
  q.FTcpClient->ReadTimeout = ReadTimeout;
}

} // namespace

// A TCP row whose meter falls silent from block 11 on, waiting 20 s for each
// answer: a remote stop, the operator's stop and the removal of the row all
// bring the meter's channel close within moments, not after the wait.
TEST_F(LoaderTest, EveryStopCutsTheSilentWaitOfATcpRow)
{
  enum TWay { Remote, Operator, Removal };
  for (const TWay way : {Remote, Operator, Removal}) {
    auto gateway = SimLine::ListenTcp();
    auto meter = gateway->AddMeter(MeterConfig::ForType(0, 5));
    std::atomic<bool> silent{false};
    std::atomic<Clock::rep> closed{0};
    meter->SetOverride([&](const std::string &r) -> std::optional<std::string> {
      if (BlockIndexOf(r) == 11)
        silent = true;
      if (silent && sim::IsCommand(r, protocol::CmdCloseChannel) && closed == 0)
        closed = Clock::now().time_since_epoch().count();
      return silent && BlockIndexOf(r) >= 0 ? std::optional<std::string>(std::string()) : std::nullopt;
    });
    auto q = MakeLoader("5");
    OnGateway(*q, *gateway, 20000);
    q->Start();
    ASSERT_TRUE(WaitUntil([&] { return silent.load(); })) << way;
    std::this_thread::sleep_for(300ms); // well into the wait for block 11's answer
    const Clock::time_point stopped = Clock::now();
    if (way == Remote)
      q->Stop();
    else if (way == Operator)
      q->OperatorStop();
    else
      q.reset(); // freeing the loader of a removed row
    ASSERT_TRUE(WaitUntil([&] { return closed != 0; }, 60s)) << way;
    const Clock::time_point close{Clock::duration(closed.load())};
    EXPECT_LT(close - stopped, 10s) << way << ": the close came after the answer time-out";
    if (q) {
      ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; })) << way;
      EXPECT_EQ(q->StateText(), way == Operator ? std::string(texts::STestStopped) : "???");
      EXPECT_EQ(q->Errors(), 0) << "a cut write is no failed one";
    }
    EXPECT_FALSE(meter->InTestMode()) << way;
  }
}

// A gateway that never answers the connect: a remote stop and the
// operator's stop cut the connect, and the run ends at once, as one whose
// link did not open (however long the connect would wait).
TEST_F(LoaderTest, AStopCutsAConnectThatGetsNoAnswer)
{
  testsupport::UnansweredPort port;
  if (!port.Ready())
    GTEST_SKIP() << "the listen queue never filled";
  for (const bool byOperator : {false, true}) {
    auto q = MakeLoader("5,6,7");
    q->FUseComPort = false;
    q->SetTcpHost("127.0.0.1");
    q->FTcpClient->Port = port.Port();
    q->FTcpClient->ReadTimeout = 20000;
    q->FTcpClient->ConnectTimeout = 600000;
    q->Start();
    ASSERT_TRUE(WaitUntil([&] { return LogHas(*q, texts::SConnectionOpening); }));
    std::this_thread::sleep_for(100ms); // into the connect's wait
    if (byOperator)
      q->OperatorStop();
    else
      q->Stop();
    ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 30s)) << byOperator;
    EXPECT_EQ(q->StateText(), byOperator ? std::string(texts::STestStopped) : "???");
    const std::string last = LogLines(*q).back();
    if (byOperator)
      EXPECT_NE(last.find(StopLineEnd()), std::string::npos) << last;
    else
      EXPECT_EQ(last, texts::SFailedAddresses + std::string("5, 6, 7"));
  }
}

// A remote stop taken while the first address's stop step runs is spent on
// that address, however long the stopping thread takes between the state
// change and its cut: the second address runs whole.
TEST_F(LoaderTest, AStopDuringTheStopStepNeverCutsTheNextAddress)
{
  auto gateway = SimLine::ListenTcp();
  auto first = gateway->AddMeter(MeterConfig::ForType(0, 5));
  auto second = gateway->AddMeter(MeterConfig::ForType(1, 6));
  auto q = MakeLoader("5,6");
  OnGateway(*q, *gateway, 20000);
  q->FCloseWait = 300ms;
  std::atomic<bool> held{false};
  q->FBeforeCut = [&held] {
    if (!held.exchange(true))
      std::this_thread::sleep_for(1500ms);
  };
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return q->StateText() == texts::SFinishing; }, 60s));
  q->Stop(); // the remote stop, held between its state change and its cut
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 60s));
  EXPECT_TRUE(held);
  EXPECT_EQ(q->StateText(), texts::SRunDone);
  EXPECT_EQ(Written(*first), ImageOf(0));
  EXPECT_EQ(Written(*second), ImageOf(1));
  EXPECT_EQ(q->Errors(), 0);
  EXPECT_FALSE(LogHas(*q, texts::SFailedAddresses));
}

// After a remote stop the next address starts while the state still reads
// stop; the operator's stop, and the loader's end, cut its start step as
// they cut a running one, and the meter never enters test mode.
TEST_F(LoaderTest, TheStartStepAfterARemoteStopIsStoppedLikeARunningOne)
{
  for (const bool byOperator : {true, false}) {
    auto gateway = SimLine::ListenTcp();
    auto first = gateway->AddMeter(MeterConfig::ForType(0, 5));
    auto second = gateway->AddMeter(MeterConfig::ForType(0, 6));
    second->SetOverride([](const std::string &r) -> std::optional<std::string> {
      return sim::IsCommand(r, protocol::CmdExtendedAddress) ? std::optional<std::string>(std::string())
                                                             : std::nullopt;
    });
    auto q = MakeLoader("5,6");
    OnGateway(*q, *gateway, 20000);
    q->Start();
    ASSERT_TRUE(WaitUntil([&] { return first->BlockWrites() > 0; })) << byOperator;
    q->Stop();
    ASSERT_TRUE(WaitUntil([&] { return second->Got(protocol::CmdExtendedAddress); }, 60s)) << byOperator;
    EXPECT_EQ(q->State(), ssStop);
    const Clock::time_point stopped = Clock::now();
    if (byOperator) {
      q->OperatorStop();
      ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 60s));
      EXPECT_EQ(q->StateText(), texts::STestStopped);
    } else {
      q.reset();
    }
    EXPECT_LT(Clock::now() - stopped, 10s) << byOperator << ": the answer time-out was waited out";
    EXPECT_FALSE(second->Got(protocol::CmdTestMode)) << byOperator;
    EXPECT_FALSE(first->InTestMode());
  }
}

// A stop that cuts the speed change short leaves the meter perhaps at the
// new speed (here it took it, and its answer was lost): the link follows
// it, the log says so, and the stop step gives the meter its own speed back.
TEST_F(LoaderTest, ACutSpeedChangeIsTakenAsMade)
{
  auto line = SimLine::OpenPty(Dir / "", 1);
  auto meter = line->AddMeter(MeterConfig::ForType(0, 6));
  std::atomic<bool> changed{false};
  meter->SetOverride([&](const std::string &r) -> std::optional<std::string> {
    if (!sim::IsCommand(r, protocol::CmdSetSpeed) || changed)
      return std::nullopt;
    meter->OwnAnswer(r); // the meter takes the speed, and its answer is lost
    changed = true;
    return std::string();
  });
  auto q = MakeLoader("6");
  q->FMaxSpeed = true;
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return changed.load(); }));
  q->Stop();
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 10s));
  EXPECT_TRUE(LogHas(*q, texts::SSpeedChangeCut));
  EXPECT_FALSE(LogHas(*q, texts::SSpeedNotRestored));
  EXPECT_EQ(meter->SpeedCode(), 0x05) << "the meter got its own speed back";
  EXPECT_FALSE(meter->InTestMode());
  EXPECT_FALSE(meter->Got(protocol::CmdTestMode));
  EXPECT_EQ(q->FDevice->FInfo->GetParam(rpBaudRate), 9600);
  EXPECT_EQ(q->FDevice->FInfo->GetParam(rpParity), platform::NOPARITY);
}

// Remote starts and stops at random moments of a run of two addresses: every
// stop ends in idle, no meter is left in test mode, and a run left to its
// end writes both meters exactly.
TEST_F(LoaderTest, StartsAndStopsAtRandomMomentsLeaveNoMeterBehind)
{
  auto gateway = SimLine::ListenTcp();
  auto first = gateway->AddMeter(MeterConfig::ForType(0, 5));
  auto second = gateway->AddMeter(MeterConfig::ForType(1, 6));
  auto q = MakeLoader("5,6");
  OnGateway(*q, *gateway, 20000);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 400);
  for (int cycle = 0; cycle < 60; ++cycle) {
    q->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    if (q->State() != ssIdle)
      q->Stop();
    ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 60s)) << cycle;
    EXPECT_FALSE(first->InTestMode()) << cycle;
    EXPECT_FALSE(second->InTestMode()) << cycle;
  }
  Run(*q);
  EXPECT_EQ(q->StateText(), texts::SRunDone);
  EXPECT_EQ(Written(*first), ImageOf(0));
  EXPECT_EQ(Written(*second), ImageOf(1));
}
