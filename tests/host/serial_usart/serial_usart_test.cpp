// Baud-rate register of the USARTs: 16x oversampling, rounded to nearest,
// held within what BRR can take.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stm32f10x_usart.h"

namespace {

constexpr uint32_t kPclk2 = 72000000u;  // USART1
constexpr uint32_t kPclk1 = 36000000u;  // USART2, USART3

TEST(UsartBaudRate, ExactDividerOnTheFastBus) {
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 115200u), 0x271u);  // 39.0625
  EXPECT_EQ(USART_BaudRateRegister(kPclk1, 9600u), 0xEA6u);    // 234.375
}

TEST(UsartBaudRate, HalfASixteenthRoundsUp) {
  // 36 MHz / 115200 is 312.5 sixteenths.
  EXPECT_EQ(USART_BaudRateRegister(kPclk1, 115200u), 313u);
}

TEST(UsartBaudRate, LessThanHalfRoundsDown) {
  EXPECT_EQ(USART_BaudRateRegister(kPclk1, 115300u), 312u);  // 312.23
}

TEST(UsartBaudRate, ZeroRateGivesTheSlowestDividerInsteadOfDividingByZero) {
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 0u), 0xFFFFu);
}

TEST(UsartBaudRate, RateTooSlowForTheRegisterClampsToTheSlowest) {
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 1000u), 0xFFFFu);  // would be 72000
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 1098u), 0xFFFFu);  // would be 65574
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 1099u), 65514u);
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 1100u), 65455u);
}

TEST(UsartBaudRate, RateAboveAClockPerSixteenthClampsToDividerOne) {
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 4500000u), 0x10u);
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, 9000000u), 0x10u);
  EXPECT_EQ(USART_BaudRateRegister(UINT32_MAX, UINT32_MAX), 0x10u);  // no overflow in the rounding
  EXPECT_EQ(USART_BaudRateRegister(kPclk2, UINT32_MAX), 0x10u);
}


// The divider as exact 64-bit arithmetic gives it: the 32-bit computation
// must agree for every clock and rate.
uint16_t Reference(uint32_t pclk, uint32_t baud) {
  if (baud == 0u) {
    return 0xFFFFu;
  }
  const uint64_t div = (static_cast<uint64_t>(pclk) + baud / 2u) / baud;
  return static_cast<uint16_t>(div > 0xFFFFu ? 0xFFFFu : (div < 0x10u ? 0x10u : div));
}

TEST(UsartBaudRate, AgreesWithTheWideComputationEverywhere) {
  // Every rate the library accepts on the bus clocks the boards run
  // (8 MHz before the PLL, 36 and 72 MHz after it).
  for (const uint32_t pclk : {8000000u, 36000000u, 72000000u}) {
    for (uint32_t baud = 1u; baud <= USART_MAX_BAUD_RATE; ++baud) {
      ASSERT_EQ(USART_BaudRateRegister(pclk, baud), Reference(pclk, baud)) << pclk << " / " << baud;
    }
  }
  // Other prescaler settings and both ends of the 32-bit range, on a comb
  // of rates.
  std::vector<uint32_t> clocks{1u, 2u, 15u, 16u, 17u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, UINT32_MAX};
  for (uint32_t base : {8000000u, 36000000u, 48000000u, 64000000u, 72000000u}) {
    for (uint32_t clock = base / 2u; clock >= 125000u; clock /= 2u) {
      clocks.push_back(clock);
    }
  }
  for (const uint32_t pclk : clocks) {
    for (uint32_t baud = 1u; baud <= USART_MAX_BAUD_RATE; baud += 97u) {
      ASSERT_EQ(USART_BaudRateRegister(pclk, baud), Reference(pclk, baud)) << pclk << " / " << baud;
    }
  }
  // Any pair: clocks and rates anywhere in 32 bits, and pairs on a rounding
  // edge (pclk = k * baud + baud / 2 and one below).
  std::mt19937 random(17u);
  for (int i = 0; i < 2000000; ++i) {
    const uint32_t baud = random() >> (random() % 32u);
    uint32_t pclk = random();
    if (i % 2 == 0 && baud != 0u) {
      pclk = (pclk / baud) * baud + baud / 2u - static_cast<uint32_t>(i % 4 == 0);
    }
    ASSERT_EQ(USART_BaudRateRegister(pclk, baud), Reference(pclk, baud)) << pclk << " / " << baud;
  }
}

static_assert(USART_BaudRateRegister(kPclk2, 115200u) == 0x271u, "usable at compile time");

}  // namespace
