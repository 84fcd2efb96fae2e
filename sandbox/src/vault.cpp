// AES-256-GCM through OpenSSL's EVP interface, and the key file.
#include "vault.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrova::sandbox {
namespace {

// Encrypts and decrypts text with AES-256-GCM under the key held in a Vault, and obtains that key
// from the random generator or from a file. from_key_file opens the path and passes the descriptor
// to read_key_file, or draws a key and passes it to create_key_file, with a second round if
// another process got there first. seal yields nonce, ciphertext and tag; open needs all three
// plus the same key and context. Failures come back as std::unexpected messages, while small owner
// types release contexts and descriptors on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Owns one descriptor; a negative value stands for a failed open, so callers test get() first.
// Copying is deleted because two owners would close the same number twice, and the second close
// could hit a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so the message must be built straight after the failed call. In a return statement
// it is built before local destructors run their own close or unlink.
std::string system_error(const std::filesystem::path& path, std::string_view what) {
  return "key file " + path.string() + ": " + std::string(what) + ": " + std::strerror(errno);
}

// Makes a finished write durable under its name: the directory entry is synced too.
void sync_directory(const std::filesystem::path& path) {
  // A bare name such as "key" has no parent path, and opening an empty name would fail, so the
  // current directory is used.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes the key to a private temporary file beside `path`, syncs it, then links it in under
// `path`. A kill at any point leaves either no key file or a whole one (never an empty one), and
// when another process created the key first its file is kept: false, and the caller reads it.
std::expected<bool, std::string> create_key_file(const std::filesystem::path& path,
                                                 const std::array<unsigned char, KEY_BYTES>& key) {
  // mkostemp overwrites the six X in place, so the string must be writable and holds the real name
  // afterwards. Staying beside the target keeps both names on one filesystem, which a hard link
  // requires.
  std::string temp_name = path.string() + ".XXXXXX";
  const Fd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error(path, "cannot create a temporary file"));
  const std::filesystem::path temp(temp_name);
  // Runs on every return below, success included: by then link has given the same file its second
  // name, so only the temporary name goes away.
  struct Cleanup {
    const std::filesystem::path& file;
    ~Cleanup() { ::unlink(file.c_str()); }
  } cleanup{temp};
  // mkostemp creates 0600 already; fchmod makes the mode exact whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(system_error(path, "cannot set mode"));
  std::size_t written = 0;
  // write may take fewer bytes than asked: after 20 of 32, the next round offers the remaining 12
  // from offset 20.
  while (written < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error(path, "cannot write"));
    written += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before link publishes the name, or a crash could leave a named
  // file without its key.
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error(path, "cannot sync"));
  // link, unlike rename, never replaces a key file another process has just created.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(system_error(path, "cannot create"));
  }
  sync_directory(path);
  return true;
}

// Every check uses the open descriptor, not the path, so the file examined is the file read even
// if the path is replaced meanwhile.
std::expected<void, std::string> read_key_file(const Fd& fd, const std::filesystem::path& path,
                                               std::array<unsigned char, KEY_BYTES>& key) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(path, "cannot stat"));
  if (!S_ISREG(info.st_mode)) return std::unexpected("key file " + path.string() + " is not a regular file");
  if (info.st_uid != ::geteuid()) return std::unexpected("key file " + path.string() + " belongs to another user");
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((info.st_mode & 077) != 0) {
    return std::unexpected("key file " + path.string() +
                           " is accessible to group or others; refusing it (chmod 600 it if it is yours)");
  }
  if (info.st_size != static_cast<off_t>(KEY_BYTES)) {
    return std::unexpected("key file " + path.string() + " does not hold a " + std::to_string(KEY_BYTES) + "-byte key");
  }
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, having shrunk since fstat; a partly filled key must not be
    // used.
    if (n <= 0) return std::unexpected(system_error(path, "cannot read"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<Vault, std::string> Vault::ephemeral() {
  Vault vault;
  if (RAND_bytes(vault.key_.data(), static_cast<int>(vault.key_.size())) != 1) {
    return std::unexpected(std::string("cannot draw a random key"));
  }
  return vault;
}

std::expected<Vault, std::string> Vault::from_key_file(const std::filesystem::path& path, KeyCreation creation) {
  Vault vault;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symbolic link at the final component fail to open, which ends in the
    // "cannot open" error below.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      // An empty key file is what an interrupted start of an older version left behind; while
      // nothing is sealed it holds nothing worth keeping.
      struct stat info {};
      if (creation == KeyCreation::Allowed && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
          info.st_size == 0 && info.st_uid == ::geteuid()) {
        ::unlink(path.c_str());
      } else {
        auto read = read_key_file(fd, path, vault.key_);
        if (!read) return std::unexpected(std::move(read.error()));
        return vault;
      }
    } else if (errno != ENOENT) {
      return std::unexpected(system_error(path, "cannot open"));
    }
    if (creation == KeyCreation::Refused) {
      return std::unexpected("key file " + path.string() +
                             " is missing but the database holds sealed credentials; restore the key file");
    }
    if (RAND_bytes(vault.key_.data(), static_cast<int>(vault.key_.size())) != 1) {
      return std::unexpected(std::string("cannot draw a random key"));
    }
    auto created = create_key_file(path, vault.key_);
    if (!created) return std::unexpected(std::move(created.error()));
    // The key in memory is the one just written, so it need not be read back.
    if (*created) return vault;
    // Another process created the key first: read theirs.
  }
  return std::unexpected("key file " + path.string() + " keeps changing; is another sandbox starting on it?");
}

// An array has nothing to hand over, so the key is copied and the source wiped, leaving one live
// copy.
Vault::Vault(Vault&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Vault::~Vault() {
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::expected<Sealed, std::string> Vault::seal(std::string_view plaintext, std::string_view context) const {
  Sealed sealed;
  sealed.nonce.resize(NONCE_BYTES);
  sealed.tag.resize(TAG_BYTES);
  // The 16 spare bytes are one cipher block of headroom. GCM adds no padding, so 10 bytes of text
  // use 10 of the 26 and the resize below trims the rest.
  sealed.ciphertext.resize(plaintext.size() + 16);
  // GCM must not repeat a nonce under one key, so each call draws its own and stores it for open.
  if (RAND_bytes(sealed.nonce.data(), static_cast<int>(NONCE_BYTES)) != 1) {
    return std::unexpected(std::string("cannot draw a nonce"));
  }
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // The order matters: cipher, nonce length, then key and nonce; the context goes in with a null
  // output, before the text; the tag exists only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), sealed.nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + total, &len) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), sealed.tag.data()) == 1;
  if (!ok) return std::unexpected(std::string("encryption failed"));
  sealed.ciphertext.resize(static_cast<std::size_t>(total) + static_cast<std::size_t>(len));
  return sealed;
}

std::expected<std::string, std::string> Vault::open(const Sealed& sealed, std::string_view context) const {
  // OpenSSL reads fixed lengths from these buffers, so a shorter one must be stopped here.
  if (sealed.nonce.size() != NONCE_BYTES || sealed.tag.size() != TAG_BYTES) {
    return std::unexpected(std::string("malformed sealed value"));
  }
  std::string plaintext(sealed.ciphertext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  // The control call takes a non-const pointer and `sealed` is const, hence the copy.
  std::vector<unsigned char> tag = sealed.tag;
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // Mirrors seal, except that the expected tag is supplied before the final step, which compares
  // it. A value sealed for context "41" and opened with "42" fails there.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), sealed.nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                                    static_cast<int>(context.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len, sealed.ciphertext.data(),
                                    static_cast<int>(sealed.ciphertext.size())) == 1 &&
                  (total = len, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES),
                                                    tag.data()) == 1) &&
                  EVP_DecryptFinal_ex(ctx.get(), out + total, &len) > 0;
  if (!ok) {
    // The update step has already written decrypted bytes before the tag was checked, so they are
    // wiped rather than released.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(std::string("credential failed authentication"));
  }
  plaintext.resize(static_cast<std::size_t>(total) + static_cast<std::size_t>(len));
  return plaintext;
}

}  // namespace kestrova::sandbox
