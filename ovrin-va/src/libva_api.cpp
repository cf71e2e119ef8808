/*
 * Binds libva's own entry points into the VaApi function table, so callers reach the library
 * through that table rather than by direct calls.
 */
#include <va/va_drm.h>

#include "ovrin-va/va_api.hpp"

namespace ovrin::va {

const VaApi& libva_api() {
  // A function-local static, built once on the first call with initialization the language makes
  // thread-safe, and every caller gets the same table. The designated initializers must follow
  // VaApi's member order.
  static const VaApi table{
      .get_display_drm = vaGetDisplayDRM,
      .set_error_callback = vaSetErrorCallback,
      .set_info_callback = vaSetInfoCallback,
      .initialize = vaInitialize,
      .terminate = vaTerminate,
      .query_vendor_string = vaQueryVendorString,
      .error_str = vaErrorStr,
      .max_num_profiles = vaMaxNumProfiles,
      .query_config_profiles = vaQueryConfigProfiles,
      .max_num_entrypoints = vaMaxNumEntrypoints,
      .query_config_entrypoints = vaQueryConfigEntrypoints,
      .get_config_attributes = vaGetConfigAttributes,
      .create_config = vaCreateConfig,
      .destroy_config = vaDestroyConfig,
      .create_context = vaCreateContext,
      .destroy_context = vaDestroyContext,
      .create_surfaces = vaCreateSurfaces,
      .destroy_surfaces = vaDestroySurfaces,
      .create_buffer = vaCreateBuffer,
      .destroy_buffer = vaDestroyBuffer,
      .map_buffer = vaMapBuffer,
      .unmap_buffer = vaUnmapBuffer,
      .sync_buffer = vaSyncBuffer,
      .sync_surface = vaSyncSurface,
      .export_surface_handle = vaExportSurfaceHandle,
      .derive_image = vaDeriveImage,
      .create_image = vaCreateImage,
      .get_image = vaGetImage,
      .destroy_image = vaDestroyImage,
      .begin_picture = vaBeginPicture,
      .render_picture = vaRenderPicture,
      .end_picture = vaEndPicture,
  };
  // The returned reference stays valid for the rest of the program.
  return table;
}

}  // namespace ovrin::va
