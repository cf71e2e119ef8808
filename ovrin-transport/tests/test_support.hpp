#pragma once
// Running coroutines to completion and making connected stream pairs in tests.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <ostream>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ovrin-fd/unique_fd.hpp"
#include "ovrin-transport/stream.hpp"

// ASSERT_* returns with `return`, which a coroutine may not use.
#define CO_ASSERT_TRUE(cond)                     \
  if (!static_cast<bool>(cond)) {                \
    ADD_FAILURE() << "expected true: " #cond;    \
    co_return;                                   \
  }

namespace ovrin::transport::testing {

// Starts `task` now and stores its result in `out` when it ends.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
}

// Runs `task` on `io` until it and everything it started have finished.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// An owned raw descriptor, for the test's own end of a pipe or socket.
using RawFd = ovrin::fd::UniqueFd;

enum class LinkKind { Pipe, SocketPair };

// Test names and messages show the kind by name (ctest would otherwise name the tests by
// the enum's bytes).
inline void PrintTo(LinkKind kind, std::ostream* out) { *out << (kind == LinkKind::Pipe ? "Pipe" : "SocketPair"); }

// A connected pair of descriptors: [0] reads what [1] writes.
inline std::pair<RawFd, RawFd> raw_pair(LinkKind kind) {
  int fds[2] = {-1, -1};
  if (kind == LinkKind::Pipe) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  } else {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  return {RawFd(fds[0]), RawFd(fds[1])};
}

// A write half connected to a read half.
struct Link {
  WriteHalf write;
  ReadHalf read;
};

inline Link make_link(asio::io_context& io, LinkKind kind) {
  auto [r, w] = raw_pair(kind);
  auto write = WriteHalf::from_fd(io.get_executor(), ::dup(w.get()));
  auto read = ReadHalf::from_fd(io.get_executor(), ::dup(r.get()));
  EXPECT_TRUE(read && write);
  return Link{std::move(*write), std::move(*read)};
}

// A read half fed by a raw descriptor the test writes to.
struct Feed {
  ReadHalf read;
  RawFd raw_write;
};

inline Feed make_feed(asio::io_context& io, LinkKind kind) {
  auto [r, w] = raw_pair(kind);
  auto read = ReadHalf::from_fd(io.get_executor(), ::dup(r.get()));
  EXPECT_TRUE(read.has_value());
  return Feed{std::move(*read), std::move(w)};
}

// A write half drained through a raw descriptor the test reads from.
struct Drain {
  WriteHalf write;
  RawFd raw_read;
};

inline Drain make_drain(asio::io_context& io, LinkKind kind) {
  auto [r, w] = raw_pair(kind);
  auto write = WriteHalf::from_fd(io.get_executor(), ::dup(w.get()));
  EXPECT_TRUE(write.has_value());
  return Drain{std::move(*write), std::move(r)};
}

inline const char* link_name(LinkKind kind) { return kind == LinkKind::Pipe ? "Pipe" : "SocketPair"; }

}  // namespace ovrin::transport::testing
