// libFuzzer target for the answer models of the service API: the first byte
// chooses the model, the rest is the answer text.
// Properties: no reader crashes, leaks or runs away on any text; a device
// list that reads can be classified, its names decoded and sorted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/models/api_models.h"
#include "api/models/api_models_device.h"

namespace {
using namespace api::models;

template <class T>
void read(std::string_view body) {
  (void)parse_answer<T>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: read<MediaItem>(body); break;
    case 1: read<ResponseItems<MediaItem>>(body); break;
    case 2: read<ResponseItems<CastMember>>(body); break;
    case 3: read<ResponseItems<PersonCredit>>(body); break;
    case 4: read<Person>(body); break;
    case 5: read<Collection>(body); break;
    case 6: read<LinkResponse>(body); break;
    case 7: read<ShowProgress>(body); break;
    case 8: read<MediaProgress>(body); break;
    case 9: read<std::vector<MediaWatched>>(body); break;
    case 10: read<std::vector<MarkerItem>>(body); break;
    default: {
      auto devices = parse_devices(body);
      if (!devices.ok()) break;
      for (const auto& d : *devices) {
        (void)d.classify();
        (void)decode_device_name(d.device_name);
      }
      sort_devices(*devices);
      break;
    }
  }
  return 0;
}
