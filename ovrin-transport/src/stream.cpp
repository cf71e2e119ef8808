/*
 * Wraps raw descriptors as asio read and write halves for the framed transport. Each from_fd first
 * asks for larger kernel buffers and then takes ownership of the descriptor; on every failure it
 * closes the descriptor itself, so a caller never closes it after the call. A write half becomes a
 * generic socket when the descriptor is a socket, using the domain read back from the kernel, and
 * a POSIX stream descriptor otherwise. split_tcp and stdio_halves duplicate existing descriptors
 * so each half owns its own copy.
 */
#include "ovrin-transport/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovrin::transport {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Asks for larger kernel buffers on pipes and local sockets: with the default 64 KiB
// pipe, a 4 MB video frame costs some 60 wake-ups of writer and reader each. Best effort:
// the kernel caps the sizes (pipe-max-size, wmem_max) and may refuse. TCP keeps its
// autotuning.
void enlarge_kernel_buffer(int fd) {
  constexpr int WANTED = 1 << 20;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    // The pipe is only grown, never shrunk. A failed size query returns -1, which is below WANTED,
    // so a set is still attempted.
    if (::fcntl(fd, F_GETPIPE_SZ) < WANTED) (void)::fcntl(fd, F_SETPIPE_SZ, WANTED);
  } else if (S_ISSOCK(st.st_mode)) {
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &WANTED, sizeof(WANTED));
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &WANTED, sizeof(WANTED));
    }
  }
}

// Duplicates `fd` above the standard descriptors, close-on-exec.
Result<int> duplicate(int fd) {
  // With standard descriptors closed, the lowest free number could be 0, 1 or 2; starting the
  // search at 3 keeps the copy off them.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return tl::unexpected(TransportError::io(last_error()));
  return copy;
}

}  // namespace

Result<ReadHalf> ReadHalf::from_fd(const asio::any_io_executor& executor, int fd) {
  enlarge_kernel_buffer(fd);
  asio::posix::stream_descriptor stream(executor);
  std::error_code ec;
  stream.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(TransportError::io(ec));
  }
  return ReadHalf(std::move(stream));
}

void ReadHalf::close() {
  std::error_code ignored;
  stream_.close(ignored);
}

Result<WriteHalf> WriteHalf::from_fd(const asio::any_io_executor& executor, int fd) {
  enlarge_kernel_buffer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is read before close, which could overwrite it.
    auto ec = last_error();
    ::close(fd);
    return tl::unexpected(TransportError::io(ec));
  }
  std::error_code ec;
  if (S_ISSOCK(st.st_mode)) {
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
      ec = last_error();
      ::close(fd);
      return tl::unexpected(TransportError::io(ec));
    }
    asio::generic::stream_protocol::socket socket(executor);
    // The protocol is built from the socket's real domain, so Unix and TCP sockets both assign
    // without a domain mismatch.
    socket.assign(asio::generic::stream_protocol(domain, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return tl::unexpected(TransportError::io(ec));
    }
    return WriteHalf(Stream(std::move(socket)));
  }
  asio::posix::stream_descriptor stream(executor);
  stream.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(TransportError::io(ec));
  }
  return WriteHalf(Stream(std::move(stream)));
}

asio::any_io_executor WriteHalf::get_executor() {
  return std::visit([](auto& s) -> asio::any_io_executor { return s.get_executor(); }, stream_);
}

bool WriteHalf::is_open() const {
  return std::visit([](const auto& s) { return s.is_open(); }, stream_);
}

void WriteHalf::close() {
  std::visit(
      [](auto& s) {
        std::error_code ignored;
        s.close(ignored);
      },
      stream_);
}

Result<StreamHalves> split_tcp(asio::ip::tcp::socket socket) {
  auto executor = socket.get_executor();
  auto read_fd = duplicate(socket.native_handle());
  if (!read_fd) return tl::unexpected(read_fd.error());
  auto write_fd = duplicate(socket.native_handle());
  if (!write_fd) {
    ::close(*read_fd);
    return tl::unexpected(write_fd.error());
  }
  std::error_code ignored;
  // Closed only after both copies exist; the duplicates keep the connection open, so this releases
  // just the original descriptor number.
  socket.close(ignored);
  auto write = WriteHalf::from_fd(executor, *write_fd);
  if (!write) {
    ::close(*read_fd);
    return tl::unexpected(write.error());
  }
  auto read = ReadHalf::from_fd(executor, *read_fd);
  // On failure, from_fd has already closed read_fd, and write closes write_fd when it is
  // destroyed.
  if (!read) return tl::unexpected(read.error());
  return StreamHalves{std::move(*read), std::move(*write)};
}

Result<StreamHalves> stdio_halves(const asio::any_io_executor& executor) {
  auto in_fd = duplicate(STDIN_FILENO);
  if (!in_fd) return tl::unexpected(in_fd.error());
  auto out_fd = duplicate(STDOUT_FILENO);
  if (!out_fd) {
    ::close(*in_fd);
    return tl::unexpected(out_fd.error());
  }
  auto read = ReadHalf::from_fd(executor, *in_fd);
  if (!read) {
    ::close(*out_fd);
    return tl::unexpected(read.error());
  }
  auto write = WriteHalf::from_fd(executor, *out_fd);
  // On failure, from_fd has closed out_fd, and read closes in_fd when it is destroyed.
  if (!write) return tl::unexpected(write.error());
  return StreamHalves{std::move(*read), std::move(*write)};
}

}  // namespace ovrin::transport
