#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <ovrin-va/h264/annexb.hpp>
#include <ovrin-va/h264/writer.hpp>

// Removal never grows its input, and undoes the writer's escaping exactly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (ovrin::va::unescape_rbsp(input).size() > size) std::abort();
  const auto escaped = ovrin::va::escape_rbsp(input);
  if (ovrin::va::unescape_rbsp(escaped) != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
  return 0;
}
