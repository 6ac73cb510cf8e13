// Blink engine: registration, the operations' record updates and driver calls,
// and the phase timing of BlinkTask.
#include "blink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

// Field by field: the records have padding that a byte compare would read.
static bool operator==(const ST_DEVICE_INFO &a, const ST_DEVICE_INFO &b) {
  // The fields are listed by hand, so a field added to the record must be added here too, or the
  // "record unchanged" checks will not notice it.
  return a.IsReg == b.IsReg && a.Index == b.Index && a.Mode == b.Mode && a.State == b.State &&
         a.OnTick == b.OnTick && a.OffTick == b.OffTick && a.TickCount == b.TickCount &&
         a.pfnInit == b.pfnInit && a.pfnTurnOn == b.pfnTurnOn && a.pfnTurnOff == b.pfnTurnOff;
}

namespace {

enum class Drv { Init, On, Off };

// One driver call, with the record as the driver saw it at that moment.
struct Call {
  Drv drv;
  uint8_t index;
  MODE mode;
  STATE state;
  uint32_t tickCount;
  // Equality over all members lets a test compare a whole list of calls, snapshots included, in
  // one expectation.
  bool operator==(const Call &) const = default;
};

// The fake drivers append here and nothing empties it by itself. A test clears it after its
// preparation so that only the calls under test remain.
std::vector<Call> g_calls;
// A driver receives only the index, so this table leads back to the record. With 256 entries every
// uint8_t value is a valid subscript.
std::array<PST_DEVICE_INFO, 256> g_handleOf{};  // by Index, for the snapshots

void Record(Drv drv, uint8_t index) {
  const PST_DEVICE_INFO h = g_handleOf[index];
  // A device registered without the fixture's Register has no handle here. Its call is still
  // logged, with placeholder values in the snapshot.
  g_calls.push_back(h ? Call{drv, index, h->Mode, h->State, h->TickCount}
                      : Call{drv, index, MODE_UNKNOWN, STATE_UNKNOWN, 0});
}
void FakeInit(uint8_t index) { Record(Drv::Init, index); }
void FakeOn(uint8_t index) { Record(Drv::On, index); }
void FakeOff(uint8_t index) { Record(Drv::Off, index); }

// Tests register devices with fake drivers, run operations or BlinkTask, and compare the logged
// calls and the records with what they expect. The engine's table and the log are global, so SetUp
// has to empty both before each test, and many tests call it again between table rows.
class Blink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine keeps its records from one test to the next, so without this the table would soon
    // be full and Register would return null.
    BlinkStructInit();
    g_calls.clear();
    g_handleOf.fill(nullptr);
  }

  // The handle is noted only after registration returns, which is early enough because
  // registration calls no driver. Two devices with the same index would share one entry, the later
  // one winning.
  PST_DEVICE_INFO Register(uint8_t index) {
    PST_DEVICE_INFO h = RegisterBlinkDevice(FakeInit, FakeOn, FakeOff, index);
    if (h != nullptr) {
      g_handleOf[index] = h;
    }
    return h;
  }

  // Runs BlinkTask(step) `calls` times; returns "call:on" / "call:off" per
  // driver call so that timing reads as a list of events.
  static std::vector<std::string> RunTask(uint32_t step, int calls) {
    std::vector<std::string> events;
    for (int n = 1; n <= calls; ++n) {
      // The log is emptied before every step, so calls made before RunTask never appear in its
      // result, and afterwards the log holds just the last step's calls. Numbering restarts at 1
      // with each RunTask.
      g_calls.clear();
      BlinkTask(step);
      for (const Call &c : g_calls) {
        events.push_back(std::to_string(n) + (c.drv == Drv::On ? ":on" : c.drv == Drv::Off ? ":off" : ":init"));
      }
    }
    return events;
  }
};

// ---- registration ---------------------------------------------------------

TEST_F(Blink, RegistrationTakesRecordsInTableOrderAndRefusesAFourth) {
  PST_DEVICE_INFO h[DE_DEVICE_MAX_NUM];
  for (int i = 0; i < DE_DEVICE_MAX_NUM; ++i) {
    h[i] = Register(static_cast<uint8_t>(10 + i));
    ASSERT_NE(h[i], nullptr);
    EXPECT_EQ(h[i], h[0] + i) << "registration order is table order";
    EXPECT_EQ(h[i]->IsReg, 1);
    EXPECT_EQ(h[i]->Index, 10 + i);
    EXPECT_EQ(h[i]->Mode, MODE_UNKNOWN);
    EXPECT_EQ(h[i]->State, STATE_UNKNOWN);
    EXPECT_EQ(h[i]->OnTick, 0u);
    EXPECT_EQ(h[i]->OffTick, 0u);
    EXPECT_EQ(h[i]->TickCount, 0u);
    EXPECT_EQ(h[i]->pfnInit, FakeInit);
    EXPECT_EQ(h[i]->pfnTurnOn, FakeOn);
    EXPECT_EQ(h[i]->pfnTurnOff, FakeOff);
  }
  // These are copies by value, taken to compare with after the refused registration. The
  // initialiser and the loop below rely on the table having three records.
  const ST_DEVICE_INFO before[] = {*h[0], *h[1], *h[2]};
  // The arguments differ from those of every stored record, so an overwrite would show in the
  // comparison.
  EXPECT_EQ(RegisterBlinkDevice(FakeOn, FakeOn, FakeOn, 99), nullptr);
  for (int i = 0; i < DE_DEVICE_MAX_NUM; ++i) {
    EXPECT_TRUE(before[i] == *h[i]) << "record " << i << " changed";
  }
  EXPECT_TRUE(g_calls.empty()) << "registration calls no driver";
}

TEST_F(Blink, RegistrationWithANullDriverTakesNoRecord) {
  // Each of the first three rows leaves out a different driver, so each pointer has to be checked
  // on its own.
  const struct {
    PFN init, on, off;
  } cases[] = {
      {nullptr, FakeOn, FakeOff},
      {FakeInit, nullptr, FakeOff},
      {FakeInit, FakeOn, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RegisterBlinkDevice(c.init, c.on, c.off, 1), nullptr);
  }
  // All three records are still free, the first one first.
  PST_DEVICE_INFO first = Register(1);
  EXPECT_NE(Register(2), nullptr);
  EXPECT_NE(Register(3), nullptr);
  EXPECT_EQ(Register(4), nullptr);
  EXPECT_EQ(first->Index, 1);
}

// The index is only the number handed to the drivers, not a key. Registering it again neither
// finds nor replaces the earlier record.
TEST_F(Blink, SameIndexTwiceTakesTwoRecords) {
  PST_DEVICE_INFO a = RegisterBlinkDevice(FakeInit, FakeOn, FakeOff, 7);
  PST_DEVICE_INFO b = RegisterBlinkDevice(FakeInit, FakeOn, FakeOff, 7);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

// ---- operations: record state and driver calls -----------------------------

TEST_F(Blink, OperationsUpdateTheRecordBeforeCallingTheDriver) {
  // The mode and state of a row serve twice: as the record after the operation and as what each
  // driver must have seen. For Init this means that even the first of its two drivers already
  // finds the device marked off.
  const uint8_t ix = 5;
  const struct {
    const char *name;
    void (*op)(PST_DEVICE_INFO);
    MODE mode;
    STATE state;
    std::vector<Drv> drivers;
  } cases[] = {
      {"Init", BlinkDeviceInit, MODE_OFF, STATE_OFF, {Drv::Init, Drv::Off}},
      {"On", BlinkDeviceOn, MODE_ON, STATE_ON, {Drv::On}},
      {"Off", BlinkDeviceOff, MODE_OFF, STATE_OFF, {Drv::Off}},
      {"Set", [](PST_DEVICE_INFO h) { BlinkDeviceSet(h, 200, 2800); }, MODE_BLINK, STATE_ON, {Drv::On}},
  };
  // Each operation from each starting point: any operation may follow any other.
  for (const auto &from : cases) {
    for (const auto &c : cases) {
      // The 16 combinations each register a device, so the table is emptied every time; otherwise
      // the fourth registration would fail.
      SetUp();
      PST_DEVICE_INFO h = Register(ix);
      from.op(h);
      g_calls.clear();
      c.op(h);
      SCOPED_TRACE(std::string(from.name) + " then " + c.name);
      EXPECT_EQ(h->Mode, c.mode);
      EXPECT_EQ(h->State, c.state);
      // This has to be fatal, because the loop below uses the same subscript for both lists.
      ASSERT_EQ(g_calls.size(), c.drivers.size());
      for (size_t i = 0; i < g_calls.size(); ++i) {
        EXPECT_EQ(g_calls[i].drv, c.drivers[i]);
        EXPECT_EQ(g_calls[i].index, ix);
        EXPECT_EQ(g_calls[i].mode, c.mode) << "driver ran before Mode was set";
        EXPECT_EQ(g_calls[i].state, c.state) << "driver ran before State was set";
      }
    }
  }
}

TEST_F(Blink, SetStoresTheTimesAndAFullOnPhase) {
  PST_DEVICE_INFO h = Register(1);
  BlinkDeviceSet(h, 200, 2800);
  EXPECT_EQ(h->OnTick, 200u);
  EXPECT_EQ(h->OffTick, 2800u);
  EXPECT_EQ(h->TickCount, 200u);
  ASSERT_EQ(g_calls.size(), 1u);
  // A fresh record counts 0. Had the times been stored first, the snapshot would show 200.
  EXPECT_EQ(g_calls[0].tickCount, 0u) << "the times are stored after the driver ran";
}

TEST_F(Blink, OnAndOffKeepTheTickFields) {
  for (auto op : {BlinkDeviceOn, BlinkDeviceOff}) {
    SetUp();
    PST_DEVICE_INFO h = Register(1);
    BlinkDeviceSet(h, 200, 2800);
    BlinkTask(50);
    op(h);
    EXPECT_EQ(h->OnTick, 200u);
    EXPECT_EQ(h->OffTick, 2800u);
    // One step of 50 took the count from 200 to 150, and the operation leaves it there although
    // the device no longer blinks.
    EXPECT_EQ(h->TickCount, 150u);
  }
}

// ---- BlinkTask timing -------------------------------------------------------

struct Timing {
  // The times and the step share one unit. The listed events must be the complete result of the
  // given number of BlinkTask calls, so an extra or missing change fails as well.
  uint32_t on, off, step;
  int calls;
  std::vector<std::string> events;  // "call:on|off"
};

TEST_F(Blink, BlinkTimingTables) {
  // In the first row the on phase takes 200 / 50 = 4 calls and the off phase 2800 / 50 = 56, so
  // the changes come at calls 4 and 60 and repeat every 60 calls.
  const Timing cases[] = {
      {200, 2800, 50, 125, {"4:off", "60:on", "64:off", "120:on", "124:off"}},
      {500, 500, 50, 40, {"10:off", "20:on", "30:off", "40:on"}},
      {50, 50, 50, 5, {"1:off", "2:on", "3:off", "4:on", "5:off"}},
      // Other steps, still whole multiples.
      {100, 300, 100, 8, {"1:off", "4:on", "5:off", "8:on"}},
      {6, 9, 3, 10, {"2:off", "5:on", "7:off", "10:on"}},
  };
  for (const Timing &t : cases) {
    SetUp();
    PST_DEVICE_INFO h = Register(2);
    BlinkDeviceSet(h, t.on, t.off);
    SCOPED_TRACE(std::to_string(t.on) + "/" + std::to_string(t.off) + " step " + std::to_string(t.step));
    // The turn-on made by BlinkDeviceSet has to be checked here, since RunTask clears the log
    // before its first step.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].drv, Drv::On) << "on at once";
    EXPECT_EQ(RunTask(t.step, t.calls), t.events);
  }
}

TEST_F(Blink, TickCountFollowsThePhases) {
  PST_DEVICE_INFO h = Register(1);
  BlinkDeviceSet(h, 200, 2800);
  // The count is what is left of the current phase, and the call that ends a phase loads the next
  // phase in full. Call 4 therefore shows 2800 rather than 0, and call 59 shows 2800 - 55 * 50 =
  // 50. The rows must be in ascending order, because the loop only moves forward.
  const struct {
    int call;
    uint32_t tickCount;
    STATE state;
  } rows[] = {
      {1, 150, STATE_ON}, {2, 100, STATE_ON},  {3, 50, STATE_ON},    {4, 2800, STATE_OFF},
      {5, 2750, STATE_OFF}, {59, 50, STATE_OFF}, {60, 200, STATE_ON}, {64, 2800, STATE_OFF},
  };
  int call = 0;
  for (const auto &r : rows) {
    while (call < r.call) {
      BlinkTask(50);
      ++call;
    }
    EXPECT_EQ(h->TickCount, r.tickCount) << "after call " << r.call;
    EXPECT_EQ(h->State, r.state) << "after call " << r.call;
    EXPECT_EQ(h->Mode, MODE_BLINK);
  }
}

TEST_F(Blink, PhaseEndUpdatesTheRecordBeforeTheDriver) {
  PST_DEVICE_INFO h = Register(3);
  BlinkDeviceSet(h, 100, 150);
  g_calls.clear();
  for (int n = 0; n < 5; ++n) {
    BlinkTask(50);
  }
  // Unlike in BlinkDeviceSet, the count is already reloaded when the driver runs: the off driver
  // sees 150 and the on driver 100.
  const std::vector<Call> expected = {
      {Drv::Off, 3, MODE_BLINK, STATE_OFF, 150},  // call 2
      {Drv::On, 3, MODE_BLINK, STATE_ON, 100},    // call 5
  };
  EXPECT_EQ(g_calls, expected);
}

TEST_F(Blink, SetRestartsAFullOnPhase) {
  // From the off phase, and from part-way through the on phase.
  const struct {
    // Ten calls end well inside the off phase that began at call 4, while two calls leave 100 of
    // the 200 on time. Both must give the same events afterwards, with nothing of the old phase
    // left over.
    int callsBefore;
    STATE stateBefore;
  } cases[] = {{10, STATE_OFF}, {2, STATE_ON}};
  for (const auto &c : cases) {
    SetUp();
    PST_DEVICE_INFO h = Register(1);
    BlinkDeviceSet(h, 200, 2800);
    RunTask(50, c.callsBefore);
    ASSERT_EQ(h->State, c.stateBefore);
    g_calls.clear();
    BlinkDeviceSet(h, 150, 100);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].drv, Drv::On) << "on at once";
    EXPECT_EQ(h->TickCount, 150u);
    EXPECT_EQ(RunTask(50, 8), (std::vector<std::string>{"3:off", "5:on", "8:off"}));
  }
}

TEST_F(Blink, OnAndOffStopTheBlink) {
  for (auto op : {BlinkDeviceOn, BlinkDeviceOff}) {
    SetUp();
    PST_DEVICE_INFO h = Register(1);
    BlinkDeviceSet(h, 50, 50);
    RunTask(50, 3);
    op(h);
    // The copy is taken after the operation, so the operation's own changes do not count as a
    // difference.
    const ST_DEVICE_INFO before = *h;
    EXPECT_TRUE(RunTask(50, 100).empty());
    EXPECT_TRUE(before == *h) << "a stopped blink is no longer counted";
  }
}

TEST_F(Blink, TaskSkipsDevicesThatAreNotBlinking) {
  const struct {
    const char *name;
    void (*prepare)(PST_DEVICE_INFO);
  } cases[] = {
      {"never set", [](PST_DEVICE_INFO) {}},
      {"initialised", BlinkDeviceInit},
      {"steadily on", BlinkDeviceOn},
      {"steadily off", BlinkDeviceOff},
      {"MODE_TOG", [](PST_DEVICE_INFO h) {
         // Setting the device first gives it a count that would run out on the next step. Only the
         // changed mode then keeps BlinkTask from driving it.
         BlinkDeviceSet(h, 50, 50);
         h->Mode = MODE_TOG;
       }},
  };
  for (const auto &c : cases) {
    SetUp();
    SCOPED_TRACE(c.name);
    PST_DEVICE_INFO idle = Register(1);
    // The blinking device is registered second and so sits behind the idle one. A loop that
    // stopped at the first device that is not blinking would never reach it.
    PST_DEVICE_INFO blinking = Register(2);
    c.prepare(idle);
    BlinkDeviceSet(blinking, 50, 100);
    const ST_DEVICE_INFO idleBefore = *idle;
    g_calls.clear();
    for (int n = 0; n < 30; ++n) {
      BlinkTask(50);
    }
    for (const Call &call : g_calls) {
      EXPECT_EQ(call.index, 2) << "only the blinking device is driven";
    }
    // One call on and two calls off make a period of 3 calls with 2 changes, so 30 calls give 20.
    EXPECT_EQ(g_calls.size(), 20u) << "the blinking device behind it still runs";
    EXPECT_TRUE(idleBefore == *idle);
  }
}

TEST_F(Blink, TaskSkipsFreeRecords) {
  // A free record behind a blinking one, with non-zero leftovers written in.
  PST_DEVICE_INFO h = Register(1);
  BlinkDeviceSet(h, 50, 50);
  // Registration follows table order, so h[1] is the next, unregistered record. It is made to look
  // like a blinking device with its time used up, which leaves IsReg as the only sign that it must
  // be skipped.
  h[1].Mode = MODE_BLINK;
  h[1].State = STATE_ON;
  h[1].pfnTurnOn = FakeOn;
  h[1].pfnTurnOff = FakeOff;
  g_calls.clear();
  BlinkTask(50);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].index, 1);
}

TEST_F(Blink, TaskVisitsDevicesInTableOrder) {
  PST_DEVICE_INFO a = Register(1);
  PST_DEVICE_INFO b = Register(2);
  // The devices are set in reverse order, so the expected sequence can come only from their places
  // in the table.
  BlinkDeviceSet(b, 50, 50);
  BlinkDeviceSet(a, 50, 50);
  g_calls.clear();
  BlinkTask(50);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].index, 1);
  EXPECT_EQ(g_calls[1].index, 2);
}

TEST_F(Blink, TaskOnAnEmptyTableDoesNothing) {
  BlinkTask(50);
  // The largest step is tried as well, since it would end any phase at once.
  BlinkTask(0xFFFFFFFFu);
  EXPECT_TRUE(g_calls.empty());
}

// ---- zero and non-multiple times --------------------------------------------

// A phase ends on the first call at which what is left of it fits in the step,
// so it lasts ceil(T / step) calls, and at least one. The count never wraps.
TEST_F(Blink, TimesThatAreZeroOrNotMultiplesEndOnTheCallThatReachesThem) {
  // In the third row 120 goes to 70, then 20, and ends at call 3; the off time 70 goes to 20 and
  // ends at call 5. What a step overshoots is not carried over, so the next on phase again lasts 3
  // calls.
  const Timing cases[] = {
      {0, 0, 50, 4, {"1:off", "2:on", "3:off", "4:on"}},
      {0, 100, 50, 6, {"1:off", "3:on", "4:off", "6:on"}},
      {120, 70, 50, 10, {"3:off", "5:on", "8:off", "10:on"}},
      {1, 1, 50, 3, {"1:off", "2:on", "3:off"}},
      {49, 51, 50, 6, {"1:off", "3:on", "4:off", "6:on"}},
      {200, 2800, 70, 50, {"3:off", "43:on", "46:off"}},
      // A step larger than any time: a change at every call.
      {200, 2800, 0xFFFFFFFFu, 3, {"1:off", "2:on", "3:off"}},
  };
  for (const Timing &t : cases) {
    SetUp();
    PST_DEVICE_INFO h = Register(1);
    BlinkDeviceSet(h, t.on, t.off);
    SCOPED_TRACE(std::to_string(t.on) + "/" + std::to_string(t.off) + " step " + std::to_string(t.step));
    std::vector<std::string> events;
    // The loop is written out instead of using RunTask because the count has to be checked after
    // every single call.
    for (int n = 1; n <= t.calls; ++n) {
      g_calls.clear();
      BlinkTask(t.step);
      for (const Call &c : g_calls) {
        events.push_back(std::to_string(n) + (c.drv == Drv::On ? ":on" : ":off"));
      }
      // The count is unsigned, so subtracting a step larger than what is left would give a huge
      // value instead of a negative one.
      EXPECT_LE(h->TickCount, std::max(t.on, t.off)) << "count wrapped at call " << n;
    }
    EXPECT_EQ(events, t.events);
  }
}

TEST_F(Blink, AZeroStepEndsNoPhase) {
  // No time has passed, so even a zero-length phase stays.
  for (uint32_t on : {0u, 50u}) {
    SetUp();
    PST_DEVICE_INFO h = Register(1);
    BlinkDeviceSet(h, on, 0);
    g_calls.clear();
    for (int n = 0; n < 10; ++n) {
      BlinkTask(0);
    }
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(h->State, STATE_ON);
    EXPECT_EQ(h->TickCount, on);
  }
}

// ---- guard on handles -------------------------------------------------------

using Op = void (*)(PST_DEVICE_INFO);
// BlinkDeviceSet takes two more arguments, so a lambda without captures adapts it to the common
// signature. The guard tests run every entry on a handle that must be refused.
const Op kOps[] = {
    BlinkDeviceInit,
    BlinkDeviceOn,
    BlinkDeviceOff,
    [](PST_DEVICE_INFO h) { BlinkDeviceSet(h, 100, 100); },
};

TEST_F(Blink, OperationsOnANullHandleDoNothing) {
  // A device that is really blinking is kept in the table to show that a null handle does not act
  // on it by mistake.
  PST_DEVICE_INFO h = Register(1);
  BlinkDeviceSet(h, 50, 50);
  const ST_DEVICE_INFO before = *h;
  g_calls.clear();
  for (Op op : kOps) {
    op(nullptr);
  }
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(before == *h);
}

TEST_F(Blink, OperationsOnAHandleClearedByStructInitDoNothing) {
  PST_DEVICE_INFO h = Register(1);
  BlinkDeviceSet(h, 50, 50);
  // The handle still points into the table, so it can be read, but its record is no longer
  // registered. Every operation has to notice this before it writes a field or calls a driver.
  BlinkStructInit();
  g_calls.clear();
  for (Op op : kOps) {
    op(h);
  }
  BlinkTask(50);
  EXPECT_TRUE(g_calls.empty());
  const ST_DEVICE_INFO zero{};
  EXPECT_TRUE(zero == *h) << "a cleared record is not written";
  // And the record is free again.
  EXPECT_EQ(Register(2), h);
}

TEST_F(Blink, OperationsOnAPointerOutsideTheTableDoNothing) {
  // This record is marked registered and has all its drivers, so its contents look valid. Only its
  // address shows that it does not belong to the table.
  ST_DEVICE_INFO foreign{1, 9, MODE_UNKNOWN, STATE_UNKNOWN, 0, 0, 0, FakeInit, FakeOn, FakeOff};
  const ST_DEVICE_INFO before = foreign;
  for (Op op : kOps) {
    op(&foreign);
  }
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(before == foreign);
}

// ---- drivers that act on the engine -----------------------------------------

PST_DEVICE_INFO g_reentrant;
void ClearingInit(uint8_t) { BlinkStructInit(); }
void ResettingOn(uint8_t) {
  // BlinkDeviceSet calls this driver again, so without the flag the two would call each other
  // without end.
  static bool inside = false;
  if (!inside) {
    inside = true;
    BlinkDeviceSet(g_reentrant, 300, 300);
    inside = false;
  }
}

TEST_F(Blink, InitSurvivesADriverThatClearsTheTable) {
  // The init driver wipes the record, its index and turn-off pointer included, before
  // BlinkDeviceInit gets to the second driver. The turn-off call must still arrive with index 4,
  // which it can only if those values were read before the first driver ran.
  PST_DEVICE_INFO h = RegisterBlinkDevice(ClearingInit, FakeOn, FakeOff, 4);
  BlinkDeviceInit(h);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].drv, Drv::Off);
  EXPECT_EQ(g_calls[0].index, 4);
}

// The times are stored after the turn-on driver returns: the call's own
// times stand even when the driver set the device again meanwhile.
TEST_F(Blink, SetStoresItsTimesAfterTheDriverReturns) {
  // The handle has to be in the global before the device is set, because the driver reads it from
  // there. The nested call stores 300 / 300 first, and the outer call then overwrites that with
  // 100 / 150.
  g_reentrant = RegisterBlinkDevice(FakeInit, ResettingOn, FakeOff, 1);
  BlinkDeviceSet(g_reentrant, 100, 150);
  EXPECT_EQ(g_reentrant->OnTick, 100u);
  EXPECT_EQ(g_reentrant->OffTick, 150u);
  EXPECT_EQ(g_reentrant->TickCount, 100u);
}

}  // namespace
