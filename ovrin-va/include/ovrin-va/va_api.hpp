/*
 * Gathers the libva calls into one struct of plain function pointers, so code holding a VaDisplay
 * reaches the driver through its `api` member rather than through libva symbols directly. The
 * slots cover opening and initialising a display, capability queries, creating and destroying
 * configs, contexts, surfaces and buffers, mapping and syncing, DRM export, image copies and the
 * begin/render/end picture sequence. A table is a value the caller supplies, so swapping it swaps
 * every driver call made on that display.
 */
#pragma once
// Every libva entry point the library uses, as one table of function pointers. The
// production table calls libva and libva-drm; tests hand in the recording fake of
// ovrin-va-fake instead. Everything made on a display keeps using the table the display
// was opened with.

#include <cstdint>

#include <va/va.h>

namespace ovrin::va {

struct VaApi {
  VADisplay (*get_display_drm)(int fd);
  VAMessageCallback (*set_error_callback)(VADisplay, VAMessageCallback, void* context);
  VAMessageCallback (*set_info_callback)(VADisplay, VAMessageCallback, void* context);
  VAStatus (*initialize)(VADisplay, int* major, int* minor);
  VAStatus (*terminate)(VADisplay);
  const char* (*query_vendor_string)(VADisplay);
  const char* (*error_str)(VAStatus);

  // Only an upper bound: query_profiles sizes its list with it before query_config_profiles, and
  // clamps a negative return to 0.
  int (*max_num_profiles)(VADisplay);
  VAStatus (*query_config_profiles)(VADisplay, VAProfile* list, int* count);
  int (*max_num_entrypoints)(VADisplay);
  VAStatus (*query_config_entrypoints)(VADisplay, VAProfile, VAEntrypoint* list, int* count);
  // Fills `value` in place for each entry of `list`; query_config_attributes reads
  // VA_ATTRIB_NOT_SUPPORTED there as an absent attribute.
  VAStatus (*get_config_attributes)(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib* list,
                                    int count);

  VAStatus (*create_config)(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib* list, int count,
                            VAConfigID* id);
  VAStatus (*destroy_config)(VADisplay, VAConfigID);
  VAStatus (*create_context)(VADisplay, VAConfigID, int width, int height, int flag,
                             VASurfaceID* targets, int count, VAContextID* id);
  VAStatus (*destroy_context)(VADisplay, VAContextID);
  VAStatus (*create_surfaces)(VADisplay, unsigned int format, unsigned int width,
                              unsigned int height, VASurfaceID* surfaces, unsigned int count,
                              VASurfaceAttrib* attributes, unsigned int attribute_count);
  // Takes an array; DestroySurface passes a single local id with count 1.
  VAStatus (*destroy_surfaces)(VADisplay, VASurfaceID* surfaces, int count);
  VAStatus (*create_buffer)(VADisplay, VAContextID, VABufferType, unsigned int size,
                            unsigned int elements, void* data, VABufferID* id);
  VAStatus (*destroy_buffer)(VADisplay, VABufferID);
  VAStatus (*map_buffer)(VADisplay, VABufferID, void** data);
  VAStatus (*unmap_buffer)(VADisplay, VABufferID);
  // The timeout is in nanoseconds.
  VAStatus (*sync_buffer)(VADisplay, VABufferID, std::uint64_t timeout_ns);
  VAStatus (*sync_surface)(VADisplay, VASurfaceID);
  // `descriptor` is untyped; the structure it must point to follows from `mem_type` and `flags`.
  VAStatus (*export_surface_handle)(VADisplay, VASurfaceID, std::uint32_t mem_type,
                                    std::uint32_t flags, void* descriptor);
  // derive_image maps the surface's own memory, while create_image plus get_image copies into a
  // separate image; read_back_va_surface picks between the two.
  VAStatus (*derive_image)(VADisplay, VASurfaceID, VAImage* image);
  VAStatus (*create_image)(VADisplay, VAImageFormat* format, int width, int height, VAImage* image);
  VAStatus (*get_image)(VADisplay, VASurfaceID, int x, int y, unsigned int width,
                        unsigned int height, VAImageID image);
  VAStatus (*destroy_image)(VADisplay, VAImageID);
  // Used in this order for each picture by render_va_picture.
  VAStatus (*begin_picture)(VADisplay, VAContextID, VASurfaceID target);
  VAStatus (*render_picture)(VADisplay, VAContextID, VABufferID* buffers, int count);
  VAStatus (*end_picture)(VADisplay, VAContextID);
};

// The table that calls the real libva.
[[nodiscard]] const VaApi& libva_api();

}  // namespace ovrin::va
