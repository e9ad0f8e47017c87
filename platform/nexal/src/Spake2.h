// SPAKE2 on P-256 with SHA-256, HKDF and HMAC (RFC 9382): the key exchange that turns the six
// secret characters of a transfer code into a strong shared key. Someone who records both shares
// and knows the code still cannot compute the key; someone who talks to one side with a wrong
// code learns only that it was wrong (one guess per exchange).
//
// Side A sends pA = x·G + w·M, side B sends pB = y·G + w·N; both reach K = x·y·G. The transcript
// TT = len(A)‖A‖len(B)‖B‖len(pA)‖pA‖len(pB)‖pB‖len(K)‖K‖len(w)‖w (lengths as 8-byte little-endian
// counts) gives Hash(TT) = Ke‖Ka; KcA‖KcB = HKDF(salt none, Ka, "ConfirmationKeys"‖AAD);
// cA = HMAC(KcA, TT) and cB = HMAC(KcB, TT).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nexal::detail {

using Bytes = std::vector<std::uint8_t>;

// The password scalar w of a code: scrypt (N = 2^14, r = 8, p = 1) over the code with `salt`, 48
// bytes reduced modulo the group order, as 32 big-endian bytes. Never zero.
Bytes spakePasswordScalar(std::string_view password, std::string_view salt);

struct Spake2Keys {
  std::array<std::uint8_t, 16> ke{};  // the shared key
  Bytes ownConfirmation;              // the MAC this side sends
  Bytes peerConfirmation;             // the MAC this side expects from the other
  Bytes sharedPoint;                  // K, uncompressed (kept for tests)
  Bytes transcript;                   // TT
};

class Spake2 {
 public:
  enum class Role { a, b };
  // A random scalar in [1, n-1] as 32 big-endian bytes.
  using ScalarSource = std::function<Bytes()>;

  // Starts one side with a fresh random scalar. `w` is 32 big-endian bytes below the order.
  static std::expected<Spake2, std::string> start(Role role, std::span<const std::uint8_t> w, std::string idA,
                                                  std::string idB, std::string aad = {});
  // The same with the scalar taken from `scalar`: for known-answer tests only.
  static std::expected<Spake2, std::string> startWith(Role role, std::span<const std::uint8_t> w, std::string idA,
                                                      std::string idB, std::string aad, const ScalarSource& scalar);

  // This side's share, an uncompressed point (65 bytes).
  const Bytes& share() const { return share_; }
  // The keys from the other side's share; a share that is not a point of the curve, or is the
  // identity, or leads to the identity, is refused.
  std::expected<Spake2Keys, std::string> finish(std::span<const std::uint8_t> peerShare) const;

 private:
  Spake2() = default;
  Role role_ = Role::a;
  Bytes w_;
  Bytes scalar_;
  Bytes share_;
  std::string idA_;
  std::string idB_;
  std::string aad_;
};

// A 256-bit key of one role's messages from the shared key: HKDF-SHA256(Ke, "corvane transfer <role>").
std::array<std::uint8_t, 32> transferKey(std::span<const std::uint8_t> ke, std::string_view role);

// Constant-time comparison of two MACs of the same length.
bool sameMac(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> got);

}  // namespace platform::nexal::detail
