// Byte tools.
#include "tool.h"

extern "C" uint8_t Char2Bcd(uint8_t Data) {
  // The hundreds digit does not fit a byte of two digits and is dropped.
  const uint8_t units = Data % 10;
  const uint8_t tens = (Data % 100) / 10;
  return static_cast<uint8_t>(tens * 16 + units);
}

extern "C" int16_t MemFind(uint8_t *Src, int16_t SrcLen, const uint8_t *Dst, int16_t DstLen) {
  // A negative length describes no buffer: nothing is read and nothing found
  // (a negative SrcLen is below any DstLen that gets this far). Dst is only
  // needed, and so only checked, when there is a pattern to compare.
  if (Src == nullptr || DstLen < 0 || SrcLen < DstLen || (DstLen > 0 && Dst == nullptr)) {
    return -1;
  }
  // Plain scan, one byte further each time, so the lowest offset wins.
  for (int16_t i = 0; i <= SrcLen - DstLen; ++i) {
    int16_t j = 0;
    while (j < DstLen && Src[i + j] == Dst[j]) {
      ++j;
    }
    if (j == DstLen) {
      return i;
    }
  }
  return -1;
}
