// The staging folder of downloaded releases ("updates" in the cache folder):
// a download goes into "{random}.part" (created O_EXCL|O_NOFOLLOW, 0600),
// hashed while it is written and bounded by the signed size; only a file
// whose size and SHA-256 equal the signed entry is synced and renamed to
// "{version}.AppImage". No release file name ever becomes a local path.
//
// Blocking file calls: run on the blocking pool. A PartFile belongs to one
// task at a time; dropping it unfinished removes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "update/feed.h"
#include "update/signature.h"
#include "utils/result.h"

namespace update {

// "{cache}/updates", not created.
player::Result<std::filesystem::path> staging_dir();
// Where a release of that version is staged.
std::filesystem::path staged_path(const std::filesystem::path& dir, const Version& v);

class PartFile {
 public:
  // Creates the folder (0700) and a fresh part file for `r`; fails when the
  // file system has less than r.size bytes free (statvfs).
  static player::Result<std::unique_ptr<PartFile>> create(const std::filesystem::path& dir, const Release& r);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Appends and hashes; more bytes than the signed size is an error.
  player::Status write(std::span<const std::uint8_t> bytes);
  std::uint64_t written() const { return written_; }
  // Checks size and SHA-256 against the entry, syncs, renames to the staged
  // path and syncs the folder. Any failure removes the part file.
  player::Result<std::filesystem::path> commit();
  // Empties the file for another attempt (the mirror's fallback).
  player::Status restart();
  const std::filesystem::path& path() const { return path_; }

 private:
  PartFile(std::filesystem::path dir, std::filesystem::path path, int fd, Release r);
  void discard();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  Release release_;
  std::uint64_t written_ = 0;
  std::unique_ptr<Sha256> hash_;
};

// Start-up: removes every "*.part" and every staged file whose version is
// not newer than `current` (and anything else that is not a staged name).
void clean_staging(const std::filesystem::path& dir, const Version& current);

// Size and SHA-256 of a file opened without following links, compared with
// the entry; the error says what differs.
player::Status verify_file(const std::filesystem::path& path, const Release& r);

}  // namespace update
