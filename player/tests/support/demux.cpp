#include "support/demux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

namespace player::testing {

Result<Demuxed> demux_file(const std::string& path) {
  AVFormatContext* fmt_ctx = nullptr;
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
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt_ctx);
  return out;
}

}  // namespace player::testing
