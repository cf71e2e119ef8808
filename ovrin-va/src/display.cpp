/*
 * Opens a VA-API display on a DRM device node and wraps it in a shared, const VaDisplay, which
 * terminates the display when destroyed. open_va_display works in order: it opens the node, gets a
 * display from it, installs the logging callbacks, initialises the display, then reads the vendor
 * string. The VaDisplay keeps the node descriptor, so it stays open as long as the display does.
 * Every libva call goes through the VaApi table passed in. va_check turns a failing status into an
 * error carrying the driver's own text for that status.
 */
#include "ovrin-va/display.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>
#include <ovrin-utf8/utf8.hpp>

namespace ovrin::va {
namespace {

const log::Target log_display{"ovrin_va::display"};
const log::Target log_libva{"libva"};

// Text out of libva and its drivers: bytes of unknown encoding, maybe a null pointer.
std::string driver_text(const char* bytes) { return bytes == nullptr ? std::string() : utf8::to_valid(bytes); }

// libva calls these from whatever thread is inside it; they only log and never throw.
void on_libva_error(void* /*context*/, const char* message) noexcept {
  // Logging can throw, for example when allocating; no exception may escape a noexcept function
  // called from libva's C code, or the process terminates.
  try {
    log_libva.warn(utf8::trim_end_white_space(driver_text(message)));
  } catch (...) {
  }
}

void on_libva_info(void* /*context*/, const char* message) noexcept {
  try {
    log_libva.debug(utf8::trim_end_white_space(driver_text(message)));
  } catch (...) {
  }
}

}  // namespace

VaDisplay::VaDisplay(const VaApi& api_table, VADisplay display_handle, std::string vendor_text,
                     std::int32_t major_version, std::int32_t minor_version, fd::UniqueFd node)
    : api(api_table),
      vendor(std::move(vendor_text)),
      handle(display_handle),
      major(major_version),
      minor(minor_version),
      fd(std::move(node)) {}

// The display is terminated here only, so nothing else may terminate this handle.
VaDisplay::~VaDisplay() { api.terminate(handle); }

Result<void> va_check(VAStatus status, std::string_view call, const VaApi& api) {
  if (status == VA_STATUS_SUCCESS) return {};
  return tl::unexpected(VaError{VaError::Va{call, status, driver_text(api.error_str(status))}});
}

Result<SharedVaDisplay> open_va_display(const std::string& path, const VaApi& api) {
  fd::UniqueFd node(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // errno is read straight after the failed open, before another call can change it.
  if (!node) {
    return tl::unexpected(VaError{VaError::Io{std::error_code(errno, std::generic_category())}});
  }
  VADisplay handle = api.get_display_drm(node.get());
  // On this return, node's destructor closes the descriptor.
  if (handle == nullptr) {
    return tl::unexpected(VaError{VaError::NoDevice{fmt::format("vaGetDisplayDRM failed on {}", path)}});
  }
  // Installed before vaInitialize so that its own messages reach the log too.
  api.set_error_callback(handle, on_libva_error, nullptr);
  api.set_info_callback(handle, on_libva_info, nullptr);

  int major = 0;
  int minor = 0;
  if (auto ok = va_check(api.initialize(handle, &major, &minor), "vaInitialize", api); !ok) {
    // No VaDisplay exists yet to terminate the handle, so it is terminated here before returning.
    api.terminate(handle);
    return tl::unexpected(
        VaError{VaError::NoDevice{fmt::format("{}: {}", path, ok.error().text())}});
  }
  std::string vendor = driver_text(api.query_vendor_string(handle));
  log_display.info("va-api display", log::kv("vendor", vendor), log::kv("major", major),
                   log::kv("minor", minor), log::kv("node", path));
  // The node descriptor moves into the display object and stays open for its lifetime.
  return std::make_shared<const VaDisplay>(api, handle, std::move(vendor), major, minor,
                                           std::move(node));
}

}  // namespace ovrin::va
