// The DAC output module's real ARM code (test image "dac") on the virtual
// board, and the board's DAC model itself.
#include <gmock/gmock.h>

#include <optional>

#include "board_support.hpp"
#include "vboard/models/dac.hpp"

namespace board_test {
namespace {

// Runs the image's own DAC functions on a simulated board and checks what they leave in the
// registers, then writes the same registers directly to check the simulated peripheral. DacImage
// boots the image up to main and calls single firmware functions; DacModel builds on it but only
// opens the DAC clock gate, so the register tests start without DACx_Init. Values written to a
// data holding register (DHR) reach the output register (DOR) only after some virtual time, so
// tests run the board for kSettle before they read DOR. GoogleTest constructs a new fixture, and
// so a new board, for each test.
constexpr uint32_t kRccApb1rstr = 0x40021010, kRccApb2enr = 0x40021018, kRccApb1enr = 0x4002101C;
constexpr uint32_t kDacEn = 1u << 29, kIopaEn = 1u << 2;
constexpr uint32_t kGpioaCrl = 0x40010800;

constexpr uint32_t kDac = 0x40007400;
constexpr uint32_t kCr = kDac + 0x00, kSwtrigr = kDac + 0x04, kDhr12r1 = kDac + 0x08, kDhr12l1 = kDac + 0x0C,
                   kDhr8r1 = kDac + 0x10, kDhr12r2 = kDac + 0x14, kDhr12l2 = kDac + 0x18, kDhr8r2 = kDac + 0x1C,
                   kDhr12rd = kDac + 0x20, kDhr12ld = kDac + 0x24, kDhr8rd = kDac + 0x28, kDor1 = kDac + 0x2C,
                   kDor2 = kDac + 0x30;
constexpr uint32_t kEn1 = 1u << 0, kBoff1 = 1u << 1, kTen1 = 1u << 2, kTselSoftware1 = 7u << 3;

// A DHR-to-DOR transfer takes one APB1 cycle; this is plenty.
constexpr auto kSettle = 1us;

class DacImage : public ::testing::Test {
 protected:
  DacImage() : board(TEST_IMAGE_DIR "/dac.elf", BoardKind::kestrel, quiet()) {}

  void SetUp() override {
    ASSERT_EQ(board.run_until_reached("main", 50ms).status, vboard::RunResult::Status::condition)
        << (board.halted() ? describe(*board.fault()) : "main not reached");
    board.run_for(10us);
  }

  // A failed ASSERT returns only from this helper, not from the test that called it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE, or they would go on to check registers after a
  // failed call.
  void call(std::string_view function, std::initializer_list<uint32_t> args = {}) {
    const auto r = board.call(function, args);
    ASSERT_TRUE(r.ok()) << function << ": " << r.error << (board.halted() ? describe(*board.fault()) : "");
  }

  // Reads the image's own counter through its symbol. A failed parameter check raises the count
  // but still lets the call return normally, so call() alone would not reveal it.
  uint32_t asserts() { return board.read32(board.symbol("assert_count")); }

  vboard::Dac &dac() { return *board.machine().find_model<vboard::Dac>(); }

  Board board;
};

// The counter that the tests below expect at 0 does count.
TEST_F(DacImage, FailedParameterChecksAreCounted) {
  ASSERT_NO_FATAL_FAILURE(call("DAC_SetChannel1Data", {0, 0x1000}));  // 13 bits, right-aligned
  EXPECT_EQ(asserts(), 1u);
}

// ------------------------------------------------------------ DACx_Init

TEST_F(DacImage, InitSwitchesChannelOneOnWithoutTriggerOrBuffer) {
  ASSERT_NO_FATAL_FAILURE(call("DACx_Init"));
  board.run_for(kSettle);
  EXPECT_NE(board.read32(kRccApb1enr) & kDacEn, 0u) << "DAC clock";
  EXPECT_NE(board.read32(kRccApb2enr) & kIopaEn, 0u) << "GPIOA clock";
  EXPECT_EQ(board.read32(kCr), kEn1 | kBoff1) << "EN1 and BOFF1 only: no trigger, no wave, no DMA, channel 2 off";
  EXPECT_EQ(board.read32(kSwtrigr), 0u);
  EXPECT_EQ(board.read32(kDhr12r1), 0u);
  EXPECT_EQ(board.read32(kDor1), 0u);
  // An enabled channel at code 0 drives 0 mV, while a disabled one has no voltage at all; nullopt
  // keeps the two apart.
  EXPECT_EQ(dac().output_millivolts(1), std::optional<double>(0.0));
  EXPECT_EQ(dac().output_millivolts(2), std::nullopt);
  EXPECT_EQ(asserts(), 0u) << "a parameter check failed at line " << board.read32(board.symbol("assert_line"));
  EXPECT_THAT(board.warnings(), ::testing::IsEmpty());
}

TEST_F(DacImage, InitMakesPa4AnAnalogInput) {
  if (board.machine().find_model("GPIOA") == nullptr) {
    GTEST_SKIP() << "no GPIO model on the board yet";
  }
  ASSERT_NO_FATAL_FAILURE(call("DACx_Init"));
  // CRL holds four bits per pin, so pin 4 sits at bits 16 to 19.
  EXPECT_EQ((board.read32(kGpioaCrl) >> 16) & 0xFu, 0u) << "PA4: MODE 00 (input), CNF 00 (analog)";
  EXPECT_EQ(board.read32(kGpioaCrl) & ~(0xFu << 16), 0x44444444u & ~(0xFu << 16)) << "other pins keep their reset mode";
}

// ------------------------------------------------------------ DACx_VolSet

struct Code {
  uint32_t millivolts;
  uint32_t code;
};

// The code is millivolts x 4096 / 3300, rounded down and capped at 4095. 825 gives exactly 1024;
// 3299 gives 4094.76 and so 4094; 3300 would give 4096, one more than 12 bits can hold.
constexpr Code kCodes[] = {
    {0, 0},        {1, 1},        {100, 124},    {825, 1024},   {1000, 1241},  {1650, 2048},
    {2475, 3072},  {3000, 3723},  {3299, 4094},
    // From here the code leaves the 12-bit range and holds the top code.
    {3300, 4095},  {3301, 4095},  {4000, 4095},
    {52801, 4095},  // code 65537: a 16-bit truncation before the limit would give 1
    {65535, 4095},
};

TEST_F(DacImage, VolSetWritesTheCodeOfEachVoltage) {
  ASSERT_NO_FATAL_FAILURE(call("DACx_Init"));
  for (const auto &c : kCodes) {
    SCOPED_TRACE(::testing::Message() << c.millivolts << " mV");
    board.write32(kDhr12r1, 0x5A5);  // not a code of the table: a skipped write shows
    ASSERT_NO_FATAL_FAILURE(call("DACx_VolSet", {c.millivolts}));
    // DHR is checked before any time passes and DOR only after kSettle, which tells a wrong code
    // from a missing transfer.
    EXPECT_EQ(board.read32(kDhr12r1), c.code);
    board.run_for(kSettle);
    EXPECT_EQ(board.read32(kDor1), c.code);
  }
  EXPECT_EQ(board.read32(kCr), kEn1 | kBoff1);
  EXPECT_EQ(asserts(), 0u) << "a parameter check failed at line " << board.read32(board.symbol("assert_line"));
}

// The whole range below the limit: Vol x 4096 / 3300 rounded down.
TEST_F(DacImage, VolSetMatchesTheIntegerFormulaUpTo3299) {
  ASSERT_NO_FATAL_FAILURE(call("DACx_Init"));
  // The largest product, 3299 x 4096 = 13512704, fits easily in 32 bits. ASSERT_EQ ends the sweep
  // at the first mismatch instead of reporting up to 3300 of them.
  for (uint32_t mv = 0; mv < 3300; ++mv) {
    ASSERT_NO_FATAL_FAILURE(call("DACx_VolSet", {mv}));
    ASSERT_EQ(board.read32(kDhr12r1), mv * 4096 / 3300) << mv << " mV";
  }
  EXPECT_EQ(asserts(), 0u);
}

TEST_F(DacImage, OutputVoltageFollowsTheCode) {
  ASSERT_NO_FATAL_FAILURE(call("DACx_Init"));
  ASSERT_NO_FATAL_FAILURE(call("DACx_VolSet", {1650}));
  board.run_for(kSettle);
  ASSERT_TRUE(dac().output_millivolts(1).has_value());
  // One code step is worth about 0.8 mV. With 4095 as full scale at 3300 mV, code 2048 comes out
  // near 1650.4 mV, inside the 1 mV tolerance.
  EXPECT_NEAR(*dac().output_millivolts(1), 1650.0, 1.0);
}

// ------------------------------------------------------------ the model

class DacModel : public DacImage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DacImage::SetUp());
    // Register writes are lost while the clock is off. The read-modify-write keeps the clocks that
    // are already on.
    board.write32(kRccApb1enr, board.read32(kRccApb1enr) | kDacEn);
  }
};

TEST_F(DacModel, ClockGateAndResetLine) {
  board.write32(kRccApb1enr, board.read32(kRccApb1enr) & ~kDacEn);
  board.write32(kCr, kEn1);
  // The clock has to be back on before the read: this shows that the write itself was dropped, not
  // merely hidden by the gate.
  board.write32(kRccApb1enr, board.read32(kRccApb1enr) | kDacEn);
  EXPECT_EQ(board.read32(kCr), 0u) << "written with the clock off";

  board.write32(kCr, kEn1);
  board.write32(kDhr12r1, 0x123);
  // Lets DOR take 0x123 first, so that the reset has a non-zero value to clear in it too.
  board.run_for(kSettle);
  board.write32(kRccApb1rstr, 1u << 29);
  board.write32(kRccApb1rstr, 0);
  EXPECT_EQ(board.read32(kCr), 0u);
  EXPECT_EQ(board.read32(kDhr12r1), 0u);
  EXPECT_EQ(board.read32(kDor1), 0u);
}

TEST_F(DacModel, ReservedBitsReadZero) {
  board.write32(kCr, 0xFFFFFFFF);
  // Each channel owns 13 control bits, 0 to 12 and 16 to 28; the top three bits of each half are
  // reserved.
  EXPECT_EQ(board.read32(kCr), 0x1FFF1FFFu);
  // All ones also set the trigger enables, and with those on DOR would not follow the DHR writes
  // below.
  board.write32(kCr, 0);
  board.write32(kDhr12r1, 0xFFFFFFFF);
  board.write32(kDhr12r2, 0xFFFFFFFF);
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDhr12r1), 0xFFFu);
  EXPECT_EQ(board.read32(kDhr12l1), 0xFFF0u);
  EXPECT_EQ(board.read32(kDhr8r1), 0xFFu);
  EXPECT_EQ(board.read32(kDhr12rd), 0x0FFF0FFFu);
  EXPECT_EQ(board.read32(kDhr12ld), 0xFFF0FFF0u);
  EXPECT_EQ(board.read32(kDhr8rd), 0xFFFFu);
  EXPECT_EQ(board.read32(kDor1), 0xFFFu);
  EXPECT_EQ(board.read32(kDor2), 0xFFFu);
  EXPECT_EQ(board.read32(kSwtrigr), 0u);
}

struct Holding {
  const char *name;
  uint32_t address;
  // Bits outside the data field are mostly ones, so a missing mask shows up. For DHR12LD,
  // 0xDEF1ABC2 drops the low four bits of each half: 0xABC2 gives 0xABC and 0xDEF1 gives 0xDEF.
  uint32_t written;
  uint32_t code1, code2;  // DHR of channel 1 and 2 afterwards
};

// Every alignment lands in the same 12-bit DHR; 8-bit data fills its top bits.
constexpr Holding kHoldings[] = {
    {"DHR12R1", kDhr12r1, 0xFFFFFABC, 0xABC, 0x000},
    {"DHR12L1", kDhr12l1, 0xFFFFABCF, 0xABC, 0x000},
    {"DHR8R1", kDhr8r1, 0xFFFFFFAB, 0xAB0, 0x000},
    {"DHR12R2", kDhr12r2, 0xFFFFFABC, 0x000, 0xABC},
    {"DHR12L2", kDhr12l2, 0xFFFFABCF, 0x000, 0xABC},
    {"DHR8R2", kDhr8r2, 0xFFFFFFAB, 0x000, 0xAB0},
    {"DHR12RD", kDhr12rd, 0xFDEFFABC, 0xABC, 0xDEF},
    {"DHR12LD", kDhr12ld, 0xDEF1ABC2, 0xABC, 0xDEF},
    {"DHR8RD", kDhr8rd, 0xFFFF12AB, 0xAB0, 0x120},
};

TEST_F(DacModel, HoldingRegistersAndTheirViews) {
  for (const auto &h : kHoldings) {
    SCOPED_TRACE(h.name);
    // Without this reset, the previous row's code would remain in the channel that this row
    // expects at 0.
    board.write32(kRccApb1rstr, 1u << 29);  // both channels back to 0
    board.write32(kRccApb1rstr, 0);
    board.write32(h.address, h.written);
    EXPECT_EQ(board.read32(kDhr12r1), h.code1);
    EXPECT_EQ(board.read32(kDhr12r2), h.code2);
    EXPECT_EQ(board.read32(kDhr12l1), h.code1 << 4);
    EXPECT_EQ(board.read32(kDhr8r2), h.code2 >> 4);
    EXPECT_EQ(board.read32(kDhr12rd), h.code1 | h.code2 << 16);
    board.run_for(kSettle);
    // CR is 0 after the reset, so DOR loads even though neither channel is enabled.
    EXPECT_EQ(board.read32(kDor1), h.code1);
    EXPECT_EQ(board.read32(kDor2), h.code2);
  }
}

TEST_F(DacModel, NarrowWritesAreSpreadOverTheWord) {
  board.write16(kDhr12r1, 0x0321);
  EXPECT_EQ(board.read32(kDhr12r1), 0x321u);
  board.write8(kDhr8r2, 0x9C);
  // The byte fills the top eight of the twelve bits: 0x9C becomes 0x9C0.
  EXPECT_EQ(board.read32(kDhr12r2), 0x9C0u);
}

TEST_F(DacModel, WithoutTriggerDorFollowsOneApb1CycleLater) {
  board.write32(kCr, kEn1);
  board.write32(kDhr12r1, 0x123);
  // This read must stay ahead of any run_for, since the transfer completes as soon as virtual time
  // moves on far enough.
  EXPECT_EQ(board.read32(kDor1), 0u) << "not yet";
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDor1), 0x123u);
  board.write32(kDor1, 0x555);
  EXPECT_EQ(board.read32(kDor1), 0x123u) << "DOR is read-only";
}

TEST_F(DacModel, SoftwareTriggerLoadsDorAndClears) {
  board.write32(kCr, kEn1 | kTen1 | kTselSoftware1);
  board.write32(kDhr12r1, 0x321);
  // Long enough for an untriggered transfer, so a DOR still at 0 proves that TEN1 holds the value
  // back.
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDor1), 0u) << "held until the trigger";
  board.write32(kSwtrigr, 1);
  EXPECT_EQ(board.read32(kSwtrigr), 1u);
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDor1), 0x321u);
  EXPECT_EQ(board.read32(kSwtrigr), 0u) << "cleared once DOR is loaded";

  // Back to no trigger: DOR takes what DHR holds.
  board.write32(kDhr12r1, 0x456);
  board.write32(kCr, kEn1);
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDor1), 0x456u);
}

TEST_F(DacModel, HardwareTriggersAreWarned) {
  board.write32(kCr, kEn1 | kTen1);  // TSEL 000: TIM6 TRGO
  board.write32(kDhr12r1, 0x321);
  board.run_for(kSettle);
  EXPECT_EQ(board.read32(kDor1), 0u);
  EXPECT_THAT(board.warnings(), ::testing::Contains(::testing::HasSubstr("triggers are not modelled")));
}

TEST_F(DacModel, OutputOnlyWhileEnabled) {
  board.write32(kDhr12r1, 4095);
  board.run_for(kSettle);
  EXPECT_EQ(dac().output_millivolts(1), std::nullopt);
  board.write32(kCr, kEn1);
  // No settling time is needed here: DOR was loaded while the channel was off, and setting EN1
  // only makes its voltage visible. Code 4095 is full scale, exactly 3300 mV.
  EXPECT_EQ(dac().output_millivolts(1), std::optional<double>(3300.0));
}

TEST(DacSmallBoard, MediumDensityChipHasNoDac) {
  // Builds its own board because the fixtures load the kestrel image. With no DAC on this chip,
  // the model lookup gives null and a read at its address throws.
  Board board(WAGTAIL_ELF, BoardKind::wagtail, quiet());
  EXPECT_EQ(board.machine().find_model<vboard::Dac>(), nullptr);
  EXPECT_THROW(board.read32(kCr), std::out_of_range);
}

}  // namespace
}  // namespace board_test
