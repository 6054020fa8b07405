// Memory for plaintexts and keys that is overwritten before it is given back, on every path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::secrets {

// Overwrites the bytes in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size);

// An allocator that wipes every block before releasing it, so that a vector's old buffers are
// wiped too when it grows.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// A plaintext: wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline constexpr std::size_t kKeySize = 32;

// One 256-bit key. Never copied; a move wipes the source, and every instance wipes itself.
class SecretKey {
 public:
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

}  // namespace platform::secrets
