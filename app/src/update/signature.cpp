/*
 * Checks that a release comes from the holder of the release key and computes the hash of its
 * package. The two belong together: the signature covers the entry's SHA-256 text, so a file whose
 * hash equals that text is covered by the signature as well.
 */
#include "update/signature.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "update/update_key.h"

namespace update {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
// Defined here because destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  return to_hex(out, n);
}

// Reads from the descriptor's current position to the end and leaves it open, so a caller that has
// just written the file must rewind first.
player::Result<std::string> sha256_file(int fd) {
  Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return player::Err(player::Error(fmt::format("reading: {}", std::strerror(errno))));
    if (n == 0) break;
    h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.finish();
}

std::optional<PublicKey> parse_public_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  PublicKey k{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return k;
}

std::optional<PublicKey> built_in_key() { return parse_public_key(kBuiltInKeyHex); }

bool verify_ed25519(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> sig) {
  if (sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null type and the single call over the whole
  // message. The comparison with 1 matters because OpenSSL may report errors as negative values,
  // which would otherwise count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The statement is rebuilt from the parsed fields, so the values checked are the very ones the
// download uses.
bool verify_release(const PublicKey& key, const Release& r) { return verify_ed25519(key, statement(r), r.sig); }

}  // namespace update
