/*
 * Checks the font layer from raw bytes to drawn pixels. The tests take the two built-in fonts,
 * patch or rebuild single tables in them, and parse the result with faces_from_bytes, which hands
 * back a list of faces that is empty when nothing can be read. Faces then go into a FontDb, whose
 * find and select return positions in its face list, and a FontCache turns a request into a Font
 * that collects fallback faces. Since results are positions, the order in which a test pushes
 * faces decides the numbers it expects. Three tests also render a script and compare the pixels or
 * count the faces scanned.
 */
#include <gtest/gtest.h>

#include "font_files.h"
#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/fx_hash.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/renderer.h"
#include "renderers/subtitle/ass/sfnt.h"

namespace ass = player::renderers::subtitle::ass;
using namespace ass::fonts;

namespace {

// Returns an owned copy, because the patching helpers need bytes they can change and the built-in
// data is shared by all the tests.
std::vector<uint8_t> dejavu_bytes() {
  auto b = builtin_dejavu_bytes();
  return {b.begin(), b.end()};
}

// Makes a face with matching fields only and no font file behind it. Such a face maps no
// characters, so tests look it up with character 0, which asks for a name match without asking for
// coverage.
FaceRef fake(std::string family, uint32_t weight, bool bold, bool italic, uint8_t origin = kScript) {
  Face f;
  f.families = {std::move(family)};
  f.weight = weight;
  f.bold = bold;
  f.italic = italic;
  f.origin = origin;
  return std::make_shared<const Face>(std::move(f));
}

// The order matters beyond this test: Roboto comes first and DejaVu Sans second, and later tests
// rely on these positions when they expect an index.
TEST(Fonts, BuiltinFaces) {
  auto faces = builtin_faces();
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_NE(std::find(faces[0].families.begin(), faces[0].families.end(), "Roboto"), faces[0].families.end());
  EXPECT_EQ(faces[1].families.front(), "DejaVu Sans");
  EXPECT_EQ(faces[1].postscript_name, "DejaVuSans");
  EXPECT_EQ(faces[1].units_per_em, 2048);
  EXPECT_EQ(faces[1].weight, 400);
  EXPECT_FALSE(faces[1].is_cff);
  EXPECT_FALSE(faces[1].italic);
  EXPECT_GT(faces[1].ascender, 0);
  EXPECT_LT(faces[1].descender, 0);
  EXPECT_TRUE(faces[1].underline);
  EXPECT_LE(faces[1].underline->position, 0);
  EXPECT_EQ(faces[1].origin, kBuiltin);
  EXPECT_NE(faces[0].glyph_for('a'), 0u);
  // Glyph 0 is the font's "missing" glyph, so this is how a face says it lacks a character. U+4E2D
  // serves again below as a character that neither built-in face has.
  EXPECT_EQ(faces[0].glyph_for(0x4E2D), 0u);
}

TEST(Fonts, WeightClassMap) {
  // The field at offset 4 of OS/2 is the weight class. Values 1 to 9 are read as steps of an old
  // scale, so 4 becomes 350 and 6 becomes 600, while 550 is already a weight and stays. Class 0
  // says nothing, and this regular font then gets 400.
  const std::pair<uint16_t, uint32_t> cases[] = {{1, 100}, {4, 350}, {5, 400}, {6, 600}, {9, 900}, {550, 550}, {0, 400}};
  for (auto [cls, weight] : cases) {
    auto f = faces_from_bytes(FontData::shared(font_files::patch16(dejavu_bytes(), "OS/2", 4, cls)), kAdded);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].weight, weight) << cls;
  }
  // Class 0 follows the bold bit of fsSelection.
  auto bytes = font_files::patch16(dejavu_bytes(), "OS/2", 4, 0);
  // This patches the result of the patch before it, so that class 0 and the bold bit are in the
  // same font. Offset 62 is fsSelection and 0x20 is its bold bit, which turns the fallback weight
  // from 400 into 700.
  bytes = font_files::patch16(bytes, "OS/2", 62, 0x20);
  auto f = faces_from_bytes(FontData::shared(bytes), kAdded);
  EXPECT_EQ(f[0].weight, 700);
  EXPECT_TRUE(f[0].bold);
}

// Table records follow a 12-byte header, 16 bytes each with the tag first. Overwriting four bytes
// therefore hides a table without moving any data, and the rest of the font stays as it was.
TEST(Fonts, HeadTooShortOrMissingFails) {
  auto bytes = dejavu_bytes();
  // Rename 'head' so it is absent.
  for (size_t k = 0; k < font_files::directory(bytes).size(); ++k)
    if (font_files::rd32(bytes, 12 + 16 * k) == font_files::tag("head")) font_files::wr32(bytes, 12 + 16 * k, font_files::tag("hexd"));
  EXPECT_TRUE(faces_from_bytes(FontData::shared(bytes), kAdded).empty());
  // Three bytes are fewer than a font header, and the next case has none at all. Both must end in
  // an empty list, not in a read past the end.
  EXPECT_TRUE(faces_from_bytes(FontData::shared({1, 2, 3}), kAdded).empty());
  EXPECT_TRUE(faces_from_bytes(FontData::shared({}), kAdded).empty());
}

TEST(Fonts, NameTableDecoding) {
  // Records: Mac Roman family only; a Windows record with an unsupported encoding is unreadable.
  std::vector<uint8_t> t(6 + 24, 0);
  // The header holds the record count at offset 2 and the start of the string storage at offset 4.
  // Two records of 12 bytes after a 6-byte header put the storage at 6 + 24 = 30, which is where
  // the text is appended below.
  font_files::wr16(t, 2, 2);
  font_files::wr16(t, 4, 30);
  const std::string mac = "Caf\x8E";  // é in Mac Roman
  // The first record starts at 6: platform 1, encoding 0, then name ID 1 (family) at 12, the
  // length at 14 and the offset within the storage at 16. The language at 10 stays zero.
  font_files::wr16(t, 6, 1), font_files::wr16(t, 8, 0), font_files::wr16(t, 12, 1);
  font_files::wr16(t, 14, uint16_t(mac.size())), font_files::wr16(t, 16, 0);
  // The second record starts at 18 and points at the first two bytes of the same storage. Its
  // range is valid, so encoding 9 is the reason it adds no family.
  font_files::wr16(t, 18, 3), font_files::wr16(t, 20, 9), font_files::wr16(t, 24, 1);
  font_files::wr16(t, 26, 2), font_files::wr16(t, 28, 0);
  t.insert(t.end(), mac.begin(), mac.end());
  auto n = ass::fonts::sfnt::read_names(t);
  ASSERT_EQ(n.families.size(), 1u);
  EXPECT_EQ(n.families[0], "Caf\xC3\xA9");
  // Storage offset beyond the table: nothing is readable.
  font_files::wr16(t, 4, 1000);
  // The table is 34 bytes long, so a storage start of 1000 puts both records' text outside it.
  EXPECT_TRUE(ass::fonts::sfnt::read_names(t).families.empty());
  // D83D DE00 is a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, one character of
  // four UTF-8 bytes. The expected literal is split before "A" because A is a hex digit and would
  // extend the escape.
  EXPECT_EQ(ass::fonts::sfnt::utf16be_to_utf8(std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41}), "\xF0\x9F\x98\x80" "A");
}

// Legacy encodings of Windows and Mac name records go through their own
// converters; Mac Roman records of a CJK language holding that language's
// encoding too.
TEST(Fonts, LegacyNameEncodings) {
  struct Case {
    uint16_t platform, encoding, language;
    std::string raw, family;
  };
  const std::string reisho = "\xE9\xBA\x97\xE6\xB5\x81\xE9\x9A\xB7\xE6\x9B\xB8";  // 麗流隷書
  const std::string gulim = "\xEA\xB5\xB4\xEB\xA6\xBC";                                // 굴림
  // Rows whose text holds zero bytes pass a length, since a string made from a plain literal would
  // stop at the first zero. To check a UTF-16BE row, read the bytes in pairs: 9E 97 6D 41 is
  // U+9E97 U+6D41, the first two characters of the name.
  const Case cases[] = {
      {3, 2, 0x411, std::string("\x97\xED\x97\xAC\x97\xEA\x8F\x91", 8), reisho},  // Shift-JIS, packed
      {3, 2, 0x411, std::string("\x00R\x97\xED\x97\xAC\x00 \x00" "1", 10), "R\xE9\xBA\x97\xE6\xB5\x81 1"},  // 16-bit units
      // UTF-16BE under a Shift-JIS label, as many fonts write it: not Shift-JIS.
      {3, 2, 0x411, "\x9E\x97\x6D\x41\x96\xB7\x66\xF8", reisho},
      {3, 2, 0x411, std::string("\x30\xE1\x30\xA4\x30\xEA\x30\xAA\x00\x20\x00\x42", 12),
       "\xE3\x83\xA1\xE3\x82\xA4\xE3\x83\xAA\xE3\x82\xAA B"},  // メイリオ B
      // UTF-16BE that is clean in the legacy encoding too, read as it was meant.
      {3, 2, 0x411, "\x9E\x97\x6D\x41\x96\xB7", "\xE9\xBA\x97\xE6\xB5\x81\xE9\x9A\xB7"},  // 麗流隷, not 棊mA鵡
      {3, 2, 0x411, std::string("\x00R\x00" "e\x00i\x9E\x97\x6D\x41", 10), "Rei\xE9\xBA\x97\xE6\xB5\x81"},  // Rei麗流
      {3, 3, 0x804, "\x5F\xAE\x8F\x6F\x96\xC5\x9E\xD1", "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91"},  // 微软雅黑
      {3, 5, 0x412, "\xAD\x74\xB9\xBC\xCC\xB4", "\xEA\xB5\xB4\xEB\xA6\xBC\xEC\xB2\xB4"},  // 굴림체
      {3, 6, 0x412, "\xAD\x74\xB9\xBC\xCC\xB4", "\xEA\xB5\xB4\xEB\xA6\xBC\xEC\xB2\xB4"},
      // Not clean as UTF-16BE either (odd length): the legacy reading stays.
      {3, 2, 0x411, "\x97\xED\x97\xAC\x97", "\xE9\xBA\x97\xE6\xB5\x81\xEF\xBF\xBD"},
      {3, 3, 0x804, "\xCB\xCE\xCC\xE5", "\xE5\xAE\x8B\xE4\xBD\x93"},          // GBK 宋体
      {3, 4, 0x404, "\xB2\xD3\xA9\xFA\xC5\xE9", "\xE7\xB4\xB0\xE6\x98\x8E\xE9\xAB\x94"},  // Big5 細明體
      {3, 5, 0x412, "\xB1\xBC\xB8\xB2", gulim},
      {3, 6, 0x412, "\x8A\x89\x9F\xB1", gulim},  // Johab
      {1, 1, 11, "\x97\xED\x97\xAC\x97\xEA\x8F\x91", reisho},
      {1, 3, 23, "\xB1\xBC\xB8\xB2", gulim},
      {1, 7, 32, "\x98\xF0\xE8\xF4\xF2", "\xD0\xA8\xD1\x80\xD0\xB8\xD1\x84\xD1\x82"},  // Шрифт
      {1, 29, 0, "\xFC\x97\x64\x90", "\xC5\x81\xC3\xB3\x64\xC5\xBA"},                   // Łódź
      {1, 0, 11, "\x97\xED\x97\xAC\x97\xEA\x8F\x91", reisho},   // "Roman" that is Shift-JIS
      {1, 0, 11, "Caf\x8E\xFF", "Caf\xC3\xA9\xCB\x87"},              // no Shift-JIS: Mac Roman after all
      {1, 0, 0, "Caf\x8E", "Caf\xC3\xA9"},
      {1, 0, 0, "\x97\xED\x97\xAC\x97\xEA\x8F\x91", reisho},  // Shift-JIS under English
      {1, 0, 0, "Bj\x9Ark \xA5", "Bj\xC3\xB6rk \xE2\x80\xA2"},     // Roman with a lone accent
  };
  for (const auto& c : cases) {
    // Each case gets a table with one record of name ID 1, so the family can come from nowhere
    // else. The whole list is compared below, which also catches a second, wrong reading being
    // added beside the right one.
    const auto t = font_files::name_table({{c.platform, c.encoding, c.language, 1, c.raw}});
    auto n = ass::fonts::sfnt::read_names(t);
    EXPECT_EQ(n.families, std::vector<std::string>{c.family}) << c.platform << "/" << c.encoding << "/" << c.language;
  }
}

// A face named only in Shift-JIS (a Mac Roman record of the Japanese
// language) is found by the name a script writes.
TEST(Fonts, ShiftJisNamedFaceIsFound) {
  const std::string sjis = "\x97\xED\x97\xAC\x97\xEA\x8F\x91";
  const std::string reisho = "\xE9\xBA\x97\xE6\xB5\x81\xE9\x9A\xB7\xE6\x9B\xB8";
  // Name IDs 1, 4 and 6 are the family, the full name and the PostScript name. The PostScript name
  // is plain ASCII under language 0, so the Japanese name can be learned only from the Shift-JIS
  // records.
  const auto name = font_files::name_table({{1, 0, 11, 1, sjis}, {1, 0, 11, 4, sjis}, {1, 0, 0, 6, "Reisho"}});
  auto faces = faces_from_bytes(FontData::shared(font_files::with_table(dejavu_bytes(), "name", name)), kScript);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].families, std::vector<std::string>{reisho});
  FontDb db;
  // The renamed face goes in before the built-in ones, so position 0 means that it was found by
  // name and not reached as a fallback.
  db.faces.push_back(std::make_shared<const Face>(std::move(faces[0])));
  for (Face& f : builtin_faces()) db.faces.push_back(std::make_shared<const Face>(std::move(f)));
  EXPECT_EQ(db.find(reisho, 400, false, 0), 0u);
  FontCache cache;
  // This 0 is a position in cache.fonts, unlike the one above, which is a position in db.faces.
  EXPECT_EQ(cache.get(db, {reisho, 400, 0, false}), 0u);
}

// A face whose Windows records say Shift-JIS but hold UTF-16BE is found by
// its real name and draws like the font it is.
TEST(Fonts, Utf16NamesUnderALegacyLabelAreFound) {
  const std::string utf16 = "\x9E\x97\x6D\x41\x96\xB7\x66\xF8";  // 麗流隷書
  const std::string reisho = "\xE9\xBA\x97\xE6\xB5\x81\xE9\x9A\xB7\xE6\x9B\xB8";
  const auto name = font_files::name_table(
      {{3, 2, 0x411, 1, utf16}, {3, 2, 0x411, 4, utf16}, {3, 1, 0x409, 6, std::string("\0R\0e\0i", 6)}});
  const auto file = font_files::with_table(dejavu_bytes(), "name", name);
  // Parses a copy, because the same file is given to the renderer further down.
  auto faces = faces_from_bytes(FontData::shared(std::vector<uint8_t>(file)), kAdded);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].families, std::vector<std::string>{reisho});
  EXPECT_EQ(faces[0].full_names, std::vector<std::string>{reisho});

  // Rendered: the renamed DejaVu Sans draws as DejaVu Sans does, not as the
  // fallback face a name that is not found gets.
  const auto frame_of = [&](const std::string& font) {
    // Draws one line of text in the given font and flattens the images into bytes, so that two
    // frames can be compared with a single equality. Colours are not included: position, size and
    // coverage are.
    const std::string src =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, Fontname, "
        "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
        "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
        "Encoding\nStyle: Default," + font +
        ",40,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,0,0,2,10,10,10,1\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Rag wig\n";
    // A new renderer for each call, so that no font or glyph cached for one name can serve the
    // next.
    ass::AssRenderer r;
    EXPECT_EQ(r.add_font(file), 1u);
    const auto script = std::make_shared<const player::parsers::ass::AssScript>(*player::parsers::ass::parse(src));
    std::vector<uint8_t> pixels;
    for (const auto& img : r.render(script, std::vector<size_t>{0}, 0, {1.0, 1.0, 640, 360, false, 0, 0})) {
      // Stores the low 16 bits of each number, low byte first, which is enough for positions and
      // sizes in a 640 by 360 frame.
      for (int32_t v : {img.x, img.y, img.w, img.h}) pixels.push_back(uint8_t(v)), pixels.push_back(uint8_t(v >> 8));
      // Pixels are read from src_x and src_y onward, because an image may show just a part of its
      // bitmap.
      for (int32_t y = 0; y < img.h; ++y)
        for (int32_t x = 0; x < img.w; ++x) pixels.push_back(img.bitmap->at(img.src_x + x, img.src_y + y));
    }
    return pixels;
  };
  const auto named = frame_of(reisho);
  // Without this, two frames that drew nothing would count as equal below.
  EXPECT_FALSE(named.empty());
  EXPECT_EQ(named, frame_of("DejaVu Sans"));
  // Shows that the equality above means something: if the fallback face drew the same pixels, a
  // name that was not found would pass too.
  EXPECT_NE(named, frame_of("No Such Font"));
}

// A font whose only character map is (3,2) Shift-JIS draws through it: a
// character is written in Shift-JIS and its code looked up.
TEST(Fonts, ShiftJisOnlyCmapMapsThroughTheEncoding) {
  const auto dejavu = dejavu_bytes();
  Face plain = std::move(faces_from_bytes(FontData{nullptr, builtin_dejavu_bytes()}, kBuiltin).front());
  // Narrowed to 16 bits because the format 4 map built below computes glyphs in 16-bit arithmetic.
  // Both must differ from 0, or a failed lookup would look like a hit.
  const uint16_t ga = uint16_t(plain.glyph_for('A')), gb = uint16_t(plain.glyph_for('B'));
  ASSERT_NE(ga, 0);
  ASSERT_NE(gb, 0);
  // Format 4 with one code per segment: 'A', 0x97ED (麗) and the closing 0xFFFF.
  const std::vector<std::pair<uint16_t, uint16_t>> map = {{0x41, ga}, {0x97ED, gb}, {0xFFFF, 0}};
  const uint16_t segs = uint16_t(map.size());
  // A format 4 map has a 14-byte header, the end codes, two bytes of padding, then start codes,
  // deltas and range offsets. That is 16 bytes plus 8 per segment, or 40 for three segments.
  std::vector<uint8_t> sub(16 + 8 * segs, 0);
  font_files::wr16(sub, 0, 4), font_files::wr16(sub, 2, uint16_t(sub.size())), font_files::wr16(sub, 6, 2 * segs);
  // Segments must be in ascending code order, which the list above keeps. With three of them the
  // end codes start at 14, the start codes at 22 and the deltas at 28. The range offsets from 34
  // stay zero, which means that the glyph is the code plus the delta.
  for (size_t i = 0; i < segs; ++i) {
    const auto [code, glyph] = map[i];
    font_files::wr16(sub, 14 + 2 * i, code);
    font_files::wr16(sub, 16 + 2 * segs + 2 * i, code);
    // The sum is taken modulo 65536, so a negative difference wraps and still gives the right
    // glyph. The closing segment's delta of 1 turns 0xFFFF into 0, the missing glyph.
    font_files::wr16(sub, 16 + 4 * segs + 2 * i, uint16_t(code == 0xFFFF ? 1 : glyph - code));
  }
  std::vector<uint8_t> cmap(12, 0);
  // One map, for platform 3 and encoding 2, at offset 12, directly after this header and record.
  // With no Unicode map beside it, lookups have to go through Shift-JIS.
  font_files::wr16(cmap, 2, 1), font_files::wr16(cmap, 4, 3), font_files::wr16(cmap, 6, 2), font_files::wr32(cmap, 8, 12);
  cmap.insert(cmap.end(), sub.begin(), sub.end());
  const auto name = font_files::name_table({{3, 1, 0x409, 1, std::string("\0J\0i\0s", 6)}});
  const auto file = font_files::with_table(font_files::with_table(dejavu, "cmap", cmap), "name", name);
  auto faces = faces_from_bytes(FontData::shared(std::vector<uint8_t>(file)), kAdded);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].glyph_for('A'), ga);
  // The lookup is by Unicode: U+9E97 is 97 ED in Shift-JIS, and that code is the one in the map.
  EXPECT_EQ(faces[0].glyph_for(0x9E97), gb);  // 麗
  EXPECT_EQ(faces[0].glyph_for('C'), 0u);

  // Rendered, "A麗" in it is "AB" in DejaVu Sans.
  const auto frame_of = [&](const std::string& font, const std::string& text) {
    const std::string src =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, Fontname, "
        "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
        "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
        "Encoding\nStyle: Default," + font +
        ",40,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,0,0,2,10,10,10,1\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," + text + "\n";
    ass::AssRenderer r;
    EXPECT_EQ(r.add_font(file), 1u);
    const auto script = std::make_shared<const player::parsers::ass::AssScript>(*player::parsers::ass::parse(src));
    std::vector<uint8_t> pixels;
    for (const auto& img : r.render(script, std::vector<size_t>{0}, 0, {1.0, 1.0, 640, 360, false, 0, 0})) {
      for (int32_t v : {img.x, img.y, img.w, img.h}) pixels.push_back(uint8_t(v)), pixels.push_back(uint8_t(v >> 8));
      for (int32_t y = 0; y < img.h; ++y)
        for (int32_t x = 0; x < img.w; ++x) pixels.push_back(img.bitmap->at(img.src_x + x, img.src_y + y));
    }
    return pixels;
  };
  const auto legacy = frame_of("Jis", "A\xE9\xBA\x97");
  EXPECT_FALSE(legacy.empty());
  // The texts differ, but both lead to the same two glyphs of the same outlines, so the frames
  // must be identical.
  EXPECT_EQ(legacy, frame_of("DejaVu Sans", "AB"));
}

TEST(Fonts, WebFontsDecodeToTheSameFace) {
  auto raw = builtin_roboto_bytes();
  auto plain = faces_from_bytes(FontData{nullptr, raw}, kAdded);
  ASSERT_EQ(plain.size(), 1u);
  // Both wrappers hold the same Roboto, so the names, metrics, character map and outlines have to
  // survive the decoding unchanged.
  for (auto bytes : {font_files::woff(raw), font_files::woff2(raw)}) {
    ASSERT_FALSE(bytes.empty());
    auto f = faces_from_bytes(FontData::shared(bytes), kAdded);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].families, plain[0].families);
    EXPECT_EQ(f[0].ascender, plain[0].ascender);
    const uint32_t g = f[0].glyph_for('Q');
    EXPECT_EQ(g, plain[0].glyph_for('Q'));
    auto a = ass::outline::load_unit_glyph(f[0], g), b = ass::outline::load_unit_glyph(plain[0], g);
    // Both outlines must exist before they are read on the next line.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->contours.size(), b->contours.size());
  }
}

TEST(Fonts, WebFontDeclaredSizeIsChecked) {
  auto w = font_files::woff(builtin_roboto_bytes());
  // Offset 16 of the WOFF header is the declared unpacked size. 65 << 20 is one MiB over the
  // limit, and the claim alone must be enough to refuse the file.
  font_files::wr32(w, 16, 65u << 20);  // totalSfntSize above 64 MiB
  EXPECT_FALSE(decode_web_font(w));
  auto w2 = font_files::woff(builtin_roboto_bytes());
  // The header takes 44 bytes and the unpacked length is 12 bytes into the first table record.
  // Here the total stays modest and a single table makes the claim, so the tables have to be
  // checked as well.
  font_files::wr32(w2, 44 + 12, 0x7FFFFFFF);  // one table claims 2 GiB
  EXPECT_FALSE(decode_web_font(w2));
  auto w3 = font_files::woff(builtin_roboto_bytes());
  // The directory at the front survives the cut, but it describes data that lies beyond the new
  // end.
  w3.resize(w3.size() / 2);
  EXPECT_FALSE(decode_web_font(w3));
  auto z = font_files::woff2(builtin_roboto_bytes());
  z.resize(z.size() / 2);
  // Goes through the parser instead of the decoder, to show that a failed unpacking ends as an
  // empty list of faces.
  EXPECT_TRUE(faces_from_bytes(FontData::shared(z), kAdded).empty());
}

TEST(Fonts, CollectionsAreReadInOrderUpTo64Faces) {
  auto r = builtin_roboto_bytes(), d = builtin_dejavu_bytes();
  // The second argument is the number of faces the collection lists. A single font can be listed
  // many times, as below, where 100 entries are offered and reading stops after 64.
  auto two = faces_from_bytes(FontData::shared(font_files::collection({r, d}, 2)), kScript);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].families.front(), "DejaVu Sans");
  EXPECT_EQ(two[1].index, 1u);
  auto many = faces_from_bytes(FontData::shared(font_files::collection({d}, 100)), kScript);
  EXPECT_EQ(many.size(), 64u);
}

// Case is ignored for ASCII letters but not for Ä and ä, and a trailing space counts as a
// difference.
TEST(Fonts, EqUnicodeCi) {
  EXPECT_TRUE(eq_unicode_ci("arial", "Arial"));
  EXPECT_FALSE(eq_unicode_ci("\xC3\x84RIAL", "\xC3\xA4RIAL"));  // ÄRIAL vs äRIAL
  EXPECT_FALSE(eq_unicode_ci("Arial", "Arial "));
  EXPECT_TRUE(eq_unicode_ci("", ""));
}

// Lower is better and 0 is exact. The weight penalty is not proportional: 100 away costs 28 and
// 300 away costs 51. A slant mismatch costs far less, 1 when italic is wanted and missing and 4
// when it is present and unwanted, so weight decides first.
TEST(Fonts, MatchScores) {
  EXPECT_EQ(match_score(*fake("A", 400, false, false), 700, false), 51u);
  EXPECT_EQ(match_score(*fake("A", 700, true, false), 700, false), 0u);
  EXPECT_EQ(match_score(*fake("A", 400, false, false), 500, false), 28u);
  EXPECT_EQ(match_score(*fake("A", 400, false, false), 400, true), 1u);
  EXPECT_EQ(match_score(*fake("A", 400, false, true), 400, false), 4u);
}

TEST(Fonts, FindByNameRules) {
  Face cff;
  cff.families = {"Fam"};
  cff.full_names = {"Fam Full"};
  cff.postscript_name = "Fam-PS";
  cff.is_cff = true;
  // A copy with one flag changed, so any difference in what is found comes from the outline
  // format. A CFF face answers to its PostScript name and a TrueType face to its full name, while
  // the family works for both.
  Face ttf = cff;
  ttf.is_cff = false;
  FontDb db{{std::make_shared<const Face>(cff)}};
  EXPECT_TRUE(db.find("fam-ps", 400, false, 0));
  EXPECT_FALSE(db.find("Fam Full", 400, false, 0));
  EXPECT_TRUE(db.find("FAM", 400, false, 0));
  FontDb db2{{std::make_shared<const Face>(ttf)}};
  EXPECT_FALSE(db2.find("Fam-PS", 400, false, 0));
  EXPECT_TRUE(db2.find("fam full", 400, false, 0));
}

// For weight 700 the first face scores 51 and the other two score 0, and the earlier of the two
// wins. A poor score does not rule a face out: a lone italic face is still returned when upright
// is asked for.
TEST(Fonts, FindPrefersLowestScoreThenEarliest) {
  FontDb db{{fake("F", 400, false, false), fake("F", 700, true, false), fake("F", 700, true, false)}};
  EXPECT_EQ(db.find("F", 700, false, 0), 1u);
  EXPECT_EQ(db.find("F", 400, false, 0), 0u);
  FontDb italic{{fake("F", 400, false, false), fake("F", 400, false, true)}};
  EXPECT_EQ(italic.find("F", 400, true, 0), 1u);
  FontDb only_italic{{fake("F", 400, false, true)}};
  EXPECT_EQ(only_italic.find("F", 400, false, 0), 0u);
  FontDb two{{fake("F", 400, false, false), fake("F", 400, false, false)}};
  EXPECT_EQ(two.find("F", 400, false, 0), 0u);
}

TEST(Fonts, SelectFallsBackToBuiltinsThenCoverage) {
  FontDb db;
  db.faces.push_back(fake("Script", 400, false, false));
  for (Face& f : builtin_faces()) db.faces.push_back(std::make_shared<const Face>(std::move(f)));
  EXPECT_EQ(db.select("Nope", 400, false, 0), 1u);  // Roboto
  EXPECT_EQ(db.select("Script", 400, false, 0), 0u);
  // A character Roboto lacks but DejaVu has.
  const uint32_t ch = 0x2603;  // snowman
  // The two assertions keep the test honest: if Roboto gained this character or DejaVu lost it,
  // the fallback checked below would no longer be exercised.
  ASSERT_EQ(db.faces[1]->glyph_for(ch), 0u);
  ASSERT_NE(db.faces[2]->glyph_for(ch), 0u);
  EXPECT_EQ(db.select("Nope", 400, false, ch), 2u);
  EXPECT_FALSE(db.select("Nope", 400, false, 0x4E2D));
  // The built-in faces are a fallback only when they have been pushed into the database, so an
  // empty one has nothing to offer.
  EXPECT_FALSE(FontDb{}.select("", 400, false, 0));
}

TEST(Fonts, FontGlyphAppendsFallbacksUpToTen) {
  FontDb db;
  for (Face& f : builtin_faces()) db.faces.push_back(std::make_shared<const Face>(std::move(f)));
  FontCache cache;
  auto idx = cache.get(db, {"Roboto", 400, 0, false});
  ASSERT_EQ(idx, 0u);
  // Asking again for the same description returns the same position and adds no second font.
  EXPECT_EQ(cache.get(db, {"Roboto", 400, 0, false}), idx);
  EXPECT_EQ(cache.fonts.size(), 1u);
  // Taken by reference, because glyph() may append a fallback face to the font, and the checks
  // below look at the list it leaves behind.
  Font& font = cache.fonts[*idx];
  EXPECT_EQ(font.glyph(db, 'a').first, 0u);
  // The first value is a position in font.faces, not in the database. DejaVu Sans is appended
  // after Roboto and so gets slot 1.
  auto [slot, g] = font.glyph(db, 0x2603);
  EXPECT_EQ(slot, 1u);
  EXPECT_NE(g, 0u);
  EXPECT_EQ(font.faces, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(font.glyph(db, 0x10), (std::pair<size_t, uint32_t>{0, 0}));
  // When no face has the character, the answer is glyph 0 of the font's first face, not an empty
  // result.
  EXPECT_EQ(font.glyph(db, 0x4E2D), (std::pair<size_t, uint32_t>{0, 0}));
  // Starts with ten entries, all Roboto. DejaVu Sans has the character, but there is no room to
  // append it, so the missing glyph is returned and the list keeps its size.
  Font full{{"Roboto", 400, 0, false}, std::vector<size_t>(10, 0)};
  EXPECT_EQ(full.glyph(db, 0x2603), (std::pair<size_t, uint32_t>{0, 0}));
  EXPECT_EQ(full.faces.size(), 10u);
  // Unresolvable requests are remembered too.
  FontCache empty;
  EXPECT_FALSE(empty.get(FontDb{}, {"X", 400, 0, false}));
  EXPECT_EQ(empty.memo.size(), 1u);
}

// What a script's embedded fonts cost: at most kMaxScriptFaces faces and
// kMaxScriptFontBytes bytes are read, a file repeated is read once, and a
// character no face maps scans the faces once, not once per glyph.
TEST(Fonts, EmbeddedFontsAreBoundedAndFallbacksRemembered) {
  const auto roboto = builtin_roboto_bytes();
  // Collections of 64 faces each, every file different by its last byte.
  const auto file = [&](uint8_t tag) {
    auto f = font_files::collection({roboto}, 64);
    // One extra byte at the end leaves the collection readable and makes files with different tags
    // differ in content.
    f.push_back(tag);
    return f;
  };
  std::string text;
  // Two characters are mixed, so remembering just the last failed one would not keep the number of
  // scans down.
  for (int i = 0; i < 60; ++i) text += i % 3 ? "\xF0\x97\x80\x80" : "\xF0\x97\x80\x81";  // Tangut: no face has it
  std::string events;
  for (int i = 0; i < 20; ++i) events += "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," + text + "\n";
  const std::string src =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, Fontname, "
      "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
      "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
      "Encoding\nStyle: Default,Roboto,40,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,0,0,2,10,"
      "10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n" + events;
  const size_t builtin = builtin_faces().size();
  const auto script_faces = [](const ass::AssRenderer& r) {
    return std::count_if(r.caches().db.faces.begin(), r.caches().db.faces.end(),
                         [](const FaceRef& f) { return f->origin == kScript; });
  };
  // Five different files offer 5 * 64 = 320 faces, so the face limit has to cut them short. The
  // repeated file counts once. In the last case the zero filler yields no face but uses up all but
  // 1000 bytes of the allowance, and the collection after it no longer fits.
  const struct {
    std::string name;
    std::vector<std::vector<uint8_t>> fonts;
    size_t faces;
  } cases[] = {
      {"five collections", {file(1), file(2), file(3), file(4), file(5)}, ass::kMaxScriptFaces},
      {"one file five times", {file(1), file(1), file(1), file(1), file(1)}, 64},
      {"past the bytes", {std::vector<uint8_t>(ass::kMaxScriptFontBytes - 1000, 0), file(1)}, 0},
  };
  for (const auto& c : cases) {
    auto parsed = *player::parsers::ass::parse(src);
    // All the files get the same name, so the first two cases also show that repeats are
    // recognised by content and not by name.
    for (const auto& f : c.fonts) parsed.fonts.push_back({"f.ttf", f});
    const auto script = std::make_shared<const player::parsers::ass::AssScript>(std::move(parsed));
    std::vector<size_t> all(script->events.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    ass::AssRenderer r;
    r.set_lane_override(1);
    r.render(script, all, 0, {1.0, 1.0, 640, 360, false, 0, 0});
    EXPECT_EQ(size_t(script_faces(r)), c.faces) << c.name;
    const uint64_t faces = r.caches().db.faces.size();
    EXPECT_LE(faces, ass::kMaxScriptFaces + builtin) << c.name;
    // Each lookup scans the faces a few times; 1,200 glyphs of two characters
    // must not scan them 1,200 times.
    EXPECT_LE(r.caches().db.faces_scanned, 16 * faces) << c.name;
  }
}

TEST(Fonts, FxHasher) {
  ass::FxHasher a, b, c;
  a.write_u64(1);
  // From an empty state, hashing 1 leaves just the multiplier, which pins down the constant.
  EXPECT_EQ(a.finish(), 0x517CC1B727220A95ull);
  b.write_bytes("ab");
  c.write_bytes("a");
  c.write_bytes("b");
  // How the bytes are split between calls is part of the hash, so both sides of a comparison must
  // write their fields in the same pieces.
  EXPECT_NE(b.finish(), c.finish());
  FontDescHash h;
  EXPECT_EQ(h({"A", 400, 0, false}), h({"A", 400, 0, false}));
  EXPECT_NE(h({"A", 400, 0, false}), h({"A", 400, 0, true}));
  EXPECT_EQ(quoted("a\"b"), "\"a\\\"b\"");
}

}  // namespace
