// A COM line that stops taking output (an adapter that stalls) and takes it
// again: the meter is never left behind for a line that has come back.
#include "LoaderFixture.h"
#include "link/MeterProtocol.h"
#include "loader/LoaderTexts.h"

#include <termios.h>
#include <thread>

using namespace loader;
using namespace std::chrono_literals;
using loader_test::LoaderTest;
using sim::MeterConfig;
using sim::SimLine;

// The line takes no output from block 40 on, a stop comes a second later,
// and the line is back while the stop step waits after its failed channel
// close: the stop step's requests go out, and the meter leaves test mode.
TEST_F(LoaderTest, AComLineBackDuringTheStopStepTakesItsRequests)
{
  for (const auto back : {5100ms, 5500ms, 5900ms}) {
    auto line = SimLine::OpenPty(Dir / "", 1);
    auto meter = line->AddMeter(MeterConfig::ForType(0, 5));
    std::atomic<bool> stalled{false};
    meter->SetOverride([&](const std::string &r) -> std::optional<std::string> {
      if (BlockIndexOf(r) == 39 && !stalled.exchange(true))
        line->StallOutput(true);
      return std::nullopt;
    });
    auto q = MakeLoader("5");
    q->SetBlockSize(128);
    ShortAnswerWait(*q, 3000);
    q->FCloseWait = 3000ms; // the procedure's own
    q->Start();
    ASSERT_TRUE(WaitUntil([&] { return stalled.load(); }));
    std::this_thread::sleep_for(1s);
    q->Stop();
    std::this_thread::sleep_for(back);
    line->StallOutput(false);
    ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 30s - back)) << back.count();
    EXPECT_FALSE(meter->InTestMode()) << back.count();
  }
}

// The line stalls for 2.6 s just after meter 5's last channel close: the
// alert sequence of address 6 gives up, and the requests after it find the
// line back.
TEST_F(LoaderTest, AStallAcrossTheNextAddressesStartLosesNoMeter)
{
  auto line = SimLine::OpenPty(Dir / "", 1);
  auto first = line->AddMeter(MeterConfig::ForType(0, 5));
  auto second = line->AddMeter(MeterConfig::ForType(0, 6));
  std::atomic<int> closes{0};
  first->SetOverride([&](const std::string &r) -> std::optional<std::string> {
    if (sim::IsCommand(r, protocol::CmdCloseChannel) && first->WholeImageWritten() && ++closes == 2)
      line->StallOutput(true);
    return std::nullopt;
  });
  auto q = MakeLoader("5,6");
  q->FDevice->FInfo->FAlertSequence = true;
  q->FAlertWait = 1000ms; // the procedure's own
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 2; }, 60s));
  std::this_thread::sleep_for(2600ms);
  line->StallOutput(false);
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 60s));
  EXPECT_TRUE(Written(*second) == ImageOf(0)) << "meter 6 written whole";
  EXPECT_FALSE(second->InTestMode());
  EXPECT_EQ(q->StateText(), texts::SRunDone);
}

// A stop that lands while the line takes no output, before any byte of the
// speed change went out: the meter kept its speed, so the port keeps it too
// and nothing warns of it.
TEST_F(LoaderTest, ASpeedChangeThatNeverWentOutChangesNothing)
{
  auto line = SimLine::OpenPty(Dir / "", 1);
  auto meter = line->AddMeter(MeterConfig::ForType(0, 6));
  std::atomic<bool> stalled{false};
  meter->SetOverride([&](const std::string &r) -> std::optional<std::string> {
    if (sim::IsCommand(r, protocol::CmdSpeedCode) && !stalled.exchange(true))
      line->StallOutput(true);
    return std::nullopt;
  });
  auto q = MakeLoader("6");
  q->FMaxSpeed = true;
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return stalled.load(); }));
  std::this_thread::sleep_for(300ms);
  q->Stop();
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 10s));
  line->StallOutput(false);
  EXPECT_FALSE(LogHas(*q, texts::SSpeedChangeCut));
  EXPECT_FALSE(LogHas(*q, texts::SSpeedNotRestored));
  EXPECT_EQ(q->FDevice->FInfo->GetParam(rpBaudRate), 9600);
  unsigned speed = 0, flags = 0;
  ASSERT_TRUE(line->LineSettings(speed, flags));
  EXPECT_EQ(speed, static_cast<unsigned>(B9600)) << "the port never moved to the raised speed";
}
