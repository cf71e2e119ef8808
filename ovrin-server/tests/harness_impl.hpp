#pragma once
// What a test client holds: its event loop and the two halves of its connection.

#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <ovrin-transport/child.hpp>
#include <ovrin-transport/framed.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {

struct Client::Impl {
  explicit Impl(transport::ReadHalf read, transport::WriteHalf write_half)
      : reader(std::move(read)), write(std::move(write_half)) {}
  std::shared_ptr<asio::io_context> io;
  transport::FrameReader reader;
  transport::WriteHalf write;
  std::optional<transport::ChildProcess> ssh;
  std::string error;
};

}  // namespace ovrin::server::testing
