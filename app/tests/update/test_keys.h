// A throwaway Ed25519 release key for tests, and signed feed entries.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "update/feed.h"
#include "update/signature.h"
#include "utils/base64.h"

namespace update_test {

// Generates a fresh Ed25519 key pair per object and signs feed entries with it. entry() builds a
// Release, signs its statement() and prints the JSON that read_feed takes, while pub() gives the
// key to verify against. The object owns the private key and frees it, so it cannot be copied.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
    // In: the buffer's size; out: the bytes written.
    size_t n = pub_.size();
    EVP_PKEY_get_raw_public_key(key_, pub_.data(), &n);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const update::PublicKey& pub() const { return pub_; }
  std::vector<std::uint8_t> sign(const std::string& msg) const {
    std::vector<std::uint8_t> sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest stays null and signing takes the whole message in
    // one call.
    EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(m, sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(m);
    return sig;
  }
  // One feed entry as JSON, signed over the values given (the statement
  // holds the hash in lower case, as the reader keeps it).
  std::string entry(const std::string& version, const std::string& file, std::uint64_t size,
                    const std::string& sha256) const {
    std::string lower = sha256;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The version is dereferenced unchecked, so callers must pass a valid one.
    update::Release r{*update::parse_version(version), file, size, lower, {}};
    std::string sig = player::base64::encode(std::span<const std::uint8_t>(sign(update::statement(r))));
    // Doubled braces print as single ones; the hash keeps the caller's letter case.
    return fmt::format(R"({{"version":"{}","file":"{}","size":{},"sha256":"{}","sig":"{}"}})", version, file, size,
                       sha256, sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  update::PublicKey pub_{};
};

inline std::string sha256_hex(const std::string& bytes) {
  update::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return h.finish();
}

}  // namespace update_test
