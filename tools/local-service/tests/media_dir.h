// A throwaway media folder for the service tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace localsvc::testing {

// Owns a new folder under /tmp and deletes it with its contents when destroyed.
class MediaDir {
 public:
  MediaDir() {
    char tmpl[] = "/tmp/localsvc-media-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // The i / 251 term shifts the repeating letters, so data from a wrong offset shows up: index
    // 251 gives 'q', where i * 7 alone would give 'p'.
    for (size_t i = 0; i < 100000; ++i) segment_ += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    write("title/seg.m4s", segment_);
    write("small.txt", "hello world");
    write("links.json", R"({"41:title-seg": "title/seg.m4s", "7:a b": "small.txt"})");
  }
  ~MediaDir() {
    // With an error code remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& segment() const { return segment_; }  // title/seg.m4s

 private:
  void write(const std::string& rel, const std::string& data) {
    auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string path_;
  std::string segment_;
};

}  // namespace localsvc::testing
