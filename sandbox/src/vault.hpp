// Delivered credentials at rest: AES-256-GCM under a key kept in a 0600 key file (or in memory only).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;

/// What a sealed credential is made of; only these are ever stored.
struct Sealed {
  std::vector<unsigned char> nonce;
  std::vector<unsigned char> ciphertext;
  std::vector<unsigned char> tag;
};

enum class KeyCreation {
  Allowed,  ///< a missing key file is created with a fresh key
  Refused,  ///< a missing key file is an error (sealed data would become unreadable)
};

/// Holds the key; wipes it on destruction. Movable, not copyable.
class Vault {
 public:
  /// A fresh random key that lives only in this process (for an in-memory database).
  [[nodiscard]] static std::expected<Vault, std::string> ephemeral();
  /// Reads the key file at `path`, or creates it (mode 0600, random key) when it is missing and
  /// `creation` allows. Refuses a file that is not a regular file owned by this user, whose mode
  /// grants any access to group or others, or whose size is not KEY_BYTES.
  [[nodiscard]] static std::expected<Vault, std::string> from_key_file(const std::filesystem::path& path,
                                                                       KeyCreation creation);

  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&&) = delete;
  Vault(const Vault&) = delete;
  ~Vault();

  /// Encrypts `plaintext` with a random 96-bit nonce; `context` is authenticated with it, so a
  /// sealed value only opens for the same context (the order it belongs to).
  [[nodiscard]] std::expected<Sealed, std::string> seal(std::string_view plaintext, std::string_view context) const;
  /// Decrypts and checks the tag; any tampering, a wrong key or a wrong context is an error.
  [[nodiscard]] std::expected<std::string, std::string> open(const Sealed& sealed, std::string_view context) const;

 private:
  Vault() = default;
  std::array<unsigned char, KEY_BYTES> key_{};
};

}  // namespace kestrova::sandbox
