// Baud-rate register of the USARTs: 16x oversampling, rounded to nearest,
// held within what BRR can take.
#include <gtest/gtest.h>

#include <cstdint>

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

static_assert(USART_BaudRateRegister(kPclk2, 115200u) == 0x271u, "usable at compile time");

}  // namespace
