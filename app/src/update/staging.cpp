/*
 * Turns a release entry into a checked file on disk. PartFile::create() opens a fresh part file,
 * write() feeds the same bytes to a running hash and the file, and commit() gives it the final
 * name only after size, digest and fsync have passed. The descriptor doubles as the state: once
 * fd_ is -1, write(), restart() and commit() refuse and the destructor has nothing to remove.
 * clean_staging() and verify_file() work on paths alone, without a PartFile.
 */
#include "update/staging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shell/dirs.h"

namespace update {

namespace fs = std::filesystem;
using player::Err;
using player::Error;

namespace {

// Reads errno, so call it before any cleanup that could overwrite the value.
Error errno_error(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

std::string random_name() {
  std::uint8_t b[12];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may be interrupted or return fewer bytes than asked; the loop continues until the
    // buffer is full.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return to_hex(b, sizeof b) + ".part";
}

player::Status sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(errno_error("opening the staging folder"));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Err(errno_error("syncing the staging folder"));
  return player::ok_status();
}

}  // namespace

player::Result<fs::path> staging_dir() {
  QM_TRY(fs::path cache, dirs::cache_dir());
  return cache / "updates";
}

fs::path staged_path(const fs::path& dir, const Version& v) { return dir / (v.text() + ".AppImage"); }

player::Result<std::unique_ptr<PartFile>> PartFile::create(const fs::path& dir, const Release& r) {
  // The folder has to exist before statvfs can be asked about it.
  QM_TRY_STATUS(dirs::create_dirs(dir));
  ::chmod(dir.c_str(), 0700);
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return Err(errno_error("checking free space"));
  // f_bavail counts units of f_frsize bytes, so 1000 units of 4096 give 4096000. The cast comes
  // first so that the product is computed in 64 bits.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < r.size)
    return Err(Error(fmt::format("not enough disk space: {} bytes needed, {} free", r.size, free_bytes)));
  fs::path path = dir / random_name();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_error("creating the download file"));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<PartFile>(new PartFile(dir, std::move(path), fd, r));
}

PartFile::PartFile(fs::path dir, fs::path path, int fd, Release r)
    : dir_(std::move(dir)), path_(std::move(path)), fd_(fd), release_(std::move(r)), hash_(std::make_unique<Sha256>()) {}

PartFile::~PartFile() { discard(); }

// Does nothing once fd_ is -1, so the destructor may follow an earlier discard() or a finished
// commit().
void PartFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

player::Status PartFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Err(Error("download file already closed"));
  // written_ never exceeds the stated size, so the subtraction cannot wrap: with 90 of 100 bytes
  // written, 10 more pass and 11 are refused before anything is hashed.
  if (bytes.size() > release_.size - written_)
    return Err(Error(fmt::format("more than the {} bytes the feed states", release_.size)));
  // The whole span is hashed before the loop, which may need several partial writes. After a write
  // error the hash is ahead of the file until restart().
  hash_->update(bytes);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_error("writing the download file"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return player::ok_status();
}

player::Status PartFile::restart() {
  if (fd_ < 0) return Err(Error("download file already closed"));
  // Truncating does not move the file offset; without the seek the next write would leave a gap of
  // zeros at the start.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return Err(errno_error("emptying the download file"));
  written_ = 0;
  hash_ = std::make_unique<Sha256>();
  return player::ok_status();
}

player::Result<fs::path> PartFile::commit() {
  if (fd_ < 0) return Err(Error("download file already closed"));
  if (written_ != release_.size) {
    discard();
    return Err(Error(fmt::format("got {} of the {} bytes the feed states", written_, release_.size)));
  }
  const std::string got = hash_->finish();
  if (!hex_equal(got, release_.sha256)) {
    discard();
    return Err(Error(fmt::format("SHA256 {}, feed says {}", got, release_.sha256)));
  }
  if (::fsync(fd_) != 0) {
    // Built before discard(), whose close and unlink may change errno.
    Error e = errno_error("syncing the download file");
    discard();
    return Err(std::move(e));
  }
  ::close(fd_);
  // From here discard() is a no-op, so the rename failure below has to unlink the part file
  // itself.
  fd_ = -1;
  fs::path final_path = staged_path(dir_, release_.version);
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    Error e = errno_error("renaming the download file");
    ::unlink(path_.c_str());
    return Err(std::move(e));
  }
  // The new name is a folder entry, which syncing the file alone does not make durable.
  QM_TRY_STATUS(sync_dir(dir_));
  return final_path;
}

void clean_staging(const fs::path& dir, const Version& current) {
  std::error_code ec;
  // A folder that cannot be opened sets ec and the loop body never runs.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view suffix = ".AppImage";
    bool keep = false;
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      // "1.2.0.AppImage" has 14 characters, 9 of them the suffix, which leaves "1.2.0" to parse.
      auto v = parse_version(std::string_view(name).substr(0, name.size() - suffix.size()));
      // is_regular_file follows links, hence the separate symlink test.
      keep = v && *v > current && it->is_regular_file(ec) && !it->is_symlink(ec);
    }
    std::error_code rm;
    if (!keep) fs::remove(it->path(), rm);
  }
}

player::Status verify_file(const fs::path& path, const Release& r) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(errno_error("opening the staged file"));
  struct stat st {};
  // Type, size and digest are all read through this one descriptor, so they describe the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(Error("the staged file is not a regular file"));
  }
  // The cheap size test spares hashing a file that cannot match.
  if (static_cast<std::uint64_t>(st.st_size) != r.size) {
    ::close(fd);
    return Err(Error(fmt::format("the staged file has {} bytes, the feed states {}", st.st_size, r.size)));
  }
  auto sha = sha256_file(fd);
  ::close(fd);
  if (!sha.ok()) return Err(std::move(sha).error());
  if (!hex_equal(sha.value(), r.sha256))
    return Err(Error(fmt::format("SHA256 {}, feed says {}", sha.value(), r.sha256)));
  return player::ok_status();
}

}  // namespace update
