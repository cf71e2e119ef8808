/*
 * Prepares data that Wayland clients receive as file descriptors. load_keymap returns keymap text
 * or an error string. The text is either read verbatim from the configured file or compiled by
 * xkbcommon from the evdev rules, the pc105 model and the configured layout, variant and options.
 * memfd_with copies bytes into a sealed, close-on-exec memory file and returns its descriptor, or
 * -1; the dmabuf format table is one of its users.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include "sim.hpp"

namespace hypr::sim {

tl::expected<std::string, std::string> load_keymap(const SimOptions& options) {
  // A keymap file takes precedence, and the layout, variant and options are then ignored. Its
  // bytes are returned without being parsed.
  if (options.keymap_file) {
    std::ifstream in(*options.keymap_file, std::ios::binary);
    if (!in) return tl::unexpected(fmt::format("cannot read keymap file {}", options.keymap_file->string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The unique_ptrs with xkb unref deleters release the context and keymap on every return path.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                     &xkb_context_unref);
  if (!context) return tl::unexpected(std::string("cannot create an xkb context"));
  const xkb_rule_names names{
      .rules = "evdev",
      .model = "pc105",
      .layout = options.keymap_layout.c_str(),
      .variant = options.keymap_variant.c_str(),
      .options = options.keymap_options.c_str(),
  };
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
  if (!keymap) {
    return tl::unexpected(fmt::format("cannot compile the keymap layout={} variant={} options={}",
                                      options.keymap_layout, options.keymap_variant, options.keymap_options));
  }
  // xkbcommon returns a malloc'd string, hence free as the deleter; the text is copied into a
  // std::string before it is freed.
  std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                              &free);
  if (!text) return tl::unexpected(std::string("cannot write the keymap as text"));
  return std::string(text.get());
}

int memfd_with(std::string_view name, const void* bytes, std::size_t size) {
  // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS call at the end.
  const int fd = memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto* p = static_cast<const char*>(bytes);
  std::size_t left = size;
  // write may store fewer bytes than asked, so it loops until all are written. A return of 0 or an
  // error closes the fd and yields -1. A size of 0 yields an empty sealed file.
  while (left > 0) {
    const auto n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Clients map it read-only and share it; nobody may change it under them.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace hypr::sim
