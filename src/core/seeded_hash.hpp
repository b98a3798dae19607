// Keyed hashing for every map and set of the core (each draws its own seed, so
// neither walk order nor lookup cost can be predicted from outside; no result
// depends on walk order), and the address mix of tables found by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix::core {

// A fresh seed: a splitmix64 stream seeded once per process from the system's
// random source, so drawing one costs no system call.
std::uint64_t draw_seed() noexcept;
std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) noexcept;

class SeededHash {
public:
    using is_transparent = void;  // look up with string_view, store std::string

    SeededHash() noexcept : seed_(draw_seed()) {}
    std::size_t operator()(std::string_view key) const noexcept {
        return static_cast<std::size_t>(hash_bytes(key, seed_));
    }
    std::size_t operator()(const std::string& key) const noexcept { return (*this)(std::string_view(key)); }

private:
    std::uint64_t seed_;
};

// The set of `set_count` (a power of two) an object's address falls in. Objects
// of one size class sit at a fixed stride, so the address gets a full avalanche
// mix (MurmurHash3's finaliser): one multiplication leaves some strides on a few
// sets (Fibonacci hashing puts the common 48-byte stride in 3).
inline std::size_t address_set(const void* object, std::size_t set_count) noexcept {
    auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x & (set_count - 1));
}

}  // namespace quorix::core

#if defined(__GLIBCXX__)
// libstdc++ keeps a node's hash code only for hashes it deems slow; without it
// a lookup hashes again each other key it meets in the bucket, with it compares
// stored codes before texts. (libc++ and MSVC always keep the code.)
template <>
struct std::__is_fast_hash<quorix::core::SeededHash> : std::false_type {};
#endif

