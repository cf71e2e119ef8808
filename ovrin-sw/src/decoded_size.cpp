/*
 * Clears the low bit of each side, so a decoded 1921x1081 passes against an announced 1920x1080
 * and yields 1920x1080; a side under 2 always fails.
 */
#include "decoded_size.hpp"

#include <fmt/format.h>

#include "codec_errors.hpp"

namespace ovrin::sw {

Result<EvenSize> check_decoded_size(std::uint32_t width, std::uint32_t height, EvenSize announced) {
  const EvenSize even{width & ~1U, height & ~1U};
  if (width < 2 || height < 2 || even != announced) {
    return stream_size_error(fmt::format("decoded picture {}x{} does not match the announced {}x{}", width, height,
                                         announced.width, announced.height));
  }
  return even;
}

}  // namespace ovrin::sw
