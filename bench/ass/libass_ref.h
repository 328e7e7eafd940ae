// libass as the outside reference for the ASS renderer (tests and benchmarks
// only; never linked into the program): one library and renderer set up like
// ours — no system fonts, the same font files added by hand, no hinting,
// complex shaping — and its image list in our image form.
#pragma once

extern "C" {
#include <ass/ass.h>
}

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderers/subtitle/ass/image.h"

namespace libass_ref {

inline std::vector<char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class Reference {
 public:
  // `fonts` are font file paths; the first one's family is the default.
  Reference(const std::vector<std::string>& fonts, int w, int h) {
    lib_ = ass_library_init();
    ass_set_message_cb(lib_, [](int, const char*, va_list, void*) {}, nullptr);
    for (const auto& p : fonts) {
      auto bytes = read_file(p);
      ass_add_font(lib_, p.c_str(), bytes.data(), int(bytes.size()));
    }
    ren_ = ass_renderer_init(lib_);
    ass_set_frame_size(ren_, w, h);
    ass_set_storage_size(ren_, w, h);
    ass_set_hinting(ren_, ASS_HINTING_NONE);
    ass_set_shaper(ren_, ASS_SHAPING_COMPLEX);
    ass_set_fonts(ren_, nullptr, "DejaVu Sans", ASS_FONTPROVIDER_NONE, nullptr, 0);
  }
  ~Reference() {
    if (track_) ass_free_track(track_);
    ass_renderer_done(ren_);
    ass_library_done(lib_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void load(std::string text) {
    if (track_) ass_free_track(track_);
    track_ = ass_read_memory(lib_, text.data(), text.size(), nullptr);
    if (!track_) throw std::runtime_error("libass could not read the script");
  }

  ASS_Image* render_raw(int64_t time_ms) {
    int changed = 0;
    return ass_render_frame(ren_, track_, time_ms, &changed);
  }

  // The frame as our images (coverage copied, same colour convention).
  std::vector<player::renderers::subtitle::ass::combine::Image> render(int64_t time_ms) {
    return convert(render_raw(time_ms));
  }

  static std::vector<player::renderers::subtitle::ass::combine::Image> convert(const ASS_Image* img) {
    namespace pa = player::renderers::subtitle::ass;
    std::vector<pa::combine::Image> out;
    for (; img; img = img->next) {
      if (img->w <= 0 || img->h <= 0) continue;
      auto b = std::make_shared<pa::bitmap::Bitmap>();
      b->width = img->w, b->height = img->h, b->left = img->dst_x, b->top = img->dst_y;
      b->data.resize(size_t(img->w) * img->h);
      for (int y = 0; y < img->h; ++y)
        std::copy_n(img->bitmap + size_t(y) * img->stride, img->w, b->data.begin() + size_t(y) * img->w);
      out.push_back({std::move(b), 0, 0, img->w, img->h, img->dst_x, img->dst_y, img->color});
    }
    return out;
  }

 private:
  ASS_Library* lib_ = nullptr;
  ASS_Renderer* ren_ = nullptr;
  ASS_Track* track_ = nullptr;
};

}  // namespace libass_ref
