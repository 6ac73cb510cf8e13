// Debug console with the serial binding: what UartPrintf hands to serial
// port 1's send, caught by a stand-in for the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "debug.h"

namespace {
std::string g_sent;  // bytes of the last send
int g_sends = 0;
}  // namespace

// Serial port 1: records what it is given. The real port sends at most 200
// of them; that limit is checked on the board.
extern "C" uint16_t Usart1Send(const uint8_t *Buf, uint16_t Len) {
  g_sent.assign(reinterpret_cast<const char *>(Buf), Len);
  ++g_sends;
  return Len;
}
extern "C" void Uart1Init(uint32_t) {}

namespace {

class UartPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_sends = 0;
  }
};

// PrintBuf holds 256 bytes: at most 255 characters and their terminator.
// The length handed on counts characters only, never the terminator.
TEST_F(UartPrintfTest, SendsTheTextWithoutItsTerminatorWhateverItsLength) {
  for (const size_t n : {size_t{1}, size_t{5}, size_t{200}, size_t{254}, size_t{255}, size_t{256}, size_t{300}}) {
    SCOPED_TRACE(n);
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    g_sends = 0;
    UartPrintf("%s", text.c_str());
    ASSERT_EQ(g_sends, 1);
    EXPECT_EQ(g_sent, text.substr(0, std::min<size_t>(n, 255)));
  }
}

TEST_F(UartPrintfTest, FormatsItsArguments) {
  UartPrintf("Led%dTurnOn\r\n", 2);
  EXPECT_EQ(g_sent, "Led2TurnOn\r\n");
}

TEST_F(UartPrintfTest, EmptyTextSendsNothing) {
  UartPrintf("%s", "");
  EXPECT_EQ(g_sends, 0);
}

}  // namespace
