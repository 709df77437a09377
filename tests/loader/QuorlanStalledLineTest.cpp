// A COM line that stops taking output (an adapter that stalls) and takes it
// again: no meter is left behind for a line that has come back.
#include "LoaderFixture.h"

#include <termios.h>
#include <thread>

using namespace loader_test;
using sim::SimLine;

namespace {
// The line stops taking output at the first request to Meter that Hit picks.
std::shared_ptr<std::atomic<bool>> StallAt(sim::SimMeter &Meter, SimLine &Line,
                                           std::function<bool(const std::string &)> Hit)
{
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  Meter.SetOverride([&Line, stalled, Hit](const std::string &r) -> std::optional<std::string> {
    if (Hit(r) && !stalled->exchange(true))
      Line.StallOutput(true);
    return std::nullopt;
  });
  return stalled;
}
} // namespace

// Stalled from block 40, stopped a second later, back while the stop step
// waits after its failed channel close: the meter leaves test mode all the same.
TEST_F(LoaderTest, AComLineBackDuringTheStopStepTakesItsRequests)
{
  for (const auto back : {5100ms, 5500ms, 5900ms}) {
    auto line = SimLine::OpenPty(Dir / "", 1);
    auto meter = line->AddMeter(sim::MeterConfig::ForType(0, 5));
    const auto stalled = StallAt(*meter, *line, [](const std::string &r) { return BlockIndexOf(r) == 39; });
    auto q = MakeLoader("5");
    q->SetBlockSize(128);
    ShortAnswerWait(*q, 3000);
    q->FCloseWait = 3000ms; // the procedure's own
    q->Start();
    ASSERT_TRUE(WaitUntil([&] { return stalled->load(); }));
    std::this_thread::sleep_for(1s);
    q->Stop();
    std::this_thread::sleep_for(back);
    line->StallOutput(false);
    ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 30s - back)) << back.count();
    EXPECT_FALSE(meter->InTestMode()) << back.count();
  }
}

// A stall of 2.6 s just after meter 5's last channel close (the alert
// sequence of address 6 gives up under it): meter 6 is written whole. A stop
// before any byte of a speed change went out: the port keeps the meter's
// speed, and nothing warns of a speed not restored.
TEST_F(LoaderTest, AStalledLineLosesNoMeterAndNoSpeed)
{
  auto line = SimLine::OpenPty(Dir / "", 1);
  auto first = line->AddMeter(sim::MeterConfig::ForType(0, 5));
  auto second = line->AddMeter(sim::MeterConfig::ForType(0, 6));
  int closes = 0; // on the line's thread
  auto stalled = StallAt(*first, *line, [&](const std::string &r) {
    return sim::IsCommand(r, protocol::CmdCloseChannel) && first->WholeImageWritten() && ++closes == 2;
  });
  auto q = MakeLoader("5,6");
  q->FDevice->FInfo->FAlertSequence = true;
  q->FAlertWait = 1000ms; // the procedure's own
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return stalled->load(); }, 60s));
  std::this_thread::sleep_for(2600ms);
  line->StallOutput(false);
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 60s));
  EXPECT_TRUE(Written(*second) == ImageOf(0) && !second->InTestMode());

  stalled = StallAt(*second, *line, [](const std::string &r) { return sim::IsCommand(r, protocol::CmdSpeedCode); });
  q->FMaxSpeed = true;
  q->SetNetAdr("6");
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return stalled->load(); }));
  std::this_thread::sleep_for(300ms);
  q->Stop();
  ASSERT_TRUE(WaitUntil([&] { return q->State() == ssIdle; }, 10s));
  EXPECT_FALSE(LogHas(*q, texts::SSpeedChangeCut) || LogHas(*q, texts::SSpeedNotRestored));
  unsigned speed = 0, flags = 0;
  EXPECT_TRUE(line->LineSettings(speed, flags) && speed == B9600);
}
