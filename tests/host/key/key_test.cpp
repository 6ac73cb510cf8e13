// Key engine: registration, debounce and classification timing, and the
// dispatch of events to trace and callbacks.
#include "key.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Everything the engine does to the outside, in order: level reads ("read:<Index>"),
// pin inits ("init:<Index>"), trace texts as printed, callbacks ("cb<key>:<event>").
std::vector<std::string> g_log;
uint8_t g_level[256];  // by Index; 0 = pressed
unsigned g_badChannel;  // prints to any channel but 0

uint8_t FakeLevel(uint8_t index) {
  g_log.push_back("read:" + std::to_string(index));
  return g_level[index];
}
uint8_t FakePinInit(uint8_t index) {
  g_log.push_back("init:" + std::to_string(index));
  return 0;
}

enum Ev { SP, SR, LP, LR };
const char *const kEvName[] = {"ShortPress", "ShortRelease", "LongPress", "LongRelease"};

template <int Key, Ev E>
void Cb() {
  g_log.push_back("cb" + std::to_string(Key) + ":" + kEvName[E]);
}

}  // namespace

// The trace of key.cpp lands here on the host.
extern "C" int SEGGER_RTT_printf(unsigned BufferIndex, const char *sFormat, ...) {
  if (BufferIndex != 0) {
    ++g_badChannel;
  }
  char text[256];
  va_list args;
  va_start(args, sFormat);
  const int n = vsnprintf(text, sizeof text, sFormat, args);
  va_end(args);
  g_log.push_back(text);
  return n;
}

namespace {

struct Seg {
  uint8_t level;  // what the level function returns
  int samples;
};

class Key : public ::testing::Test {
 protected:
  static constexpr uint8_t kIx0 = 1;  // Index of the key in record EN_KEY_0
  static constexpr uint8_t kIx1 = 2;

  void SetUp() override {
    KeyInfoInit();
    g_log.clear();
    g_badChannel = 0;
    std::fill(std::begin(g_level), std::end(g_level), 1);
  }
  void TearDown() override { EXPECT_EQ(g_badChannel, 0u) << "trace went to a channel other than 0"; }

  static PST_KEY_INFO RegisterAll0() {
    PST_KEY_INFO h = KeyRegister(FakePinInit, FakeLevel, kIx0);
    KeyRespondSet(h, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
    return h;
  }

  // Feeds key 0 the given levels, one KeyProcTask(step) per sample, and returns
  // "<sample>:<event>" per dispatch. Every dispatch must be its trace text
  // followed by its callback.
  static std::vector<std::string> Run(const std::vector<Seg> &segs, uint32_t step = 5) {
    std::vector<std::string> events;
    int sample = 0;
    for (const Seg &seg : segs) {
      for (int i = 0; i < seg.samples; ++i) {
        ++sample;
        g_level[kIx0] = seg.level;
        g_log.clear();
        KeyProcTask(step);
        std::vector<std::string> out;
        for (const std::string &e : g_log) {
          if (e.rfind("read:", 0) != 0) {
            out.push_back(e);
          }
        }
        for (size_t k = 0; k < out.size(); ++k) {
          const bool isCb = out[k].rfind("cb0:", 0) == 0;
          if (isCb) {
            const std::string ev = out[k].substr(4);
            EXPECT_TRUE(k > 0 && out[k - 1] == "pfn" + ev + "\r\n")
                << "sample " << sample << ": " << ev << " called without its trace just before";
            events.push_back(std::to_string(sample) + ":" + ev);
          } else {
            EXPECT_TRUE(k + 1 < out.size() && out[k + 1].rfind("cb0:", 0) == 0)
                << "sample " << sample << ": trace " << out[k] << " without a callback";
          }
        }
      }
    }
    return events;
  }
};

constexpr uint8_t P = 0;  // pressed
constexpr uint8_t R = 1;  // released

// ---- registration -----------------------------------------------------------

TEST_F(Key, RegistrationTakesBothRecordsInOrderAndRefusesAThird) {
  EXPECT_EQ(KeyRegister(nullptr, FakeLevel, 1), nullptr);
  EXPECT_EQ(KeyRegister(FakePinInit, nullptr, 1), nullptr);
  EXPECT_EQ(KeyRegister(nullptr, nullptr, 1), nullptr);

  PST_KEY_INFO a = KeyRegister(FakePinInit, FakeLevel, 7);
  PST_KEY_INFO b = KeyRegister(FakePinInit, FakeLevel, 7);
  ASSERT_NE(a, nullptr) << "a refused registration must not take a record";
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(KeyRegister(FakePinInit, FakeLevel, 9), nullptr);
  for (PST_KEY_INFO h : {a, b}) {
    EXPECT_EQ(h->IsReg, 1);
    EXPECT_EQ(h->Index, 7);
    EXPECT_EQ(h->enLastState, EN_KEY_STATE_UNKNOWN);
    EXPECT_EQ(h->enCurState, EN_KEY_STATE_UNKNOWN);
    EXPECT_EQ(h->enLastLevel, EN_KEY_LEVEL_RELEASE);
    EXPECT_EQ(h->ReleaseCount, 0);
    EXPECT_EQ(h->PressedCount, 0);
    EXPECT_EQ(h->pfnPinInit, FakePinInit);
    EXPECT_EQ(h->pfnPinLevelGet, FakeLevel);
    EXPECT_EQ(h->pfnShortPress, nullptr);
    EXPECT_EQ(h->pfnShortRelease, nullptr);
    EXPECT_EQ(h->pfnLongPress, nullptr);
    EXPECT_EQ(h->pfnLongRelease, nullptr);
  }
  EXPECT_TRUE(g_log.empty()) << "registration prepares no pin";
}

TEST_F(Key, ScanReadsOnlyRegisteredKeysWithTheirIndex) {
  KeyProcTask(5);
  EXPECT_TRUE(g_log.empty());
  KeyRegister(FakePinInit, FakeLevel, 42);
  KeyProcTask(5);
  EXPECT_EQ(g_log, (std::vector<std::string>{"read:42"}));
}

TEST_F(Key, RespondSetStoresAllFourCallbacksAtOnce) {
  PST_KEY_INFO h = RegisterAll0();
  EXPECT_EQ(h->pfnShortPress, (Cb<0, SP>));
  EXPECT_EQ(h->pfnShortRelease, (Cb<0, SR>));
  EXPECT_EQ(h->pfnLongPress, (Cb<0, LP>));
  EXPECT_EQ(h->pfnLongRelease, (Cb<0, LR>));
  KeyRespondSet(h, nullptr, Cb<1, SR>, nullptr, nullptr);
  EXPECT_EQ(h->pfnShortPress, nullptr);
  EXPECT_EQ(h->pfnShortRelease, (Cb<1, SR>));
  EXPECT_EQ(h->pfnLongPress, nullptr);
  EXPECT_EQ(h->pfnLongRelease, nullptr);
}

TEST_F(Key, RespondSetIgnoresNullUnregisteredAndForeignHandles) {
  KeyRespondSet(nullptr, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);

  PST_KEY_INFO h = RegisterAll0();
  KeyInfoInit();
  KeyRespondSet(h, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
  EXPECT_EQ(h->pfnShortPress, nullptr) << "a cleared record is not written";
  EXPECT_EQ(h->pfnLongRelease, nullptr);

  ST_KEY_INFO foreign{};
  foreign.IsReg = 1;
  KeyRespondSet(&foreign, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
  EXPECT_EQ(foreign.pfnShortPress, nullptr);

  // The records are all still free.
  EXPECT_EQ(KeyRegister(FakePinInit, FakeLevel, 1), h);
}

TEST_F(Key, InfoInitForgetsEveryKey) {
  RegisterAll0();
  g_level[kIx0] = P;
  for (int i = 0; i < 5; ++i) {
    KeyProcTask(5);
  }
  KeyInfoInit();
  g_log.clear();
  for (int i = 0; i < 500; ++i) {
    KeyProcTask(5);
  }
  EXPECT_TRUE(g_log.empty()) << "no read, trace or callback for a cleared key";
}

// ---- timing at a step of 5 ----------------------------------------------------

TEST_F(Key, EventTimingTable) {
  const struct {
    const char *name;
    std::vector<Seg> segs;
    std::vector<std::string> events;
  } cases[] = {
      {"released at start-up", {{R, 500}}, {}},
      {"press of 5 samples", {{P, 5}, {R, 20}}, {}},
      {"press of 6 samples", {{P, 6}, {R, 20}}, {"6:ShortPress", "13:ShortRelease"}},
      {"release dispatched on the 7th released sample, not the 6th", {{P, 6}, {R, 6}}, {"6:ShortPress"}},
      {"hold of 401 samples", {{P, 401}, {R, 7}}, {"6:ShortPress", "408:ShortRelease"}},
      {"hold of 402 samples", {{P, 402}, {R, 7}}, {"6:ShortPress", "402:LongPress", "409:LongRelease"}},
      {"very long hold", {{P, 20000}, {R, 7}}, {"6:ShortPress", "402:LongPress", "20007:LongRelease"}},
      {"two presses", {{P, 6}, {R, 7}, {P, 6}, {R, 7}},
       {"6:ShortPress", "13:ShortRelease", "19:ShortPress", "26:ShortRelease"}},
      // A gap of up to 6 released samples gives no event and restarts the press count.
      {"gap during a press", {{P, 10}, {R, 6}, {P, 401}, {R, 7}}, {"6:ShortPress", "424:ShortRelease"}},
      {"gap during a press, then long", {{P, 10}, {R, 6}, {P, 402}, {R, 7}},
       {"6:ShortPress", "418:LongPress", "425:LongRelease"}},
      {"gap of one sample", {{P, 300}, {R, 1}, {P, 401}, {R, 7}}, {"6:ShortPress", "709:ShortRelease"}},
      // After a long press, the press that follows a gap differs from it again.
      {"gap after the long press", {{P, 402}, {R, 6}, {P, 6}, {R, 7}},
       {"6:ShortPress", "402:LongPress", "414:ShortPress", "421:ShortRelease"}},
      {"gap after the long press, then long again", {{P, 402}, {R, 6}, {P, 402}, {R, 7}},
       {"6:ShortPress", "402:LongPress", "414:ShortPress", "810:LongPress", "817:LongRelease"}},
      // A blip of up to 5 pressed samples inside a release is no press.
      {"blip before the long release", {{P, 402}, {R, 3}, {P, 5}, {R, 7}},
       {"6:ShortPress", "402:LongPress", "417:LongRelease"}},
      {"blip after the long release", {{P, 402}, {R, 7}, {P, 5}, {R, 50}},
       {"6:ShortPress", "402:LongPress", "409:LongRelease"}},
      {"blip after the short release", {{P, 6}, {R, 10}, {P, 5}, {R, 50}}, {"6:ShortPress", "13:ShortRelease"}},
  };
  for (const auto &c : cases) {
    SetUp();
    RegisterAll0();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.segs), c.events);
  }
}

TEST_F(Key, AnyNonZeroLevelReadsAsReleased) {
  for (uint8_t released : {1, 2, 0x7F, 0x80, 0xFE, 0xFF}) {
    SetUp();
    RegisterAll0();
    SCOPED_TRACE(static_cast<int>(released));
    EXPECT_EQ(Run({{released, 10}, {P, 6}, {released, 7}}), (std::vector<std::string>{"16:ShortPress", "23:ShortRelease"}));
  }
}

// ---- timing at other steps ----------------------------------------------------

int CeilDiv(uint64_t a, uint64_t b) { return static_cast<int>((a + b - 1) / b); }

// Short press on sample 1 + ceil(25/s), long press on 2 + ceil(2000/s), release
// on 2 + ceil(25/s). Steps beyond the 16-bit counters hold them at the top
// rather than wrapping, so the same rule holds there too.
TEST_F(Key, TimingFollowsTheStep) {
  for (uint32_t s : {1u, 2u, 3u, 5u, 7u, 24u, 25u, 26u, 1999u, 2000u, 2001u, 63536u, 65535u, 65536u, 65537u,
                     100000u, 0xFFFFFFFFu}) {
    SetUp();
    RegisterAll0();
    SCOPED_TRACE("step " + std::to_string(s));
    const int shortAt = 1 + CeilDiv(25, s);
    const int longAt = 2 + CeilDiv(2000, s);
    const int releaseAfter = 2 + CeilDiv(25, s);
    EXPECT_EQ(Run({{P, longAt}, {R, releaseAfter}}, s),
              (std::vector<std::string>{std::to_string(shortAt) + ":ShortPress", std::to_string(longAt) + ":LongPress",
                                        std::to_string(longAt + releaseAfter) + ":LongRelease"}));
    SetUp();
    RegisterAll0();
    EXPECT_EQ(Run({{P, shortAt}, {R, releaseAfter}}, s),
              (std::vector<std::string>{std::to_string(shortAt) + ":ShortPress",
                                        std::to_string(shortAt + releaseAfter) + ":ShortRelease"}));
  }
}

TEST_F(Key, AZeroStepNeverCompletesAPressOrRelease) {
  RegisterAll0();
  EXPECT_TRUE(Run({{P, 1000}, {R, 1000}, {P, 1000}}, 0).empty());
}

// ---- dispatch -------------------------------------------------------------------

TEST_F(Key, TraceTextComesJustBeforeItsCallback) {
  PST_KEY_INFO h = RegisterAll0();
  (void)h;
  std::vector<std::string> seen;
  const std::vector<Seg> segs = {{P, 402}, {R, 7}, {P, 6}, {R, 7}};
  for (const Seg &seg : segs) {
    for (int i = 0; i < seg.samples; ++i) {
      g_level[kIx0] = seg.level;
      g_log.clear();
      KeyProcTask(5);
      for (const std::string &e : g_log) {
        if (e.rfind("read:", 0) != 0) {
          seen.push_back(e);
        }
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pfnShortPress\r\n", "cb0:ShortPress",     //
                      "pfnLongPress\r\n", "cb0:LongPress",       //
                      "pfnLongRelease\r\n", "cb0:LongRelease",   //
                      "pfnShortPress\r\n", "cb0:ShortPress",     //
                      "pfnShortRelease\r\n", "cb0:ShortRelease"  //
                  }));
}

// A null callback consumes its event: nothing printed, nothing called, and the
// next change is judged against the consumed state.
TEST_F(Key, NullCallbackConsumesItsEvent) {
  const struct {
    const char *name;
    PFN_ACTION sp, sr, lp, lr;
    std::vector<Seg> segs;
    std::vector<std::string> events;
  } cases[] = {
      {"demo wiring, long hold", nullptr, Cb<0, SR>, nullptr, nullptr, {{P, 402}, {R, 7}}, {}},
      {"demo wiring, short press", nullptr, Cb<0, SR>, nullptr, nullptr, {{P, 6}, {R, 7}}, {"13:ShortRelease"}},
      // The unheard long press is what the press after the gap differs from.
      {"only short press", Cb<0, SP>, nullptr, nullptr, nullptr, {{P, 402}, {R, 3}, {P, 6}, {R, 7}},
       {"6:ShortPress", "411:ShortPress"}},
      // The unheard long press still makes the release a long one.
      {"only long release", nullptr, nullptr, nullptr, Cb<0, LR>, {{P, 402}, {R, 7}}, {"409:LongRelease"}},
      {"none", nullptr, nullptr, nullptr, nullptr, {{P, 402}, {R, 7}, {P, 6}, {R, 7}}, {}},
  };
  for (const auto &c : cases) {
    SetUp();
    PST_KEY_INFO h = KeyRegister(FakePinInit, FakeLevel, kIx0);
    KeyRespondSet(h, c.sp, c.sr, c.lp, c.lr);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.segs), c.events);
    EXPECT_EQ(h->enLastState, h->enCurState) << "every change was consumed";
  }
}

TEST_F(Key, HandlerSetDuringAPressHearsTheNextEvent) {
  PST_KEY_INFO h = KeyRegister(FakePinInit, FakeLevel, kIx0);
  EXPECT_TRUE(Run({{P, 10}}).empty());
  KeyRespondSet(h, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
  EXPECT_EQ(Run({{P, 392}, {R, 7}}), (std::vector<std::string>{"392:LongPress", "399:LongRelease"}));
}

// Both keys change in the same call: both are sampled first, then key 0's
// trace and callback, then key 1's. Key 0 is the first record, whatever its Index.
TEST_F(Key, BothKeysInOneCallKeyZeroFirst) {
  const uint8_t ix0 = 9, ix1 = 3;
  PST_KEY_INFO k0 = KeyRegister(FakePinInit, FakeLevel, ix0);
  PST_KEY_INFO k1 = KeyRegister(FakePinInit, FakeLevel, ix1);
  KeyRespondSet(k0, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
  KeyRespondSet(k1, Cb<1, SP>, Cb<1, SR>, Cb<1, LP>, Cb<1, LR>);
  const struct {
    uint8_t level;
    int samples;
    std::vector<std::string> lastCall;  // the log of the final call of the segment
  } steps[] = {
      {P, 6, {"read:9", "read:3", "pfnShortPress\r\n", "cb0:ShortPress", "pfnShortPress\r\n", "cb1:ShortPress"}},
      {R, 7,
       {"read:9", "read:3", "pfnShortRelease\r\n", "cb0:ShortRelease", "pfnShortRelease\r\n", "cb1:ShortRelease"}},
  };
  for (const auto &st : steps) {
    for (int i = 0; i < st.samples; ++i) {
      g_level[ix0] = g_level[ix1] = st.level;
      g_log.clear();
      KeyProcTask(5);
    }
    EXPECT_EQ(g_log, st.lastCall);
  }
}

TEST_F(Key, KeysAreIndependent) {
  const uint8_t ix0 = 1, ix1 = 2;
  PST_KEY_INFO k0 = KeyRegister(FakePinInit, FakeLevel, ix0);
  PST_KEY_INFO k1 = KeyRegister(FakePinInit, FakeLevel, ix1);
  KeyRespondSet(k0, Cb<0, SP>, Cb<0, SR>, Cb<0, LP>, Cb<0, LR>);
  KeyRespondSet(k1, Cb<1, SP>, Cb<1, SR>, Cb<1, LP>, Cb<1, LR>);
  // Key 1 goes down 3 samples after key 0 and stays down; key 0 is released at 10.
  std::vector<std::string> events;
  for (int n = 1; n <= 20; ++n) {
    g_level[ix0] = n <= 9 ? P : R;
    g_level[ix1] = n >= 4 ? P : R;
    g_log.clear();
    KeyProcTask(5);
    for (const std::string &e : g_log) {
      if (e.rfind("cb", 0) == 0) {
        events.push_back(std::to_string(n) + ":" + e);
      }
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"6:cb0:ShortPress", "9:cb1:ShortPress", "16:cb0:ShortRelease"}));
}

}  // namespace
