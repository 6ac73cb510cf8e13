// Trace text of a received serial frame: only the frame's own bytes, up to
// its first zero byte, never anything behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "serial_port.h"

namespace {

constexpr size_t kRecvLen = 200;

class FrameTextTest : public ::testing::Test {
 protected:
  void Put(const char *bytes, size_t n) { std::memcpy(frame_, bytes, n); }

  uint8_t frame_[kRecvLen] = {};
  // One byte longer than the frame, so 200 nonzero bytes still leave room for the terminator. Not
  // initialised, so a terminator has to come from FrameText.
  char text_[kRecvLen + 1];
};

TEST_F(FrameTextTest, ShowsTheFrame) {
  Put("hello", 5);
  EXPECT_STREQ(serial_port::FrameText(text_, frame_, 5), "hello");
}

TEST_F(FrameTextTest, ShortFrameAfterALongerOneShowsOnlyItsOwnBytes) {
  Put("hello", 5);
  // Overwrites three bytes only: frame_ now holds "abclo", and the count of 3 alone keeps "lo" out
  // of the text.
  Put("abc", 3);
  EXPECT_STREQ(serial_port::FrameText(text_, frame_, 3), "abc");
}

TEST_F(FrameTextTest, StopsAtTheFirstZeroByte) {
  Put("ab\0cd", 5);
  EXPECT_STREQ(serial_port::FrameText(text_, frame_, 5), "ab");
}

TEST_F(FrameTextTest, EmptyFrameIsEmptyText) {
  Put("stale", 5);
  EXPECT_STREQ(serial_port::FrameText(text_, frame_, 0), "");
}

TEST_F(FrameTextTest, FullBufferWithoutZeroIsShownWholeAndTerminated) {
  std::memset(frame_, 'x', sizeof(frame_));
  const char *text = serial_port::FrameText(text_, frame_, kRecvLen);
  EXPECT_EQ(std::string(text), std::string(kRecvLen, 'x'));
}

TEST_F(FrameTextTest, CountBeyondTheBufferReadsNothingBehindIt) {
  // With no zero byte in the frame, only limiting the count from 65535 to 200 can end the copy.
  std::memset(frame_, 'y', sizeof(frame_));
  const char *text = serial_port::FrameText(text_, frame_, 0xFFFF);
  EXPECT_EQ(std::strlen(text), kRecvLen);
}

TEST_F(FrameTextTest, SmallerTextBufferKeepsItsTerminator) {
  Put("hello world", 11);
  // Room for five characters and the terminator, so the 11 received bytes are cut to "hello".
  char small[6];
  EXPECT_STREQ(serial_port::FrameText(small, frame_, 11), "hello");
}

}  // namespace
