// The subtitle overlay drawn inside the video pass on lavapipe, with the
// validation layer watching every frame.
#include <cstdlib>
#include <fstream>

#include "gpu_fixture.h"
#include "parsers/ass/ass.h"
#include "parsers/sidecar/sidecar.h"
#include "renderers/subtitle/ass/composite.h"
#include "renderers/subtitle/ass/renderer.h"
#include "renderers/subtitle_gpu.h"
#ifdef QM_WITH_LOCAL_SERVICE
#include "net/http_client.h"
#include "net_test_support.h"
#include "player/text/text_play.h"
#endif

namespace player::renderers::testing {
namespace {

// Target and video frame share this size, so picture and frame pixels line up one to one; the ASS
// script below uses it as its PlayRes too.
constexpr int kW = 320;
constexpr int kH = 180;

// Luma 16 with both chroma planes at 128 is black in limited range. It should convert to about
// zero in RGB, so bright pixels in the picture can be put down to the subtitle.
std::shared_ptr<AVFrame> black_frame() {
  auto f = make_frame(AV_PIX_FMT_YUV420P, kW, kH);
  fill_planar<uint8_t>(*f, [](int, int) { return std::array<int, 3>{16, 128, 128}; });
  return f;
}

parsers::vtt::VttCue cue(int64_t s, int64_t e, std::string text) {
  parsers::vtt::VttCue c;
  c.start_ms = s;
  c.end_ms = e;
  c.text = std::move(text);
  return c;
}

// The picture as a PPM beside the test binary, to look at.
void save_ppm(const std::vector<uint8_t>& rgba, const std::string& name) {
  std::ofstream o(std::string(QM_TEST_TMP) + "/" + name, std::ios::binary);
  o << "P6\n" << kW << " " << kH << "\n255\n";
  // Writes the first three of each four bytes, because a P6 file has no alpha channel. The bytes
  // are copied in memory order, which has to be red, green, blue.
  for (size_t p = 0; p + 3 < rgba.size(); p += 4) o.write(reinterpret_cast<const char*>(&rgba[p]), 3);
}

class SubtitleGpuTest : public GpuTest {
 protected:
  // Draws frames until the overlay has shown something (the worker bakes
  // asynchronously), then reads the picture back.
  std::vector<uint8_t> draw_until_shown(int max_frames = 200) {
    // Kept outside the loop so that a run that never finds ink can still return the last picture
    // it read.
    std::vector<uint8_t> px;
    auto frame = black_frame();
    for (int i = 0; i < max_frames; ++i) {
      EXPECT_EQ(renderer_->render_frame({frame, false}), RenderOutcome::Drawn);
      // The worker's bitmap may turn up on a later frame, so each round draws a new frame and lets
      // the GPU finish before reading the texture back.
      renderer_->wait_idle();
      auto got = renderer_->read_texture(*renderer_->ring()->current_ring_texture());
      if (!got.ok()) break;
      px = std::move(*got);
      bool inked = false;
      // Testing red alone is enough for these tests: the video is black, and the ASS style's
      // colour &H0000FFFF, stored as blue-green-red, is yellow with red at full.
      for (size_t p = 0; p < px.size(); p += 4) inked |= px[p] > 40;
      if (inked) return px;
      // With the default 200 frames, this pause gives the worker at least two seconds before the
      // test is failed.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ADD_FAILURE marks the test as failed but does not leave it; the caller goes on with the
    // picture returned here.
    ADD_FAILURE() << "nothing drawn";
    return px;
  }
};

// Follows one cue through its life: baked and drawn in the right place, redrawn from the texture
// already uploaded, then gone after a clear.
TEST_F(SubtitleGpuTest, PlainCueReachesThePictureUploadedOnce) {
  auto& r = make_renderer(kW, kH);
  r.queue_subtitle_cues({cue(0, 10000, "Hello")});
  r.set_subtitle_pts(1000);
  auto px = draw_until_shown();
  save_ppm(px, "subtitle_plain.ppm");
  // Ink only in the lower part, roughly centred.
  int min_x = kW, max_x = 0, min_y = kH;
  // The ink box uses a higher threshold than draw_until_shown, 128 instead of 40, so faint
  // antialiased edges don't widen it.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (px[(size_t(y) * kW + x) * 4] > 128) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
      }
  EXPECT_GT(min_y, kH / 2);
  // The middle of the box may be up to 6 pixels off 160, as glyph shapes are rarely symmetric. A
  // box from 130 to 192 has its middle at 161 and passes.
  EXPECT_NEAR((min_x + max_x) / 2.0, kW / 2.0, 6);
  // draw_until_shown may have drawn many frames by now, yet the count must be exactly one: uploads
  // follow the bitmap and not the frame.
  const uint64_t uploads = r.subtitle_uploads();
  EXPECT_EQ(uploads, 1u);
  // The same bitmap again: no new upload.
  auto frame = black_frame();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.render_frame({frame, false}), RenderOutcome::Drawn);
  r.wait_idle();
  EXPECT_EQ(r.subtitle_uploads(), uploads);
  // Cleared: nothing drawn any more.
  r.clear_subtitles();
  EXPECT_EQ(r.render_frame({frame, false}), RenderOutcome::Drawn);
  r.wait_idle();
  auto after = *r.read_texture(*r.ring()->current_ring_texture());
  // The overlay must be gone on the first frame after the clear. Up to 2 is allowed in red for
  // rounding in the colour conversion.
  for (size_t p = 0; p < after.size(); p += 4) ASSERT_LE(after[p], 2) << p;
}

// A bitmap needs one spare texel column and row: one texel narrower than the
// texture reuses it, as wide as the texture makes a larger one.
TEST_F(SubtitleGpuTest, CueTextureReuseRule) {
  auto& r = make_renderer(kW, kH);
  r.queue_subtitle_cues({cue(0, 10000, "x")});
  r.set_subtitle_pts(1000);
  auto ov = r.subtitle_overlay();
  auto frame = black_frame();
  uint64_t serial = 100;
  // Puts a white bitmap of the given width in place of the baked list and draws one frame with it.
  // The inner block ends the lock before render_frame is called.
  auto show = [&](uint32_t w) {
    {
      std::lock_guard lock(ov->shared()->m);
      auto& in = ov->shared()->inner;
      auto b = std::make_shared<subtitle::SubtitleBitmap>();
      b->width = w;
      b->height = 20;
      b->line_height = 20;
      b->rgba.assign(size_t(w) * 20 * 4, 255);
      b->text = "x";
      b->target_width = in.target_width ? in.target_width : kW;
      // Each call gets a new serial, starting at 101, so the second show(255) hands over a
      // different bitmap of the same size. That tests reuse of the texture, not just a skipped
      // upload.
      b->serial = ++serial;
      // Replaces the whole list, so no bitmap baked earlier by the worker is left to be picked
      // instead.
      in.baked = {b};
    }
    EXPECT_EQ(r.render_frame({frame, false}), RenderOutcome::Drawn);
    r.wait_idle();
  };
  // A first frame reports the target size; then ours replace whatever the
  // worker made (an entry older in the list wins the lookup).
  EXPECT_EQ(r.render_frame({frame, false}), RenderOutcome::Drawn);
  r.wait_idle();
  // 255 columns plus the spare one come to 256, which just fits a texture 256 wide.
  show(255);
  ASSERT_EQ(r.subtitle_cue_texture_width(), 256u);
  // Taken as a baseline because the worker's own bitmap may already have caused a texture to be
  // made; the checks below look at the difference.
  const uint64_t made = r.subtitle_textures_made();
  show(255);
  EXPECT_EQ(r.subtitle_textures_made(), made);
  // 256 plus the spare column is 257, one more than the texture holds, so a second texture is made
  // and its width comes out as 512.
  show(256);
  EXPECT_EQ(r.subtitle_textures_made(), made + 1);
  EXPECT_EQ(r.subtitle_cue_texture_width(), 512u);
  show(10);  // smaller again: the large texture stays
  EXPECT_EQ(r.subtitle_textures_made(), made + 1);
}

// Neither an empty cue list, nor a time, nor a clear may bring an overlay into being.
TEST_F(SubtitleGpuTest, EmptyListMakesNoOverlay) {
  auto& r = make_renderer(kW, kH);
  r.queue_subtitle_cues({});
  r.set_subtitle_pts(5);
  r.clear_subtitles();
  EXPECT_EQ(r.subtitle_overlay(), nullptr);
}

// An ASS frame in atlas form drawn by the GPU equals the CPU composite of the
// same images, within ±2 per channel.
TEST_F(SubtitleGpuTest, MaskAtlasFrameMatchesCpuComposite) {
  const std::string text =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,DejaVu Sans,28,&H0000FFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,10,10,"
      "10,1\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,,Atlas Test\n";
  // The span just points into text, so the string has to stay alive while the parser reads it.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto parsed = parsers::sidecar::parse(bytes, parsers::sidecar::SubtitleFormat::Ass, std::nullopt, 0);
  ASSERT_TRUE(parsed.ok());
  auto& r = make_renderer(kW, kH);
  // Moves out the cues alone; parsed->script stays in place and is rendered again below as the
  // reference.
  r.queue_subtitle_cues(std::move(parsed->cues));
  r.set_subtitle_pts(1000);
  auto px = draw_until_shown();
  save_ppm(px, "subtitle_ass.ppm");
  {
    auto ov = r.subtitle_overlay();
    std::lock_guard lock(ov->shared()->m);
    ASSERT_FALSE(ov->shared()->inner.baked.empty());
    // A set layers member shows that the frame came in atlas form; without this check the
    // comparison could pass on a flat bitmap.
    EXPECT_TRUE(ov->shared()->inner.baked.back()->layers);
  }
  subtitle::ass::AssRenderer ref;
  subtitle::ass::RenderParams params;
  params.frame_w = kW;
  params.frame_h = kH;
  // The script has a single Dialogue line, event 0. The reference renders it at the same 1000 ms
  // and frame size as the picture, so both should hold the same glyph images.
  const size_t events[] = {0};
  auto images = ref.render(parsed->script, events, 1000, params);
  auto comp = subtitle::ass::composite(images, kW, kH);
  ASSERT_TRUE(comp);
  int worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Pixels outside the composite's box are expected to be black, like the video. Inside, its
      // colour is taken without applying alpha, which matches a blend over black if the colour is
      // premultiplied.
      std::array<int, 3> want{0, 0, 0};
      // Converts frame coordinates to the composite's own: with comp->x at 90, frame column 100 is
      // its column 10. Negative results lie left of or above the box.
      int cx = x - comp->x, cy = y - comp->y;
      if (cx >= 0 && cy >= 0 && cx < comp->width && cy < comp->height)
        for (int c = 0; c < 3; ++c) want[c] = comp->rgba[(size_t(cy) * comp->width + cx) * 4 + c];
      // Keeps the largest difference over all 172800 channel values (320 x 180 x 3), so a mismatch
      // gives one failure instead of thousands.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(px[(size_t(y) * kW + x) * 4 + c]) - want[c]));
    }
  EXPECT_LE(worst, 2);
}

#ifdef QM_WITH_LOCAL_SERVICE
// The text-track task feeding the real renderer: the generated ASS track with
// its fonts and a single WebVTT file, both from the local service, reach the
// picture.
TEST_F(SubtitleGpuTest, RoutesReachThePicture) {
  // Quotes the directory so that spaces in it survive the shell. Standard output is dropped, but
  // error output still reaches the test log.
  std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + QM_TEST_MEDIA_DIR + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  qmtest::MediaDir media;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QM_TEST_MEDIA_DIR) / "subs")) {
    std::ifstream in(e.path(), std::ios::binary);
    media.write(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  media.write("one.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:09.000\nFrom the file\n");
  auto srv = localsvc::LocalService::start({.media_dir = media.path()});
  ASSERT_TRUE(srv.ok());
  net::NetScope scope(rt_.executor());
  net::HttpClientOptions o;
  o.ca_file = localsvc::LocalService::ca_file();
  auto client = net::HttpClient::create(scope.context(), o);
  auto& r = make_renderer(kW, kH);
  auto selection = std::make_shared<std::atomic<uint64_t>>(0);
  auto selected = std::make_shared<text::SelectedSubtitle>();
  // Plays one track as a selection: clears the old cues, records the choice, then runs the text
  // task to its end before returning, so the two tracks never load at once.
  auto select = [&](text::TextRepresenation rep) {
    r.clear_subtitles();
    selected->set(rep);
    text::TextPlayInputs in;
    // The id has to be read before the next line moves rep away.
    in.track_id = rep.id;
    in.representation = std::move(rep);
    in.stop_counter = std::make_shared<std::atomic<uint64_t>>(0);
    in.selection_counter = selection;
    // The increment comes first, so the task's number equals the shared counter and it runs as the
    // current selection: 1 for the ASS track, 2 for the WebVTT one.
    in.selection = ++*selection;
    in.selected = selected;
    in.position_ms = std::make_shared<std::atomic<uint64_t>>(0);
    in.http = client;
    in.video = renderer_;
    in.runtime = &rt_;
    rt_.block_on(text::run_text_selection(std::move(in)));
  };
  auto url = [&](const std::string& p) { return srv->url("127.0.0.1", "/media/" + p); };
  text::TextRepresenation ass;
  ass.id = 30;
  ass.codecs = "ass";
  ass.single_file_url = url("script.ass");
  ass.font_downloads = {{.url = url("f_dejavu.ttf"), .essential = true},
                        {.url = url("f_dejavu_bold.ttf")},
                        {.url = url("f_roboto.ttf")}};
  select(ass);
  r.set_subtitle_pts(500);  // "Line 0"
  auto a = draw_until_shown();
  save_ppm(a, "subtitle_route_ass.ppm");
  text::TextRepresenation vtt;
  vtt.id = 40;
  vtt.codecs = "wvtt";
  vtt.single_file_url = url("one.vtt");
  select(vtt);
  // 600 ms lies inside the file's single cue, which runs from 0 to 9 seconds.
  r.set_subtitle_pts(600);
  auto v = draw_until_shown();
  save_ppm(v, "subtitle_route_vtt.ppm");
  // Both pictures have ink, so a difference shows that the second track changed what is drawn and
  // that the ASS text wasn't simply left standing.
  EXPECT_NE(a, v);
  scope.context()->close();
}
#endif

}  // namespace
}  // namespace player::renderers::testing
