// tape_time_test.cpp - how long each kind of tape chunk plays, and how the
// time is shown.

#include "catalogue/tape_time.h"

#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace kasslint {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 300, which is 0x012C, becomes {0x2C, 0x01}.
Bytes le16(std::uint16_t value) {
  Bytes bytes(2);
  writeLe16(bytes.data(), value);
  return bytes;
}

Bytes leFloat(float value) {
  Bytes bytes(4);
  // The bit pattern is kept, not the value converted, so 1.5 keeps its fraction and the NaN row
  // reaches the clock as a NaN.
  writeLe32(bytes.data(), std::bit_cast<std::uint32_t>(value));
  return bytes;
}

Bytes joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Played {
  std::uint16_t id;
  Bytes body;
};

// Shows each chunk's time as the format defines it, and that a base
// frequency or a baud set by a chunk applies to every chunk after it.
TEST(TapeTimeTest, EachChunkPlaysAsDefined) {
  const struct {
    const char* name;
    std::vector<Played> chunks;
    // Total over all chunks of the row. For 7E2, a start bit, 7 data bits, parity and 2 stop bits
    // make 11 bits a byte, so 60 bytes are 660 bits.
    double seconds;
  } rows[] = {
      {"data: 10 bits a byte", {{0x0100, Bytes(120, 0x55)}}, 1.0},
      {"bits less padding", {{0x0102, {4, 0xFF, 0xFF}}}, 12.0 / 1200},
      {"defined format 8N1", {{0x0104, joined({8, 'N', 1}, Bytes(120, 0))}}, 1.0},
      {"defined format 7E2", {{0x0104, joined({7, 'E', 2}, Bytes(60, 0))}}, 660.0 / 1200},
      {"defined format, negative stop bits", {{0x0104, joined({8, 'N', 0xFF}, Bytes(12, 0))}}, 0.1},
      {"tone at twice the base", {{0x0110, le16(2400)}}, 1.0},
      {"tone, byte, tone", {{0x0111, joined(le16(1200), le16(1200))}}, 1.0 + 10.0 / 1200},
      {"integer gap", {{0x0112, le16(4800)}}, 2.0},
      {"security cycles at the base", {{0x0114, {0x60, 0x09, 0x00, 'P', 'P'}}}, 2.0},
      {"float gap", {{0x0116, leFloat(1.5f)}}, 1.5},
      {"position marker", {{0x0120, {'x', 0}}}, 0.0},
      {"base frequency set", {{0x0113, leFloat(2400.0f)}, {0x0110, le16(2400)}}, 0.5},
      {"300 baud", {{0x0117, le16(300)}, {0x0100, Bytes(30, 0)}}, 1.0},
      {"bodies cut short",
       {{0x0110, {1}}, {0x0111, {1, 2, 3}}, {0x0114, {1, 2}}, {0x0104, {8}}},
       0},
      {"a NaN gap", {{0x0116, leFloat(std::bit_cast<float>(0x7FC00000u))}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new clock for each row, since a base frequency or baud set in one row would otherwise
    // change the times of the next.
    TapeClock clock;
    for (const Played& chunk : row.chunks) clock.play(chunk.id, chunk.body);
    EXPECT_NEAR(clock.seconds(), row.seconds, 1e-9);
  }
}

// Rounding comes before the split into minutes: 719.96 becomes 720.0 and shows as 12:00.0, not
// 11:60.0. A half tenth goes up, as 65.25 shows, and a negative time shows as zero.
TEST(TapeTimeTest, ShownInMinutesSecondsAndTenths) {
  EXPECT_EQ(tapeTimeText(0), "0:00.0");
  EXPECT_EQ(tapeTimeText(5.34), "0:05.3");
  EXPECT_EQ(tapeTimeText(65.25), "1:05.3");
  EXPECT_EQ(tapeTimeText(719.96), "12:00.0");
  EXPECT_EQ(tapeTimeText(-3), "0:00.0");
}

}  // namespace
}  // namespace kasslint
