// Box finders, codec-configuration readers and the sample splitter on
// arbitrary bytes; checks that every view stays inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "parsers/codec_config.h"
#include "parsers/hevc_sample.h"
#include "parsers/hevc_sps.h"

namespace {

// Aborts unless `inner` lies wholly within `outer`. An empty view passes without a look at its
// pointer, which may be null or unrelated to the input.
void check_inside(std::span<const uint8_t> outer, std::span<const uint8_t> inner) {
  if (inner.empty()) return;
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cc = player::parsers::codec_config;
  std::span<const uint8_t> bytes(data, size);
  // Each type is looked for at the top level and again at depth, so both finders meet the same
  // bytes.
  for (const char* type : {"moov", "esds", "hvcC", "dvvC"}) {
    if (auto box = cc::find_top_box(bytes, type)) check_inside(bytes, *box);
    if (auto box = cc::find_descendant(bytes, type)) check_inside(bytes, *box);
  }
  (void)cc::parse_aac_config(bytes);
  if (auto dsi = cc::parse_aac_dsi(bytes); dsi && dsi->size() < 2) std::abort();
  // The units go straight into the colour parser, which thus also meets input as the hvcC reader
  // splits it.
  if (auto units = cc::parse_hvcc_nalus(bytes)) (void)player::parsers::hevc::parse_sps_color_info(*units);
  (void)cc::parse_hvcc_record(bytes);
  // A depth of 16 already aborts; a record that yields no depth passes.
  if (auto depth = cc::parse_hvcc_bit_depth(bytes); depth && (*depth < 8 || *depth > 15)) std::abort();
  (void)cc::parse_dovi_config(bytes);
  (void)cc::parse_dovi_record(bytes);
  if (auto bodies = player::parsers::mp4::hevc_nalu_bodies(bytes); bodies.ok())
    for (auto body : bodies.value()) check_inside(bytes, body);
  return 0;
}
