#pragma once
// serve-test's side of a clipboard exchange with the server, one transfer at a time in
// each direction: it offers what the environment gave it and serves the server's requests
// in chunks of 256 KiB with at most four unacknowledged, and it pastes what the server
// offers (text, one file's bytes, or a whole file list into a directory), writing each
// chunk before acknowledging it. Data of a transfer it did not request is dropped.
//
// It never touches the connection: each call returns the messages to send, in order, and
// possibly the error that ends the run once they are sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/bytes.hpp>

#include "error.hpp"
#include "received_path.hpp"
#include "stream_inputs.hpp"

namespace ovrin::probe {

struct Outgoing {
  ovrin::proto::ClientMsg message;
  ovrin::transport::Bytes payload;
};

struct ClipboardStep {
  std::vector<Outgoing> send;
  std::optional<ProbeError> failure;  // ends the run after `send` went out
};

// Receives one report line ("CLIP-RECV: …", "  serving …").
using LinePrinter = std::function<void(const std::string&)>;
[[nodiscard]] LinePrinter stdout_printer();

class StreamClipboard {
 public:
  StreamClipboard(const StreamTestInputs& inputs, LinePrinter print);

  // The probe's own offer, when it has anything to offer.
  [[nodiscard]] std::optional<Outgoing> offer() const;

  [[nodiscard]] ClipboardStep on_request(const ovrin::proto::ClipboardRequest& request);
  [[nodiscard]] ClipboardStep on_ack(const ovrin::proto::ClipboardAck& ack);
  [[nodiscard]] ClipboardStep on_offer(const ovrin::proto::ClipboardOffer& offer);
  [[nodiscard]] ClipboardStep on_data(const ovrin::proto::ClipboardData& data, const ovrin::transport::Bytes& chunk);

 private:
  struct Served {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::uint64_t offset = 0;
    std::uint32_t id = 0;
    std::uint32_t in_flight = 0;
  };

  void pump(ClipboardStep& step);
  // Creates directory entries from `index` on and requests the next file entry; prints
  // the CLIP-RECV-FILES line after the last.
  void next_file_request(std::uint32_t index, ClipboardStep& step);
  [[nodiscard]] ProbeResult<void> take_chunk(const ovrin::transport::Bytes& chunk);
  [[nodiscard]] ProbeResult<void> finish_item();
  void reset_receive();

  std::optional<std::string> send_text_;
  std::shared_ptr<const std::vector<std::uint8_t>> text_bytes_;
  std::shared_ptr<const std::vector<std::uint8_t>> send_file_;
  std::vector<ovrin::proto::ClipboardFile> send_files_;
  std::vector<std::string> send_paths_;
  std::optional<std::filesystem::path> recv_file_;
  std::optional<std::filesystem::path> recv_dir_;
  LinePrinter print_;

  std::optional<Served> served_;

  // The transfer being received.
  std::string requested_type_;
  std::vector<std::uint8_t> recv_buffer_;
  ovrin::fd::UniqueFd sink_;
  std::uint64_t received_ = 0;
  // The id of the request whose data is taken; chunks of any other id are dropped.
  std::optional<std::uint32_t> awaited_id_;
  // The file list being received.
  std::optional<ReceiveDir> receive_dir_;
  std::vector<ovrin::proto::ClipboardFile> recv_files_;
  std::uint32_t recv_serial_ = 0;
  std::optional<std::uint32_t> file_step_;
};

}  // namespace ovrin::probe
