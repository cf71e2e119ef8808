/*
 * Writes RGB pictures as PNG files through libpng and converts BGRA pixels to RGB. write_png
 * checks the buffer size, opens the file as a descriptor wrapped in a buffered FILE stream, then
 * hands a PngJob to encode. A libpng error jumps back into encode through on_png_error, which
 * first copies the message into the job. The stream is flushed and closed whether or not encoding
 * succeeded, and an encoder message is reported before any flush or close error.
 */
#include "png.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ovrin::probe {
namespace {

// libpng reports failures by longjmp; this frame holds nothing that needs destroying, and
// the message is copied out through `error`.
struct PngJob {
  std::FILE* file;
  std::uint32_t width;
  std::uint32_t height;
  // Rows of width * 3 bytes with no gaps; write_png has checked that at least height rows are
  // present.
  const std::uint8_t* rgb;
  char error[256];
};

// Installed as libpng's error callback, so it never returns. It copies the message, cut to 255
// bytes plus the terminator, and jumps to the setjmp in encode.
void on_png_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s", message);
  std::longjmp(png_jmpbuf(png), 1);
}

// Warnings are dropped so that libpng prints nothing on its own.
void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// True on success; otherwise job->error says why.
bool encode(PngJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(job->error, sizeof job->error, "cannot create the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // The jump target is set only once both structures exist, so one png_destroy_write_struct frees
  // everything on every error path. A later libpng error returns here with a nonzero value.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, job->file);
  // 8 bits per channel, RGB, no interlace: each row handed to png_write_row is exactly width * 3
  // bytes.
  png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < job->height; ++row) {
    // The cast widens the multiplication before it happens. For example, row 40000 with width
    // 40000 gives 4.8e9 bytes, which would wrap in 32 bits.
    png_write_row(png, job->rgb + static_cast<std::size_t>(row) * job->width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

tl::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                          std::uint32_t height, std::span<const std::uint8_t> rgb) {
  // Computed in size_t: 640x360 needs 691200 bytes. Bytes beyond `need` are ignored.
  const std::size_t need = static_cast<std::size_t>(width) * height * 3;
  if (rgb.size() < need) {
    return tl::unexpected(fmt::format("{}: {} bytes for a {}x{} RGB picture", path.string(), rgb.size(), width, height));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(err)));
  }
  std::vector<char> buffer(8192);
  // The buffer is declared before the stream is used and outlives the fclose below, as setvbuf
  // requires.
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());

  PngJob job{file, width, height, rgb.data(), {}};
  const bool encoded = encode(&job);
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  // errno is read straight after the flush, before fclose can overwrite it.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!encoded) return tl::unexpected(fmt::format("cannot write {}: {}", path.string(), job.error));
  if (!flushed || !closed) {
    return tl::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(write_errno)));
  }
  return {};
}

std::vector<std::uint8_t> bgra_to_rgb(std::span<const std::uint8_t> bgra) {
  std::vector<std::uint8_t> out;
  out.reserve(bgra.size() / 4 * 3);
  // A tail shorter than 4 bytes is ignored. For example, 10 input bytes give 2 pixels, which is 6
  // output bytes.
  for (std::size_t i = 0; i + 4 <= bgra.size(); i += 4) {
    out.push_back(bgra[i + 2]);
    out.push_back(bgra[i + 1]);
    out.push_back(bgra[i]);
  }
  return out;
}

}  // namespace ovrin::probe
