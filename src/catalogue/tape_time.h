// tape_time.h - how long each tape chunk plays: the tape time a catalogue
// places its recordings at.
//
// Times follow the chunks' own definitions, at a base frequency of 1,200 Hz
// unless a 0x0113 chunk sets another and at 1,200 baud unless a 0x0117 chunk
// sets another:
//
//   0x0100  data: 10 bits a byte (start, 8 data, stop) at the baud
//   0x0102  bits: (length - 1) x 8 bits, less the padding its first byte
//           gives, at the baud
//   0x0104  defined format: after 3 format bytes (data bits, parity N/E/O,
//           stop bits), each byte 1 start bit + its data bits + 1 parity bit
//           unless N + its stop bits, at the baud
//   0x0110  tone: a 16-bit count of cycles at twice the base frequency
//   0x0111  two such tones with one 10-bit byte between them
//   0x0112  gap: a 16-bit N, N / (2 x base) seconds
//   0x0114  security cycles: a 24-bit count of cycles at the base frequency
//   0x0116  gap: a float of seconds
//
// Every other chunk takes no time. A body too short for its fields takes
// the time of what it holds, or none.

#ifndef CATALOGUE_TAPE_TIME_H_
#define CATALOGUE_TAPE_TIME_H_

#include <cstdint>
#include <span>
#include <string>

namespace kasslint {

constexpr double kDefaultBaseFrequency = 1200.0;
constexpr std::uint32_t kDefaultBaud = 1200;

/// The tape time passed so far, and the settings in force.
class TapeClock {
 public:
  /// Plays the chunk `id` with `body`: moves the time on by its length,
  /// and takes the base frequency or baud it sets.
  /// `length`: the chunk's whole length where `body` is only its head (a
  /// chunk longer than any block), or 0.
  void play(std::uint16_t id, std::span<const std::uint8_t> body, std::uint64_t length = 0);

  /// Seconds of tape before the next chunk.
  double seconds() const { return elapsed; }
  std::uint32_t baud() const { return currentBaud; }

 private:
  double elapsed = 0;
  double baseFrequency = kDefaultBaseFrequency;
  std::uint32_t currentBaud = kDefaultBaud;
};

/// How long chunk `id` plays at `baseFrequency` and `baud`, in seconds;
/// `length`, where not 0, is the body's whole length (`body` its head).
double chunkSeconds(std::uint16_t id, std::span<const std::uint8_t> body, double baseFrequency,
                    std::uint32_t baud, std::uint64_t length = 0);

/// `seconds` as minutes, seconds and tenths: "0:05.3", "12:00.0".
std::string tapeTimeText(double seconds);

}  // namespace kasslint

#endif  // CATALOGUE_TAPE_TIME_H_
