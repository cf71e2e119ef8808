/*
 * Wraps the POSIX socket and file calls used for discovery and requests, returning errno failures
 * as Result errors. connect_unix and read_file retry calls that a signal interrupted. exchange
 * builds on connect_unix: it sets send and receive time-outs, writes the command in a loop and
 * collects the reply until end of stream.
 */
#include "unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hypr::ipc::detail {

Result<UniqueFd> connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // sockaddr_un was zeroed, so rejecting a path that fills sun_path keeps room for the terminating
  // zero byte.
  if (native.size() >= sizeof(addr.sun_path)) {
    return tl::unexpected(Error::from_io(std::make_error_code(std::errc::filename_too_long)));
  }
  std::memcpy(addr.sun_path, native.data(), native.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(Error::from_errno(errno));
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(Error::from_errno(errno));
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(Error::from_errno(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> exchange(const std::filesystem::path& socket_path, std::string_view command,
                             std::chrono::milliseconds timeout) {
  auto fd = connect_unix(socket_path);
  if (!fd) return tl::unexpected(fd.error());

  // The time-out is split into whole seconds and the remaining microseconds: 1500 ms becomes 1 s
  // and 500000 us.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval tv{static_cast<time_t>(secs.count()),
                   static_cast<suseconds_t>(
                       std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count())};
  // With these set, a send or recv that stalls past the time-out fails with an errno, which is
  // returned as an error instead of blocking.
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd->get(), SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
      return tl::unexpected(Error::from_errno(errno));
    }
  }

  // The compositor takes what one read returns as the whole command, so there is no
  // terminator and the write side stays open: a shutdown would end the request early.
  std::size_t sent = 0;
  while (sent < command.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. send
    // may write fewer bytes than asked, hence the loop.
    const ssize_t n = ::send(fd->get(), command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno));
    }
    // End of stream marks the end of the reply; there is no length prefix.
    if (n == 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace hypr::ipc::detail
