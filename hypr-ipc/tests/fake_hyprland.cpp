/*
 * Implements the test helpers: a temporary directory, an environment override and a fake
 * compositor socket. FakeHyprland binds and listens in its constructor, then starts a thread that
 * runs serve. serve polls the listening socket and a stop pipe and handles accepted connections
 * one at a time in serve_one. received() copies the records under the same mutex that serve_one
 * appends under. The destructor wakes the thread through the pipe and joins it before closing the
 * descriptors.
 */
#include "fake_hyprland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace hypr::ipc::testing {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

int bound_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) throw_errno("bind");
  return fd;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "hypr-ipc-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is saved before it is changed, so the destructor can restore it, or unset a
  // variable that did not exist.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeHyprland::FakeHyprland(fs::path socket_path, Answer answer)
    : socket_path_(std::move(socket_path)), answer_(std::move(answer)) {
  fs::create_directories(socket_path_.parent_path());
  listen_fd_ = bound_socket(socket_path_);
  if (::listen(listen_fd_, 16) != 0) throw_errno("listen");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw_errno("pipe2");
  thread_ = std::thread([this] { serve(); });
}

FakeHyprland::~FakeHyprland() {
  const char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<Received> FakeHyprland::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

void FakeHyprland::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins over a pending connection. A failed accept is skipped, and the loop
    // polls again.
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void FakeHyprland::serve_one(int fd) {
  // Like the compositor: one read is the whole command.
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return;
  Received got{std::string(buf, static_cast<std::size_t>(n)), false};

  // A client that shut down its write side shows up as end of stream right away.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // Waits up to 50 ms. A shutdown sets POLLRDHUP or makes the peek read zero bytes; more data from
  // the client leaves the flag false.
  if (::poll(&p, 1, 50) > 0) {
    char peek = 0;
    got.write_side_closed =
        (p.revents & POLLRDHUP) != 0 || ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  const std::optional<std::string> reply = answer_(got.command);
  {
    const std::lock_guard lock(mutex_);
    // The command is recorded before replying, so a test sees it even when no reply comes.
    received_.push_back(got);
  }
  // Returns after at most 10 s; the stop pipe cuts the wait short when the fake is destroyed.
  if (!reply) {
    // Never answer: wait until the client gives up or the fake is stopped.
    pollfd w[2] = {{fd, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
    (void)::poll(w, 2, 10000);
    return;
  }
  std::size_t sent = 0;
  while (sent < reply->size()) {
    const ssize_t s = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
    if (s <= 0) return;
    sent += static_cast<std::size_t>(s);
  }
}

void make_dead_socket(const fs::path& path) {
  // The socket is bound but never listened on, and closing it leaves the file, so a connect gets
  // connection refused.
  fs::create_directories(path.parent_path());
  ::close(bound_socket(path));
}

void set_mtime(const fs::path& path, long seconds, long nanoseconds) {
  // Both the access time and the modification time are set to the same value.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("utimensat");
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace hypr::ipc::testing
