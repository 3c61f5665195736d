// fnv_hash.h - the 64-bit FNV-1a hash, for names that need a short, stable,
// well-spread number: the same bytes give the same hash in every run.

#ifndef BASE_FNV_HASH_H_
#define BASE_FNV_HASH_H_

#include <cstdint>

namespace kasslint {

class Fnv1a64 {
 public:
  constexpr void add(std::uint8_t byte) { hash = (hash ^ byte) * kPrime; }
  template <typename Bytes>
  constexpr void addAll(const Bytes& bytes) {
    for (const auto byte : bytes) add(static_cast<std::uint8_t>(byte));
  }
  constexpr std::uint64_t value() const { return hash; }

 private:
  static constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325u;
  static constexpr std::uint64_t kPrime = 0x100000001B3u;
  std::uint64_t hash = kOffsetBasis;
};

}  // namespace kasslint

#endif  // BASE_FNV_HASH_H_
