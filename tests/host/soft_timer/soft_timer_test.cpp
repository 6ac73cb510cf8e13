#include "soft_timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The tick count only moves forward: step it to an absolute value (mod 2^32).
void AdvanceTo(uint32_t target) {
  uint32_t remaining = target - TickCntGet();
  while (remaining != 0) {
    const uint16_t step = remaining > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(remaining);
    TickCntUpdate(step);
    remaining -= step;
  }
}

void Advance(uint32_t ticks) { AdvanceTo(TickCntGet() + ticks); }

struct Recorder {
  std::vector<void *> params;
  std::vector<uint32_t> ticks;
  static void Callback(void *param) {
    auto *self = static_cast<Recorder *>(param);
    self->params.push_back(param);
    self->ticks.push_back(TickCntGet());
  }
};

int g_calls = 0;
void CountCall(void *) { ++g_calls; }

class SoftTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftTimerInit();
    g_calls = 0;
    AdvanceTo(1000);
  }
  void TearDown() override { SoftTimerInit(); }
  Recorder rec;
};

TEST_F(SoftTimerTest, TickCountAddsAndWraps) {
  AdvanceTo(0xFFFFFFF0u);
  TickCntUpdate(0x20);
  EXPECT_EQ(TickCntGet(), 0x10u);
}

TEST_F(SoftTimerTest, RefusedStartsChangeNothing) {
  struct Case {
    uint16_t id;
    uint16_t count;
    callback cb;
  };
  const Case refused[] = {
      {TMR_ID_MAX, COUNT_ONCE, Recorder::Callback},
      {0xFFFF, COUNT_ONCE, Recorder::Callback},
      {TMR_ID_KEY, 0, Recorder::Callback},
      {TMR_ID_KEY, COUNT_FORVER, nullptr},
  };
  for (const Case &c : refused) {
    SoftTimerStart(c.id, c.count, 0, c.cb, &rec);
  }
  for (int i = 0; i < 10; ++i) {
    Advance(1);
    SoftTimerUpdate();
  }
  EXPECT_TRUE(rec.params.empty());
  // The slot the null-callback start named is still free.
  SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, Recorder::Callback, &rec);
  SoftTimerUpdate();
  EXPECT_EQ(rec.params.size(), 1u);
}

TEST_F(SoftTimerTest, FirstExpiryAtMatchAndRearmOnNextCall) {
  AdvanceTo(100);
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, 50, Recorder::Callback, &rec);
  AdvanceTo(149);
  SoftTimerUpdate();
  EXPECT_TRUE(rec.params.empty());

  AdvanceTo(150);
  SoftTimerUpdate();  // expires
  ASSERT_EQ(rec.ticks, std::vector<uint32_t>{150});
  AdvanceTo(151);
  SoftTimerUpdate();  // re-arms from 151: next match 201
  EXPECT_EQ(rec.ticks.size(), 1u);

  AdvanceTo(200);
  SoftTimerUpdate();
  EXPECT_EQ(rec.ticks.size(), 1u);
  AdvanceTo(201);
  SoftTimerUpdate();
  EXPECT_EQ(rec.ticks, (std::vector<uint32_t>{150, 201}));
}

TEST_F(SoftTimerTest, CallbackGetsItsParam) {
  int other = 0;
  SoftTimerStart(0, COUNT_ONCE, 0, Recorder::Callback, &rec);
  SoftTimerStart(TMR_ID_DELAY, COUNT_ONCE, 0, CountCall, &other);
  SoftTimerUpdate();
  ASSERT_EQ(rec.params.size(), 1u);
  EXPECT_EQ(rec.params[0], &rec);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(SoftTimerTest, FiniteCountsCallExactlyThatOftenThenStop) {
  for (uint16_t count : {uint16_t{COUNT_ONCE}, uint16_t{3}}) {
    SoftTimerInit();
    g_calls = 0;
    SoftTimerStart(TMR_ID_KEY, count, 5, CountCall, nullptr);
    for (int i = 0; i < 100; ++i) {
      Advance(1);
      SoftTimerUpdate();
    }
    EXPECT_EQ(g_calls, count);
  }
}

TEST_F(SoftTimerTest, ForeverKeepsRunningAndPeriodZeroFiresEverySecondCall) {
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, 0, CountCall, nullptr);
  std::vector<int> calls_after;
  for (int i = 0; i < 6; ++i) {
    SoftTimerUpdate();
    calls_after.push_back(g_calls);
  }
  EXPECT_EQ(calls_after, (std::vector<int>{1, 1, 2, 2, 3, 3}));
  for (int i = 0; i < 200000; ++i) {
    SoftTimerUpdate();
  }
  EXPECT_EQ(g_calls, 3 + 100000);
}

TEST_F(SoftTimerTest, RunningSlotIgnoresAnotherStart) {
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, 10, Recorder::Callback, &rec);
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, 1, CountCall, nullptr);
  Advance(9);
  SoftTimerUpdate();
  EXPECT_TRUE(rec.params.empty());
  Advance(1);
  SoftTimerUpdate();
  EXPECT_EQ(rec.params.size(), 1u);
  EXPECT_EQ(g_calls, 0);
}

// A callback cannot restart its own slot; a one-shot can be started again
// once the call after its expiry has stopped it.
void RestartSelf(void *param) {
  ++g_calls;
  SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, RestartSelf, param);
}

TEST_F(SoftTimerTest, OneShotRestartsOnlyAfterItStopped) {
  SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, RestartSelf, nullptr);
  SoftTimerUpdate();  // expires; the restart inside is ignored
  EXPECT_EQ(g_calls, 1);
  SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, CountCall, nullptr);  // still in timeout: ignored
  SoftTimerUpdate();  // stops the slot
  SoftTimerUpdate();
  EXPECT_EQ(g_calls, 1);
  SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, CountCall, nullptr);
  SoftTimerUpdate();
  EXPECT_EQ(g_calls, 2);
}

// A callback that stops every timer and starts its own slot again as a
// one-shot gets exactly one more call: the new count is not the one that
// fired, so nothing takes it down to 0 (which would then wrap to "forever").
void StopAndRestartOnce(void *param) {
  ++g_calls;
  if (g_calls == 1) {
    SoftTimerInit();
    SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 10, StopAndRestartOnce, param);
  }
}

TEST_F(SoftTimerTest, OneShotRestartedFromItsOwnCallbackFiresOnce) {
  for (const uint16_t first_count : {uint16_t{COUNT_ONCE}, uint16_t{3}, uint16_t{COUNT_FORVER}}) {
    SCOPED_TRACE(first_count);
    SoftTimerInit();
    g_calls = 0;
    SoftTimerStart(TMR_ID_KEY, first_count, 10, StopAndRestartOnce, nullptr);
    for (int i = 0; i < 100; ++i) {
      Advance(1);
      SoftTimerUpdate();
    }
    EXPECT_EQ(g_calls, 2);
    SoftTimerStart(TMR_ID_KEY, COUNT_ONCE, 0, CountCall, nullptr);
    SoftTimerUpdate();
    EXPECT_EQ(g_calls, 3) << "the slot has stopped and takes a new start";
  }
}

// A callback may start a later slot, which is visited in the same call.
void StartLater(void *) { SoftTimerStart(TMR_ID_DELAY, COUNT_ONCE, 0, CountCall, nullptr); }

TEST_F(SoftTimerTest, CallbackStartsHigherSlotVisitedInSameCall) {
  SoftTimerStart(TMR_ID_BLINK, COUNT_ONCE, 0, StartLater, nullptr);
  SoftTimerUpdate();
  EXPECT_EQ(g_calls, 1);
}

TEST_F(SoftTimerTest, InitDropsRunningTimersWithoutCallbacks) {
  SoftTimerStart(TMR_ID_BLINK, COUNT_FORVER, 1, CountCall, nullptr);
  SoftTimerStart(TMR_ID_KEY, 3, 1, CountCall, nullptr);
  SoftTimerInit();
  for (int i = 0; i < 10; ++i) {
    Advance(1);
    SoftTimerUpdate();
  }
  EXPECT_EQ(g_calls, 0);
}

// Near the 2^32 wrap of the tick count: a match that wrapped to a small
// value is not passed at once, and a match passed unseen just before the
// wrap still fires as soon as a call sees the tick count.
TEST_F(SoftTimerTest, ExpiryStaysRightAcrossTheWrap) {
  AdvanceTo(0xFFFFFFF6u);
  SoftTimerStart(TMR_ID_BLINK, COUNT_ONCE, 50, Recorder::Callback, &rec);  // match 40
  SoftTimerUpdate();
  AdvanceTo(39);
  SoftTimerUpdate();
  EXPECT_TRUE(rec.ticks.empty());
  AdvanceTo(40);
  SoftTimerUpdate();
  EXPECT_EQ(rec.ticks, std::vector<uint32_t>{40});

  SoftTimerInit();
  rec.ticks.clear();
  AdvanceTo(0xFFFFFF00u);
  SoftTimerStart(TMR_ID_BLINK, COUNT_ONCE, 0xF0, Recorder::Callback, &rec);  // match 0xFFFFFFF0
  AdvanceTo(5);  // no call saw the last ticks before the wrap
  SoftTimerUpdate();
  EXPECT_EQ(rec.ticks, std::vector<uint32_t>{5});
}

}  // namespace
