/*
 * Turns a media file into in-memory reference data for tests. One function has libavformat read
 * the first stream's packets, with times converted to microseconds. The other runs that over the
 * whole file, then walks the top-level MP4 boxes itself to cut the same bytes into an
 * initialisation part and one segment per moof. Either returns an error instead of a partial
 * result when its input does not fit.
 */
#include "support/demux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

namespace player::testing {

Result<Demuxed> demux_file(const std::string& path) {
  AVFormatContext* fmt_ctx = nullptr;
  // A failed open frees the context itself, so only later exits have to close it.
  if (avformat_open_input(&fmt_ctx, path.c_str(), nullptr, nullptr) < 0)
    return Err(Error(fmt::format("cannot open {}", path)));
  Demuxed out;
  if (avformat_find_stream_info(fmt_ctx, nullptr) < 0 || fmt_ctx->nb_streams == 0) {
    avformat_close_input(&fmt_ctx);
    return Err(Error(fmt::format("no streams in {}", path)));
  }
  AVStream* st = fmt_ctx->streams[0];
  const AVCodecParameters* par = st->codecpar;
  out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  out.sample_rate = par->sample_rate;
  out.channels = par->ch_layout.nb_channels;
  // An unknown duration is negative and leaves the default 0; 2500000 becomes 2.5 s.
  if (fmt_ctx->duration > 0) out.duration_s = static_cast<double>(fmt_ctx->duration) / AV_TIME_BASE;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt_ctx, pkt) >= 0) {
    if (pkt->stream_index == 0) {
      DemuxedPacket p;
      p.data.assign(pkt->data, pkt->data + pkt->size);
      p.pts_us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
      p.pos = pkt->pos;
      out.packets.push_back(std::move(p));
    }
    // Outside the stream check so that packets of other streams are released too; the data kept
    // above is a copy.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt_ctx);
  return out;
}

}  // namespace player::testing

#include <fstream>
#include <iterator>
#include <map>

namespace player::testing {

Result<SegmentedFile> segment_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  QM_TRY(auto demuxed, demux_file(path));
  auto be32 = [&](size_t at) {
    return (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) | (uint32_t{file[at + 2]} << 8) | file[at + 3];
  };
  std::vector<size_t> moofs;
  size_t init_end = 0, pos = 0;
  while (pos + 8 <= file.size()) {
    const uint32_t size = be32(pos);
    // Compared with the bytes left, so a box cut off by the file's end stops the walk with pos at
    // its start.
    if (size < 8 || size > file.size() - pos) break;
    const std::string type(file.begin() + static_cast<long>(pos) + 4, file.begin() + static_cast<long>(pos) + 8);
    if (type == "moov") init_end = pos + size;
    if (type == "moof") moofs.push_back(pos);
    pos += size;
  }
  if (init_end == 0 || moofs.empty()) return Err(Error("not a fragmented MP4: " + path));
  SegmentedFile out;
  out.init.assign(file.begin(), file.begin() + static_cast<long>(init_end));
  for (size_t i = 0; i < moofs.size(); ++i) {
    // With moofs at 800 and 5000 and the walk ending at 9000, the segments are [800, 5000) and
    // [5000, 9000).
    const size_t end = i + 1 < moofs.size() ? moofs[i + 1] : pos;
    out.segments.push_back(DataSegment{std::make_shared<const std::vector<uint8_t>>(
                                           file.begin() + static_cast<long>(moofs[i]), file.begin() + static_cast<long>(end)),
                                       i});
  }
  out.demuxed = std::move(demuxed);
  return out;
}

}  // namespace player::testing
