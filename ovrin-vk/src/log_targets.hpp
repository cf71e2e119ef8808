/*
 * Declares the log targets that the device, pipeline and encoder code log under.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::vk {

inline const ovrin::log::Target log_device{"ovrin_vk::device"};
inline const ovrin::log::Target log_pipeline{"ovrin_vk::pipeline"};
inline const ovrin::log::Target log_vkenc{"ovrin_vk::vkenc"};

}  // namespace ovrin::vk
