#pragma once
#include <array>
#include <memory>
#include <span>
#include <string_view>

namespace corvantis {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::span<const unsigned char> bytes);
Sha256Digest sha256(std::string_view text);

// Incremental digest for data that arrives in blocks (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const unsigned char> bytes);
  void update(std::string_view text);
  // Ends this digest; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvantis
