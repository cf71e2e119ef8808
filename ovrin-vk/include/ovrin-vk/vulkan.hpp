#pragma once
// The one way ovrin-vk includes Vulkan: no prototypes (every entry point is fetched from
// the loader opened at run time) and the final video encode declarations.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include "ovrin-vk/video_encode_decls.hpp"
