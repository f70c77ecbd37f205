#pragma once
// Hash: 32 bytes (a recent blockhash in a message, a feature-set id), shown
// in base58. Hasher: running SHA-256 whose result is a Hash.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace sdk {

// Why a hash text was refused; same kinds and check order as for keys.
enum class ParseHashError : uint8_t { WrongSize = 0, Invalid = 1 };

inline constexpr size_t kHashBytes = 32;

class Hash {
 public:
  constexpr Hash() = default;  // 32 zero bytes
  constexpr explicit Hash(const std::array<uint8_t, kHashBytes>& bytes) : bytes_(bytes) {}

  // Same procedure as Pubkey::from_str; payload ParseHashError.
  static platform::Result<Hash> from_str(std::string_view text);

  const std::array<uint8_t, kHashBytes>& to_bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t, kHashBytes> as_span() const { return bytes_; }

  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  std::array<uint8_t, kHashBytes> bytes_{};
};

inline std::string to_string(const Hash& h) { return h.display(); }

// SHA-256 over everything appended with hash(); result() ends it.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void hash(std::span<const uint8_t> bytes);
  void hash(std::string_view text) { hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }
  Hash result() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of the concatenation of `parts`.
Hash hashv(std::initializer_list<std::span<const uint8_t>> parts);
Hash sha256(std::span<const uint8_t> bytes);

}  // namespace sdk
