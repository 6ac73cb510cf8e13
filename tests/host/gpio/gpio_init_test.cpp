// GPIO_Init on a port's register block in host memory: which 4-bit fields
// of CRL and CRH it writes, and the pull direction it sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "stm32f10x_gpio.h"

namespace {

int checksFailed = 0;

}  // namespace

// The host block's address is no GPIO port: its check fails, and the
// operation goes on, as on the target.
extern "C" void assert_failed(uint8_t *, uint32_t) { ++checksFailed; }

namespace {

constexpr uint32_t kReset = 0x44444444u;  // every pin a floating input
constexpr uint32_t kUnwritten = 0xDEADBEEFu;

struct Case {
  const char *name;
  uint16_t pins;
  GPIOMode_TypeDef mode;
  uint32_t crl, crh;  // expected
  uint32_t bsrr, brr;
};

// Speed 50 MHz (MODE 11) for outputs; inputs keep MODE 00 whatever the speed.
const Case kCases[] = {
    {"one low pin, output", GPIO_Pin_0, GPIO_Mode_Out_PP, 0x44444443u, kReset, kUnwritten, kUnwritten},
    {"one high pin, alternate", GPIO_Pin_9, GPIO_Mode_AF_PP, kReset, 0x444444B4u, kUnwritten, kUnwritten},
    {"pins of both halves at once", GPIO_Pin_0 | GPIO_Pin_7 | GPIO_Pin_8 | GPIO_Pin_15, GPIO_Mode_Out_OD,
     0x74444447u, 0x74444447u, kUnwritten, kUnwritten},
    {"pull-up sets the pins' output bits", GPIO_Pin_3 | GPIO_Pin_12, GPIO_Mode_IPU, 0x44448444u, 0x44484444u,
     GPIO_Pin_3 | GPIO_Pin_12, kUnwritten},
    {"pull-down clears them", GPIO_Pin_6 | GPIO_Pin_8, GPIO_Mode_IPD, 0x48444444u, 0x44444448u, kUnwritten,
     GPIO_Pin_6 | GPIO_Pin_8},
    {"analog input", GPIO_Pin_4, GPIO_Mode_AIN, 0x44404444u, kReset, kUnwritten, kUnwritten},
    {"every pin", GPIO_Pin_All, GPIO_Mode_IN_FLOATING, kReset, kReset, kUnwritten, kUnwritten},
};

TEST(GpioInit, WritesTheFieldsOfTheGivenPinsOnly) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    GPIO_TypeDef port{};
    port.CRL = kReset;
    port.CRH = kReset;
    port.BSRR = kUnwritten;
    port.BRR = kUnwritten;
    GPIO_InitTypeDef init{};
    init.GPIO_Pin = c.pins;
    init.GPIO_Speed = GPIO_Speed_50MHz;
    init.GPIO_Mode = c.mode;
    GPIO_Init(&port, &init);
    EXPECT_EQ(port.CRL, c.crl) << std::hex << port.CRL;
    EXPECT_EQ(port.CRH, c.crh) << std::hex << port.CRH;
    EXPECT_EQ(port.BSRR, c.bsrr);
    EXPECT_EQ(port.BRR, c.brr);
  }
}

// A register that none of the pins is in keeps whatever it holds, even
// bits that a read-modify-write of the whole register would also keep.
TEST(GpioInit, LeavesTheOtherRegisterUnwritten) {
  GPIO_TypeDef port{};
  port.CRL = kUnwritten;
  port.CRH = kReset;
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = GPIO_Pin_10;
  init.GPIO_Speed = GPIO_Speed_2MHz;
  init.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_Init(&port, &init);
  EXPECT_EQ(port.CRL, kUnwritten);
  EXPECT_EQ(port.CRH, 0x44444244u);
}

TEST(GpioInit, HostBlockFailsThePortCheckOnly) {
  checksFailed = 0;
  GPIO_TypeDef port{};
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = GPIO_Pin_1;
  init.GPIO_Speed = GPIO_Speed_10MHz;
  init.GPIO_Mode = GPIO_Mode_IPU;
  GPIO_Init(&port, &init);
  EXPECT_EQ(checksFailed, 1);
}

}  // namespace
