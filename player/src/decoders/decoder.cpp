/*
 * Turns the decoder enums into the names used in messages, and builds decoder errors from the
 * caller's context, the decoder's own name and the full cause.
 */
#include "decoders/decoder.h"

#include <fmt/format.h>

namespace player::decoders {

std::string_view debug_name(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Aac: return "Aac";
    case AudioCodec::Ac3: return "Ac3";
    case AudioCodec::Eac3: return "Eac3";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new codec is not handled.
  return "Aac";
}

std::string_view debug_name(TransferFunction tf) {
  switch (tf) {
    case TransferFunction::Sdr: return "Sdr";
    case TransferFunction::Pq: return "Pq";
    case TransferFunction::Hlg: return "Hlg";
  }
  return "Sdr";
}

}  // namespace player::decoders

namespace player::decode {

Error decoder_error(const decoders::HwVideoDecoder& decoder, std::string_view context, const Error& error) {
  const std::string extra = decoder.error_context();
  if (extra.empty()) return Error(fmt::format("{} ({}): {}", context, decoder.name(), error.full()));
  return Error(fmt::format("{} ({}, {}): {}", context, decoder.name(), extra, error.full()));
}

}  // namespace player::decode
