#include <cstdint>
#include <span>

#include "ovrin-vk/compute.hpp"

namespace ovrin::vk {
namespace {

// glslc's C output: one braced list of SPIR-V words per shader.
constexpr std::uint32_t split_words[] =
#include "split.spv.inc"
    ;
constexpr std::uint32_t recombine_words[] =
#include "recombine.spv.inc"
    ;

}  // namespace

const std::span<const std::uint8_t> SPLIT_SPV{reinterpret_cast<const std::uint8_t*>(split_words),
                                              sizeof split_words};
const std::span<const std::uint8_t> RECOMBINE_SPV{
    reinterpret_cast<const std::uint8_t*>(recombine_words), sizeof recombine_words};

}  // namespace ovrin::vk
