// The streaming benchmark's client: connects to `ovrin-server --listen`, decodes every
// frame on the CPU, acknowledges it, and prints what the link delivered. Frames are
// matched to the moments the stand-in compositor captured them through the counter it
// paints into its picture and the request record it keeps (both on CLOCK_MONOTONIC).
//
//   server_stream_client --port 9000 --seconds 20 --chroma single
//                        --record sim-record.jsonl --server-pid 1234 --png last.png
//
// With OVRIN_TRACE_FILE set (and the same file given to the server) it stamps each
// frame's receipt and decode and prints the latency by stage from the whole trace; with
// --row NAME it also prints the run as one "table-row:" line under a "table-header:" line.
//
// With --link-mbit the client reaches the server through the throttling relay (rate and
// round-trip time of a real link, half the delay each way) and also prints the link's
// utilisation; --drop AFTER_S:MBIT lowers the rate during the run and prints how
// long the stream took to settle under the latency goal again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <hypr-sim/picture.hpp>
#include <nlohmann/json.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-sw/cpu_decoder.hpp>
#include <ovrin-trace/report.hpp>
#include <ovrin-trace/stamp.hpp>
#include <throttle-relay/relay.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using ovrin::proto::ClientMsg;
using ovrin::proto::ServerMsg;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Wall-clock milliseconds, sent with each FrameAck.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Sends until every byte is written, following partial sends. MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE. Any return of 0 or below (EINTR included) gives false.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Receives until `size` bytes have arrived. A return of 0 (peer closed) or an error gives false,
// and the buffer is then only partly filled.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Little-endian: the bytes 0x10 0x00 0x00 0x00 give 16.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Frames a client message with an 8-byte header: the body length little-endian in bytes 0-3, then
// zeros in bytes 4-7, which recv_frame reads as the payload length. A 12-byte body goes out as 0C
// 00 00 00 00 00 00 00 followed by the body.
bool send_msg(int fd, const ClientMsg& msg) {
  std::vector<std::uint8_t> body;
  ovrin::proto::encode_client_msg(msg, body);
  std::vector<std::uint8_t> frame(8);
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  frame.insert(frame.end(), body.begin(), body.end());
  return write_all(fd, frame.data(), frame.size());
}

struct Frame {
  // The payload holds the bytes that follow the body on the wire, for a video frame the main
  // stream and then the aux stream.
  std::optional<ServerMsg> message;  // none: a kind this client does not know
  std::vector<std::uint8_t> payload;
};

// One frame, or nothing when the connection ended or `timeout_ms` passed.
std::optional<Frame> recv_frame(int fd, int timeout_ms) {
  // The timeout bounds only the wait for the first byte. Once data is readable, the reads below
  // block until the whole frame is in.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  std::uint8_t header[8];
  if (!read_all(fd, header, 8)) return std::nullopt;
  // The header gives the body length, then the payload length. The body is read first, then the
  // payload.
  std::vector<std::uint8_t> body(le32(header));
  Frame frame;
  frame.payload.resize(le32(header + 4));
  if (!read_all(fd, body.data(), body.size()) || !read_all(fd, frame.payload.data(), frame.payload.size())) {
    return std::nullopt;
  }
  // A body that does not decode leaves `message` empty, but the frame is still returned, so the
  // caller skips it and the stream goes on.
  auto decoded = ovrin::proto::decode_server_msg(body);
  if (decoded) frame.message = std::move(*decoded);
  return frame;
}

// Writes a BGRA picture as 8-bit RGB, dropping alpha. On any libpng error, control comes back
// through setjmp, which frees the write structs, closes the file and returns false.
bool write_png(const std::string& path, const ovrin::proto::BgraFrame& picture) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * 3);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Source rows are taken as exactly width*4 bytes, with no padding between rows.
    const std::uint8_t* src = picture.data.data() + static_cast<std::size_t>(y) * picture.width * 4;
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      // B and R swap places: BGRA byte 2 becomes the PNG's red.
      row[x * 3] = src[x * 4 + 2];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return true;
}

// When the stand-in captured each picture of its screen session, by the number it painted.
std::map<std::uint32_t, std::int64_t> capture_times(const std::string& record_path) {
  std::map<std::string, std::string> session_kind;  // session object -> "screen" / "cursor"
  std::map<std::string, std::string> frame_session;  // frame object -> session object
  std::map<std::string, std::uint32_t> session_count;
  std::map<std::uint32_t, std::int64_t> times;
  std::ifstream in(record_path);
  std::string line;
  std::string latest_screen;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a bad line becomes a discarded value, and the is_object check
    // skips it.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("interface")) continue;
    const std::string iface = entry.value("interface", "");
    const std::string request = entry.value("request", "");
    const std::string object = entry.value("object", "");
    const auto& args = entry["args"];
    if (iface == "ext_image_copy_capture_manager_v1" && request == "create_session" && !args.empty()) {
      // The key is built as interface@id, the same form as the "object" field of later requests on
      // that session.
      const auto session = fmt::format("ext_image_copy_capture_session_v1@{}", args[0].get<std::int64_t>());
      session_kind[session] = "screen";
      session_count[session] = 0;
      // A new screen session restarts the numbering at 0 and becomes the only one whose captures
      // count.
      latest_screen = session;
    } else if (iface == "ext_image_copy_capture_cursor_session_v1" && request == "get_capture_session" &&
               !args.empty()) {
      session_kind[fmt::format("ext_image_copy_capture_session_v1@{}", args[0].get<std::int64_t>())] = "cursor";
    } else if (iface == "ext_image_copy_capture_session_v1" && request == "create_frame" && !args.empty()) {
      frame_session[fmt::format("ext_image_copy_capture_frame_v1@{}", args[0].get<std::int64_t>())] = object;
    } else if (iface == "ext_image_copy_capture_frame_v1" && request == "capture") {
      // operator[] inserts an empty session for an unknown frame. The empty name then matches
      // neither the "screen" check nor latest_screen.
      const auto& session = frame_session[object];
      if (session_kind[session] == "screen" && session == latest_screen) {
        // Pre-increment: the session's first capture is stored under 1, the second under 2.
        times[++session_count[session]] = entry.value("t_ns", std::int64_t{0});
      }
    }
  }
  return times;
}

// Sums utime and stime, in clock ticks, from /proc/PID/stat. Splitting starts after the last ')'
// because the command name may contain spaces. It returns 0 if the file cannot be read or has too
// few fields.
std::uint64_t process_cpu_ticks(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line; fields[0] is field 3.
  if (fields.size() < 13) return 0;
  // fields[11] is field 14 (utime) and fields[12] is field 15 (stime).
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

// The stand-in's frame counter (32 cells of 8x8 pixels along the top, bit 31 first, white
// is 1), read with the tolerance a lossy stream needs: the mean of each cell's middle 4x4
// pixels must be clearly dark or clearly light.
std::optional<std::uint32_t> read_counter(const ovrin::proto::BgraFrame& picture) {
  constexpr int cell = hypr::sim::kCounterCell;
  // A picture too narrow for every cell, or shorter than 8 rows, has no readable counter.
  if (picture.width < static_cast<std::uint32_t>(hypr::sim::kCounterBits * cell) || picture.height < 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (int bit = 0; bit < hypr::sim::kCounterBits; ++bit) {
    int sum = 0;
    // Samples the 4x4 pixels at offsets 2..5 inside each cell. The B, G and R sums of 16 pixels
    // divided by 48 give the mean channel value, 0..255.
    for (int y = 2; y < 6; ++y) {
      for (int x = 2; x < 6; ++x) {
        const auto at = (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(bit * cell + x)) * 4;
        sum += picture.data[at] + picture.data[at + 1] + picture.data[at + 2];
      }
    }
    const int mean = sum / 48;
    // Means from 65 to 191 are neither dark nor light. One such cell makes the whole counter
    // unreadable, rather than guessing a bit, and the frame is then left unmatched.
    if (mean > 64 && mean < 192) return std::nullopt;
    // Shifting left makes the first cell the most significant bit. A white cell (mean 255) adds 1,
    // and a mean of 40 adds 0.
    value = (value << 1) | (mean >= 192 ? 1u : 0u);
  }
  return value;
}

using ovrin::trace::percentile;

// The run as one table row: fps, each stage's p50/p95/p99, bytes and server CPU per frame.
void print_row(const std::string& name, const std::string& chroma, double fps,
               const ovrin::trace::FrameTimes& frames, double bytes_per_frame, double cpu_ms_per_frame) {
  // Builds the header and the row side by side with matching widths, so each of the road's spans
  // gets one column under its own word.
  const auto spans = ovrin::trace::road_spans(frames);
  std::string header = fmt::format("{:<12} {:<9} {:>6}", "picture", "chroma", "fps");
  std::string row = fmt::format("{:<12} {:<9} {:>6.1f}", name, chroma, fps);
  for (const auto& span : spans) {
    header += fmt::format(" {:>17}", ovrin::trace::span_word(span));  // fmt pads by code points
    row += fmt::format(" {:>17}", ovrin::trace::percentile_cell(ovrin::trace::span_percentiles(frames, span)));
  }
  header += fmt::format(" {:>9} {:>8}", "B/frame", "CPU ms/f");
  row += fmt::format(" {:>9.0f} {:>8.1f}", bytes_per_frame, cpu_ms_per_frame);
  std::printf("table-header: %s\n", header.c_str());
  std::printf("table-row: %s\n", row.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Decodes and acknowledges an ovrin-server stream and prints its figures", "server_stream_client"};
  int port = 0;
  double seconds = 20.0;
  std::string chroma = "single";
  std::string record;
  std::string png;
  int server_pid = 0;
  app.add_option("--port", port, "The server's loopback port")->required();
  app.add_option("--seconds", seconds, "How long to stream");
  app.add_option("--chroma", chroma, "single or dual")->check(CLI::IsMember({"single", "dual"}));
  app.add_option("--record", record, "The stand-in's request record, for capture-to-decoded latency");
  app.add_option("--server-pid", server_pid, "The server's process id, for its CPU time");
  app.add_option("--png", png, "Write the last decoded picture here");
  std::string row;
  app.add_option("--row", row, "Also print the run as a table row under this name");
  std::string h264;
  app.add_option("--h264", h264, "Append the main stream's access units to this file (Annex B)");
  double link_mbit = 0.0;
  double rtt_ms = 20.0;
  std::string drop;
  app.add_option("--link-mbit", link_mbit, "Reach the server through a relay of this rate (Mbit/s)");
  app.add_option("--rtt-ms", rtt_ms, "The relay's round-trip delay (ms)");
  app.add_option("--drop", drop, "AFTER_S:MBIT: the relay's rate drops to MBIT after AFTER_S seconds");
  CLI11_PARSE(app, argc, argv);

  // Parses "AFTER_S:MBIT"; for example, "10:5" drops the rate to 5 Mbit/s 10 s after the first
  // frame. stod throws on a bad number. drop_after_s stays -1 when --drop is not given.
  std::unique_ptr<ovrin::testing::Relay> relay;
  double drop_after_s = -1.0;
  double drop_to_mbit = 0.0;
  if (!drop.empty()) {
    const auto colon = drop.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "--drop wants AFTER_S:MBIT\n");
      return 1;
    }
    drop_after_s = std::stod(drop.substr(0, colon));
    drop_to_mbit = std::stod(drop.substr(colon + 1));
  }
  // The relay is used only when --link-mbit is above 0. Without it, a parsed --drop is never
  // applied, because the drop check below requires a relay.
  if (link_mbit > 0.0) {
    ovrin::testing::RelayOptions options;
    options.target_port = static_cast<std::uint16_t>(port);
    // Half the round trip each way: rtt_ms 20 gives 10000 µs.
    const auto half = std::chrono::microseconds(static_cast<std::int64_t>(rtt_ms * 500.0));
    // The downstream rate is in bits per second: 50 Mbit/s becomes 50000000.
    options.down = {static_cast<std::uint64_t>(link_mbit * 1e6), half, std::size_t{8} << 20U};
    options.up = {0, half, std::size_t{8} << 20U};
    auto started = ovrin::testing::Relay::start(options);
    if (!started) {
      std::fprintf(stderr, "relay: %s\n", started.error().text().c_str());
      return 1;
    }
    relay = std::move(*started);
    // From here on, the client connects to the relay's port instead of the server's.
    port = relay->port();
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 1;
  }
  // TCP_NODELAY sends small messages such as acks and pongs without the Nagle delay, which would
  // otherwise add to the measured latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Offers H.264 only, up to 3840x2160, in the single chroma mode chosen by --chroma.
  ClientMsg::Hello hello;
  hello.version = 1;
  hello.caps.codecs = {ovrin::proto::VideoCodec::H264};
  hello.caps.max_width = 3840;
  hello.caps.max_height = 2160;
  hello.caps.chroma = {chroma == "dual" ? ovrin::proto::ChromaMode::Dual420 : ovrin::proto::ChromaMode::Single420};
  hello.caps.features = {"lock-state"};
  if (!send_msg(fd, hello)) return 1;

  // Made on the first StreamConfig. Video frames that arrive before one are skipped.
  std::optional<ovrin::sw::CpuDecoder> decoder;
  std::optional<ovrin::proto::BgraFrame> last;
  std::vector<std::uint8_t> spare;  // the picture before last's memory, decoded into as the client does
  std::vector<std::pair<std::uint32_t, std::int64_t>> decoded_at;  // counter, time
  std::int64_t dropped_at_ns = 0;
  std::uint64_t delivered_before_drop = 0;
  double link_seconds = 0.0;  // the link's capacity over the measured span, in bit
  Clock::time_point rate_since{};
  std::uint64_t frames = 0, bytes = 0, keyframes = 0;
  std::uint64_t ticks_start = 0;
  Clock::time_point start{};
  ServerMsg::StreamConfig config;
  // The loop ends `seconds` after the first video frame, when no frame arrives for 5 s, or on a
  // server, decoder or decode error, which return at once.
  for (;;) {
    if (frames > 0 && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
    // The drop happens once, as dropped_at_ns guards it, and counts from the first video frame.
    // The rate span and byte baseline restart here, so utilisation covers only the lower rate.
    // link_mbit takes the new rate for the printout.
    if (relay && drop_after_s >= 0.0 && dropped_at_ns == 0 && frames > 0 &&
        Clock::now() - start >= std::chrono::duration<double>(drop_after_s)) {
      rate_since = Clock::now();
      delivered_before_drop = relay->stats(ovrin::testing::Direction::Down).bytes_delivered;
      relay->set_rate(ovrin::testing::Direction::Down, static_cast<std::uint64_t>(drop_to_mbit * 1e6));
      dropped_at_ns = now_ns();
      link_mbit = drop_to_mbit;
    }
    auto frame = recv_frame(fd, 5000);
    if (!frame) {
      std::fprintf(stderr, "the stream stopped\n");
      break;
    }
    if (!frame->message) continue;
    if (auto* error = std::get_if<ServerMsg::Error>(&*frame->message)) {
      std::fprintf(stderr, "server error %u: %s\n", error->code, error->message.c_str());
      return 1;
    }
    if (auto* ping = std::get_if<ServerMsg::Ping>(&*frame->message)) {
      // Echoes the ping's time. A failed send is ignored here and shows up as the stream stopping.
      send_msg(fd, ClientMsg::Pong{ping->t});
      continue;
    }
    if (auto* stream = std::get_if<ServerMsg::StreamConfig>(&*frame->message)) {
      // An announcement of the same picture (a new frame-rate cap) keeps the decoder: the
      // stream goes on without a keyframe.
      const bool same = decoder && stream->width == config.width && stream->height == config.height &&
                        stream->chroma == config.chroma;
      // The config is updated even when the decoder stays, so later printouts show the latest
      // announcement.
      config = *stream;
      if (same) continue;
      // A change of width, height or chroma replaces the decoder with one built for the new
      // picture.
      auto made = ovrin::sw::new_cpu_decoder(stream->chroma == ovrin::proto::ChromaMode::Dual420, stream->width,
                                             stream->height);
      if (!made) {
        std::fprintf(stderr, "decoder: %s\n", made.error().text().c_str());
        return 1;
      }
      decoder.emplace(std::move(*made));
      continue;
    }
    auto* video = std::get_if<ServerMsg::VideoFrame>(&*frame->message);
    if (!video || !decoder) continue;
    ovrin::trace::stamp(ovrin::trace::Stage::Received, video->frame_id);
    if (!h264.empty()) {
      // Appends only the main stream's data_len bytes, without the aux part, reopening the file
      // for each frame.
      std::ofstream(h264, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(frame->payload.data()), video->data_len);
    }
    // Timing, the relay's byte baseline and the server's CPU baseline all start at the first video
    // frame, before its decode.
    if (frames == 0) {
      start = Clock::now();
      rate_since = start;
      if (relay) delivered_before_drop = relay->stats(ovrin::testing::Direction::Down).bytes_delivered;
      if (server_pid > 0) ticks_start = process_cpu_ticks(server_pid);
    }
    // Payload layout: data_len bytes of main stream, then aux_len bytes of aux stream.
    const std::span<const std::uint8_t> main(frame->payload.data(), video->data_len);
    std::optional<std::span<const std::uint8_t>> aux;
    if (video->aux_len > 0) aux = std::span<const std::uint8_t>(frame->payload.data() + video->data_len, video->aux_len);
    // An error ends the run. An empty result means no picture came out for this frame, which is
    // still acknowledged and counted.
    auto picture = ovrin::sw::decode_cpu_frame(*decoder, main, aux, spare);
    if (!picture) {
      std::fprintf(stderr, "decode: %s\n", picture.error().text().c_str());
      return 1;
    }
    // This decoder returns each picture at once: the picture is this frame's.
    if (*picture) ovrin::trace::stamp(ovrin::trace::Stage::Decoded, video->frame_id);
    // Acknowledged after decoding, with the wall-clock time.
    send_msg(fd, ClientMsg::FrameAck{video->frame_id, unix_ms()});
    const auto t = now_ns();
    ++frames;
    // Counts the whole payload, aux included, but not the header or body.
    bytes += frame->payload.size();
    if (video->keyframe) ++keyframes;
    if (*picture) {
      const auto& p = **picture;
      if (auto counter = read_counter(p)) {
        decoded_at.emplace_back(*counter, t);
      }
      // The buffer of the picture before becomes `spare`, which the next decode may use, so two
      // picture buffers take turns.
      if (last) spare = std::move(last->data);
      last = std::move(**picture);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t link_bytes = 0;
  if (relay) {
    // Utilisation over the part of the run at the final rate (after a drop: only that part).
    link_seconds = std::chrono::duration<double>(Clock::now() - rate_since).count() * link_mbit * 1e6;
    link_bytes = relay->stats(ovrin::testing::Direction::Down).bytes_delivered - delivered_before_drop;
  }
  // Server CPU ticks from the first frame to now. The figure is 0 when no --server-pid was given.
  const std::uint64_t ticks = server_pid > 0 ? process_cpu_ticks(server_pid) - ticks_start : 0;
  send_msg(fd, ClientMsg::Goodbye{});
  ::close(fd);

  std::vector<double> latencies_ms;
  std::vector<std::pair<std::int64_t, double>> timed_latencies;  // decoded at, latency
  if (!record.empty()) {
    const auto captured = capture_times(record);
    // A decoded counter with no recorded capture is dropped. For example, captured at 1000000000
    // ns and decoded at 1045000000 ns gives 45 ms.
    for (const auto& [counter, t] : decoded_at) {
      if (auto it = captured.find(counter); it != captured.end()) {
        latencies_ms.push_back(static_cast<double>(t - it->second) / 1e6);
        timed_latencies.emplace_back(t, latencies_ms.back());
      }
    }
  }

  const double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
  std::printf("stream             %ux%u %s\n", config.width, config.height,
              config.chroma == ovrin::proto::ChromaMode::Dual420 ? "Dual420" : "Single420");
  std::printf("frames delivered   %llu in %.1f s: %.1f fps (%llu keyframes)\n",
              static_cast<unsigned long long>(frames), elapsed, fps, static_cast<unsigned long long>(keyframes));
  if (!latencies_ms.empty()) {
    std::printf("capture->decoded   p50 %.1f ms, p95 %.1f ms, p99 %.1f ms (%zu frames matched by the counter)\n",
                percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95), percentile(latencies_ms, 0.99),
                latencies_ms.size());
  }
  if (server_pid > 0 && frames > 0) {
    // Ticks to ms: 250 ticks at 100 Hz is 2500 ms. cpu_ms/10/elapsed is the percentage of one
    // core, so 5000 ms over 20 s gives 25 %.
    const double cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("server CPU         %.1f ms per frame (%.0f %% of one core)\n", cpu_ms / static_cast<double>(frames),
                cpu_ms / 10.0 / elapsed);
  }
  if (frames > 0) {
    // Payload bits per second: 50 MB over 20 s gives 20.00 Mbit/s.
    std::printf("bytes per frame    %.0f (%.2f Mbit/s)\n", static_cast<double>(bytes) / static_cast<double>(frames),
                static_cast<double>(bytes) * 8.0 / elapsed / 1e6);
  }
  const char* trace_path = std::getenv("OVRIN_TRACE_FILE");
  // The stage report needs tracing active and the file named. A failed read is printed, but the
  // run still ends normally.
  if (ovrin::trace::active() && trace_path != nullptr) {
    auto trace = ovrin::trace::read_trace(trace_path);
    if (!trace) {
      std::fprintf(stderr, "trace: %s\n", trace.error().c_str());
    } else {
      const auto frame_times = ovrin::trace::frame_times(trace->stamps);
      std::printf("latency by stage\n%s", ovrin::trace::stage_table(frame_times).c_str());
      if (!row.empty()) {
        const double cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        print_row(row, config.chroma == ovrin::proto::ChromaMode::Dual420 ? "Dual420" : "Single420", fps,
                  frame_times, frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0.0,
                  frames > 0 ? cpu_ms / static_cast<double>(frames) : 0.0);
      }
    }
  }
  // Delivered bits over capacity: 5e7 bytes (4e8 bits) against 5e8 gives 80 %.
  if (relay && link_seconds > 0.0) {
    std::printf("link               %.1f Mbit/s, RTT %.0f ms: utilisation %.0f %%\n", link_mbit, rtt_ms,
                static_cast<double>(link_bytes) * 8.0 / link_seconds * 100.0);
  }
  if (dropped_at_ns > 0 && !timed_latencies.empty()) {
    // Settled: from this frame on every frame met the goal of 3 RTT plus one frame time
    // (at 30 fps).
    const double goal_ms = 3.0 * rtt_ms + 1000.0 / 30.0;
    std::optional<std::int64_t> settled;
    // `settled` is the start of the last unbroken run of frames under the goal after the drop; any
    // frame over the goal clears it. With latencies 150, 80, 120, 70, 60 ms, it is the 70 ms
    // frame.
    for (const auto& [t, latency] : timed_latencies) {
      if (t < dropped_at_ns) continue;
      if (latency > goal_ms) {
        settled.reset();
      } else if (!settled) {
        settled = t;
      }
    }
    if (settled) {
      std::printf("adapted after drop %.2f s (latency back under %.0f ms)\n",
                  static_cast<double>(*settled - dropped_at_ns) / 1e9, goal_ms);
    } else {
      std::printf("adapted after drop never (latency above %.0f ms at the end)\n", goal_ms);
    }
  }
  // Written only if at least one picture was decoded.
  if (!png.empty() && last) {
    if (write_png(png, *last)) std::printf("last picture       %s\n", png.c_str());
  }
  // Exit status 1 when no video frame arrived at all.
  return frames > 0 ? 0 : 1;
}
