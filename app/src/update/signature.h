// Release authenticity: the Ed25519 check of a feed entry's statement, the
// streaming SHA-256 of a package, and the release key built into this build.
// OpenSSL EVP underneath. Any thread; a Sha256 belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/feed.h"

namespace update {

using PublicKey = std::array<std::uint8_t, 32>;

// 64 hex digits (either case) as a raw Ed25519 public key.
std::optional<PublicKey> parse_public_key(std::string_view hex);
// The key this build was configured with; none in builds without one.
std::optional<PublicKey> built_in_key();

// True when `sig` is the key's signature over statement(r).
bool verify_release(const PublicKey& key, const Release& r);
bool verify_ed25519(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> sig);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // Lower-case hex; the object is spent afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 of a whole file read in pieces (hex), or the read error.
player::Result<std::string> sha256_file(int fd);

}  // namespace update
