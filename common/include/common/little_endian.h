// Little-endian integers and IEEE-754 singles in byte buffers, for every binary format we speak.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace common {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <class T>
concept LeScalar = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, float> ||
                   std::is_same_v<T, double>;

namespace detail {
template <class U>
constexpr U byteswap_if_big(U v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) {
    U out = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      out = static_cast<U>((out << 8) | ((v >> (8 * i)) & 0xff));
    }
    return out;
  } else {
    return v;
  }
}
template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> { using type = std::uint8_t; };
template <>
struct UintOf<2> { using type = std::uint16_t; };
template <>
struct UintOf<4> { using type = std::uint32_t; };
template <>
struct UintOf<8> { using type = std::uint64_t; };
}  // namespace detail

// Reads a T at p; the caller has checked that sizeof(T) bytes are there.
template <LeScalar T>
T load_le(const std::uint8_t* p) {
  using U = typename detail::UintOf<sizeof(T)>::type;
  U raw;
  std::memcpy(&raw, p, sizeof(U));
  return std::bit_cast<T>(detail::byteswap_if_big(raw));
}

// Writes v at p; the caller has checked that sizeof(T) bytes are there.
template <LeScalar T>
void store_le(std::uint8_t* p, T v) {
  using U = typename detail::UintOf<sizeof(T)>::type;
  U raw = detail::byteswap_if_big(std::bit_cast<U>(v));
  std::memcpy(p, &raw, sizeof(U));
}

// Bounds-checked read at an explicit offset: empty when the bytes are not all there.
template <LeScalar T>
std::optional<T> read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return std::nullopt;
  }
  return load_le<T>(bytes.data() + offset);
}

template <LeScalar T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out.data() + at, v);
}

}  // namespace common
