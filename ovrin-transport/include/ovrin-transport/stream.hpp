#pragma once
// The two halves of a connection's byte stream. Every kind of connection is a pair of
// file descriptors: a TCP socket (duplicated, so each half is its own object and the
// reader and writer tasks never share one), the pipes of a child process, or the
// process's own standard input and output (pipes or sockets).
//
// Writes to a socket never raise SIGPIPE. Writes to a pipe whose reader is gone do,
// unless the program ignores SIGPIPE (the server does); the write then fails with EPIPE.

#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "ovrin-transport/error.hpp"

namespace ovrin::transport {

// How many reads in a row may be made at once, without a trip through the event loop. A
// frame of a few dozen kilobytes costs one system call that way instead of three (the
// attempt, a poll and the completion); every so often one goes through the loop all
// the same, so that a connection whose data is always ready lets the other tasks of its
// thread run.
class DirectBudget {
 public:
  static constexpr int RUN = 16;

  [[nodiscard]] bool take() {
    if (used_ == RUN) {
      used_ = 0;
      return false;
    }
    ++used_;
    return true;
  }

 private:
  int used_ = 0;
};

class ReadHalf {
 public:
  explicit ReadHalf(asio::posix::stream_descriptor stream) : stream_(std::move(stream)) {}

  // Takes ownership of `fd` (closed on failure too). A regular file works too: its
  // reads never wait.
  [[nodiscard]] static Result<ReadHalf> from_fd(const asio::any_io_executor& executor, int fd);

  [[nodiscard]] asio::posix::stream_descriptor& stream() { return stream_; }
  [[nodiscard]] asio::any_io_executor get_executor() { return stream_.get_executor(); }
  [[nodiscard]] bool is_open() const { return stream_.is_open(); }
  [[nodiscard]] DirectBudget& direct_budget() { return budget_; }
  void close();

 private:
  asio::posix::stream_descriptor stream_;
  DirectBudget budget_;
};

class WriteHalf {
 public:
  // A socket is written with send(MSG_NOSIGNAL), anything else with writev.
  using Stream = std::variant<asio::posix::stream_descriptor, asio::generic::stream_protocol::socket>;

  explicit WriteHalf(Stream stream) : stream_(std::move(stream)) {}

  // Takes ownership of `fd` (closed on failure too).
  [[nodiscard]] static Result<WriteHalf> from_fd(const asio::any_io_executor& executor, int fd);

  [[nodiscard]] Stream& stream() { return stream_; }
  [[nodiscard]] asio::any_io_executor get_executor();
  [[nodiscard]] bool is_open() const;
  void close();

 private:
  Stream stream_;
};

struct StreamHalves {
  ReadHalf read;
  WriteHalf write;
};

// Splits a connected TCP socket into two halves. The socket is consumed.
[[nodiscard]] Result<StreamHalves> split_tcp(asio::ip::tcp::socket socket);

// The process's own standard input (read half) and standard output (write half), as
// duplicates: descriptors 0 and 1 stay open.
[[nodiscard]] Result<StreamHalves> stdio_halves(const asio::any_io_executor& executor);

}  // namespace ovrin::transport
