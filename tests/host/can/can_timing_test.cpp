// Prescaler derivation of the CAN port: exact rates only, within the
// controller's 1..1024 range.
#include <cstdint>

#include <gtest/gtest.h>

#include "can.h"

namespace {

using can_port::PrescalerFor;

constexpr uint32_t kApb1Hz = 36000000u;
// One bit lasts 18 quanta, so an exact prescaler is clock / (bit rate * 18).
constexpr uint32_t kQuanta = 18u;  // sync + 9 + 8

TEST(CanPrescaler, FiveHundredKbitOnThirtySixMegahertzIsFour) {
  // 500000 * 18 = 9000000, which goes into 36000000 exactly 4 times.
  EXPECT_EQ(PrescalerFor(kApb1Hz, 500000u, kQuanta), 4u);
}

TEST(CanPrescaler, OtherExactRates) {
  EXPECT_EQ(PrescalerFor(kApb1Hz, 1000000u, kQuanta), 2u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, 250000u, kQuanta), 8u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, 125000u, kQuanta), 16u);
  // Smallest usable divider: 2000000 * 18 equals the clock itself.
  EXPECT_EQ(PrescalerFor(kApb1Hz, 2000000u, kQuanta), 1u);
}

TEST(CanPrescaler, RefusesARateItCannotMakeExactly) {
  EXPECT_EQ(PrescalerFor(kApb1Hz, 300000u, kQuanta), 0u);
  // One bit/s off is refused too: 4 * 8999982 leaves a remainder of 72.
  EXPECT_EQ(PrescalerFor(kApb1Hz, 499999u, kQuanta), 0u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, 500001u, kQuanta), 0u);
}

// Crystal or PLL failure leaves APB1 at 8 or 4 MHz: too slow for 500 kbit/s.
TEST(CanPrescaler, RefusesTheClocksLeftAfterAFailedCrystal) {
  // 9 MHz is needed even at prescaler 1.
  EXPECT_EQ(PrescalerFor(8000000u, 500000u, kQuanta), 0u);
  EXPECT_EQ(PrescalerFor(4000000u, 500000u, kQuanta), 0u);
}

TEST(CanPrescaler, RefusesDegenerateArguments) {
  EXPECT_EQ(PrescalerFor(kApb1Hz, 0u, kQuanta), 0u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, 500000u, 0u), 0u);
  EXPECT_EQ(PrescalerFor(0u, 500000u, kQuanta), 0u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, kApb1Hz, kQuanta), 0u);
  EXPECT_EQ(PrescalerFor(kApb1Hz, UINT32_MAX, kQuanta), 0u);
  // The product of rate and quanta exceeds 32 bits here.
  EXPECT_EQ(PrescalerFor(UINT32_MAX, UINT32_MAX, UINT32_MAX), 0u);
}

TEST(CanPrescaler, StaysWithinTheTenBitField) {
  EXPECT_EQ(PrescalerFor(1024u * kQuanta * 1000u, 1000u, kQuanta), 1024u);
  // Divides exactly, so only the upper limit refuses it.
  EXPECT_EQ(PrescalerFor(1025u * kQuanta * 1000u, 1000u, kQuanta), 0u);
  // The exact quotient, 238609294, would pass for 910 if cut to ten bits.
  EXPECT_EQ(PrescalerFor(UINT32_MAX - (UINT32_MAX % kQuanta), 1u, kQuanta), 0u);
}

// Compiles only while PrescalerFor stays usable in constant expressions.
static_assert(PrescalerFor(kApb1Hz, 500000u, kQuanta) == 4u);

}  // namespace
