// Throughput of the framed transport next to plain write/read of the same bytes.
//
//   build/bench/transport_bench [seconds-per-cell]
//
// For VideoFrame frames with 40 KB and 4 MB payloads, through a socketpair and a pipe,
// it moves the same bytes once with write(2)/read(2) and once with send_frame /
// recv_frame + read_payload (sender and receiver on their own threads in both cases),
// and prints frames/s, MB/s and the ratio framed/plain of the elapsed times (median of
// five interleaved rounds), and the same ratio of the CPU time both threads used, which
// a busy machine disturbs much less. Then it prints how many FrameAck messages per
// second go through each kind of stream. Both sides use the kernel buffer sizes the
// transport asks for.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ovrin-transport/messages.hpp>

namespace {

using namespace ovrin;
using Clock = std::chrono::steady_clock;

// Elapsed and CPU seconds of one run.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class Kind { SocketPair, Pipe };

const char* kind_name(Kind kind) { return kind == Kind::SocketPair ? "socketpair" : "pipe"; }

// [0] reads what [1] writes.
std::pair<int, int> make_pair(Kind kind) {
  int fds[2];
  int rc = kind == Kind::SocketPair ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                                    : ::pipe2(fds, O_CLOEXEC);
  if (rc != 0) {
    std::perror("pair");
    std::exit(1);
  }
  // The same kernel buffer sizes the transport asks for on its streams, so that the
  // ratio shows the transport's own cost.
  constexpr int WANTED = 1 << 20;
  if (kind == Kind::Pipe) {
    ::fcntl(fds[1], F_SETPIPE_SZ, WANTED);
  } else {
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &WANTED, sizeof(WANTED));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &WANTED, sizeof(WANTED));
    }
  }
  return {fds[0], fds[1]};
}

void write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto w = ::write(fd, data, n);
    if (w <= 0) std::exit(1);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::vector<std::uint8_t> video_frame_body(std::uint32_t payload_len) {
  std::vector<std::uint8_t> body;
  proto::encode_server_msg(proto::ServerMsg::VideoFrame{.frame_id = 1,
                                                        .pts_us = 1,
                                                        .keyframe = false,
                                                        .damage = {{0, 0, 1920, 1080}},
                                                        .data_len = payload_len,
                                                        .aux_len = 0},
                           body);
  return body;
}

// Cost of moving `frames` frames of header + body + payload with plain write/read.
Cost plain_run(Kind kind, std::size_t frame_len, std::size_t frames) {
  auto [r, w] = make_pair(kind);
  std::vector<std::uint8_t> out(frame_len, 0x5A);
  std::vector<std::uint8_t> in(frame_len);
  const auto start = Clock::now();
  const double cpu_start = cpu_now();
  std::thread writer([&, w = w] {
    for (std::size_t i = 0; i < frames; ++i) write_all(w, out.data(), out.size());
  });
  std::size_t left = frame_len * frames;
  while (left > 0) {
    const auto n = ::read(r, in.data(), std::min(left, in.size()));
    if (n <= 0) std::exit(1);
    left -= static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  const double cpu = cpu_now() - cpu_start;
  ::close(r);
  ::close(w);
  return {seconds, cpu};
}

// Cost of moving `frames` VideoFrame frames through the transport.
Cost framed_run(Kind kind, std::uint32_t payload_len, std::size_t frames) {
  auto [r, w] = make_pair(kind);
  std::vector<std::uint8_t> payload(payload_len, 0x5A);
  const auto msg = proto::ServerMsg{proto::ServerMsg::VideoFrame{.frame_id = 1,
                                                                 .pts_us = 1,
                                                                 .keyframe = false,
                                                                 .damage = {{0, 0, 1920, 1080}},
                                                                 .data_len = payload_len,
                                                                 .aux_len = 0}};
  asio::io_context send_io(1);
  asio::io_context recv_io(1);
  auto write = transport::WriteHalf::from_fd(send_io.get_executor(), w);
  auto read = transport::ReadHalf::from_fd(recv_io.get_executor(), r);
  if (!write || !read) std::exit(1);
  bool failed = false;

  const auto start = Clock::now();
  const double cpu_start = cpu_now();
  asio::co_spawn(
      send_io,
      [&]() -> asio::awaitable<void> {
        const std::array<std::span<const std::uint8_t>, 1> chunks{std::span(payload)};
        for (std::size_t i = 0; i < frames; ++i) {
          if (!co_await transport::send_frame(*write, msg, chunks)) failed = true;
        }
      },
      asio::detached);
  std::thread sender([&] { send_io.run(); });
  asio::co_spawn(
      recv_io,
      [&]() -> asio::awaitable<void> {
        transport::FrameReader reader(std::move(*read));
        for (std::size_t i = 0; i < frames; ++i) {
          auto m = co_await transport::recv_frame<proto::ServerMsg>(reader);
          auto* frame = m ? std::get_if<proto::ServerMsg::VideoFrame>(&*m) : nullptr;
          if (!frame) {
            failed = true;
            co_return;
          }
          if (!co_await transport::read_payload(reader, frame->data_len)) failed = true;
        }
      },
      asio::detached);
  recv_io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  const double cpu = cpu_now() - cpu_start;
  if (failed) {
    std::fprintf(stderr, "framed run failed\n");
    std::exit(1);
  }
  return {seconds, cpu};
}

// FrameAck messages per second, sender and receiver on their own threads.
double frame_ack_rate(Kind kind, std::size_t messages) {
  auto [r, w] = make_pair(kind);
  asio::io_context send_io(1);
  asio::io_context recv_io(1);
  auto write = transport::WriteHalf::from_fd(send_io.get_executor(), w);
  auto read = transport::ReadHalf::from_fd(recv_io.get_executor(), r);
  if (!write || !read) std::exit(1);
  const auto start = Clock::now();
  asio::co_spawn(
      send_io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < messages; ++i) {
          co_await transport::send_message(*write, proto::ClientMsg{proto::ClientMsg::FrameAck{i, 1700000000000}});
        }
      },
      asio::detached);
  std::thread sender([&] { send_io.run(); });
  std::size_t received = 0;
  asio::co_spawn(
      recv_io,
      [&]() -> asio::awaitable<void> {
        transport::FrameReader reader(std::move(*read));
        while (received < messages) {
          if (!co_await transport::recv_frame<proto::ClientMsg>(reader)) co_return;
          ++received;
        }
      },
      asio::detached);
  recv_io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  if (received != messages) std::exit(1);
  return static_cast<double>(messages) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double cell_seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  constexpr int ROUNDS = 5;  // median of, alternating plain and framed

  std::printf("%-10s %9s %12s %10s %12s %11s %7s %9s\n", "stream", "payload", "plain fr/s", "plain MB/s",
              "framed fr/s", "framed MB/s", "ratio", "cpu ratio");
  for (const std::uint32_t payload_len : {40u * 1000u, 4u * 1000u * 1000u}) {
    const auto body = video_frame_body(payload_len);
    const std::size_t frame_len = transport::FRAME_HEADER_LEN + body.size() + payload_len;
    for (const Kind kind : {Kind::SocketPair, Kind::Pipe}) {
      // Size the run from one quick plain pass so each cell takes about `cell_seconds`.
      const double probe = plain_run(kind, frame_len, 8).wall;
      const auto frames = std::max<std::size_t>(16, static_cast<std::size_t>(cell_seconds / ROUNDS / 2 / (probe / 8)));
      std::vector<double> plain_wall, plain_cpu, framed_wall, framed_cpu;
      for (int round = 0; round < ROUNDS; ++round) {
        const Cost p = plain_run(kind, frame_len, frames);
        const Cost f = framed_run(kind, payload_len, frames);
        plain_wall.push_back(p.wall);
        plain_cpu.push_back(p.cpu);
        framed_wall.push_back(f.wall);
        framed_cpu.push_back(f.cpu);
      }
      const double plain = median(plain_wall);
      const double framed = median(framed_wall);
      const double mb = static_cast<double>(frame_len * frames) / 1e6;
      const std::string size = payload_len >= 1000000 ? std::to_string(payload_len / 1000000) + " MB"
                                                      : std::to_string(payload_len / 1000) + " KB";
      std::printf("%-10s %9s %12.0f %10.0f %12.0f %11.0f %7.3f %9.3f\n", kind_name(kind), size.c_str(),
                  static_cast<double>(frames) / plain, mb / plain, static_cast<double>(frames) / framed,
                  mb / framed, plain / framed, median(plain_cpu) / median(framed_cpu));
    }
  }
  std::printf("\n%-10s %14s\n", "stream", "FrameAck msg/s");
  for (const Kind kind : {Kind::SocketPair, Kind::Pipe}) {
    double best = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      best = std::max(best, frame_ack_rate(kind, static_cast<std::size_t>(200000 * cell_seconds)));
    }
    std::printf("%-10s %14.0f\n", kind_name(kind), best);
  }
  return 0;
}
