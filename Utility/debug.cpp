// Debug console: channel bring-up, console input and hex dumps.
#include "debug.h"

#if DEBUG_PRINT == DEBUG_PRINT_RTT

namespace {
inline constexpr uint16_t kRecvBufLen = 128;
// The down channel holds at most BUFFER_SIZE_DOWN - 1 bytes, so one read
// always leaves room for a zero byte behind the input for the "%s" below.
static_assert(BUFFER_SIZE_DOWN <= kRecvBufLen);

// Static rather than on the stack: only the super-loop reads the console,
// and the main stack is shared with every handler that nests on top of it.
uint8_t Buf[kRecvBufLen];
}  // namespace

extern "C" void DebugInit(void) { SEGGER_RTT_Init(); }

extern "C" void DebugRecvTask(void) {
  // The "%s" reads the input up to its first zero byte or its end, never
  // what an earlier, longer read left behind it: terminating the input is
  // all the clearing needs, and an idle pass (nothing pending, called for
  // ever) costs no more than the look at the channel.
  const auto Len = static_cast<uint16_t>(SEGGER_RTT_Read(0, Buf, sizeof(Buf)));
  if (Len != 0) {
    // Only a descriptor the probe rewrote can fill the whole buffer; the
    // text then ends one byte early rather than behind the buffer.
    Buf[Len < kRecvBufLen ? Len : kRecvBufLen - 1] = 0;
    DebugPrintf("recv Len:%d,data:%s\r\n", Len, Buf);
  }
}

#endif  // DEBUG_PRINT_RTT

extern "C" void HexPrint(const uint8_t *buf, const uint16_t length) {
  for (int i = 0; i < length; i++) {
    DebugPrintf("%02X ", buf[i]);
    if ((i + 1) % 100 == 0) {
      DebugPrintf("\n");
    }
  }
  DebugPrintf("\n");
}

#if DEBUG_PRINT == DEBUG_PRINT_UART

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "serial1.h"

// vsnprintf hands its string writer to the library's printf core, which
// calls it through a pointer (for the stack analysis, scripts/stack-report.sh):
// indirect-calls: __i_vfprintf -> __file_str_put

namespace {
inline constexpr uint16_t DE_PRINT_BUF_LEN = 256;
uint8_t PrintBuf[DE_PRINT_BUF_LEN];
}  // namespace

extern "C" void DebugInit(void) { Uart1Init(UART1_BAUD_RATE); }

// No console input in this binding.
extern "C" void DebugRecvTask(void) {}

extern "C" void UartPrintf(const char *format, ...) {
  std::memset(PrintBuf, 0, sizeof(PrintBuf));
  va_list args;
  va_start(args, format);
  // Bounded by the buffer: text beyond it is discarded, never written past it.
  const int formatted = std::vsnprintf(reinterpret_cast<char *>(PrintBuf), sizeof(PrintBuf), format, args);
  va_end(args);
  if (formatted <= 0) {
    return;
  }
  // Text that filled the buffer was cut before its terminator: count the
  // characters kept, never the terminator.
  constexpr int kMaxText = DE_PRINT_BUF_LEN - 1;
  const auto len = static_cast<uint16_t>(formatted > kMaxText ? kMaxText : formatted);
  Usart1Send(PrintBuf, len);
}

#endif  // DEBUG_PRINT_UART
