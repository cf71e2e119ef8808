/*
 * Carries out the client's clipboard exchange as a state machine. The caller feeds it the server's
 * messages, and each call returns the messages to send. Serving keeps a single Served transfer,
 * whose chunks pump emits while fewer than the in-flight limit are unacknowledged; each ack frees
 * one slot. Receiving follows one awaited request id: chunks go to a file or a list entry, or are
 * buffered as text, and the final chunk is checked and reported. A file list is received one entry
 * at a time, each finished entry leading to the request for the next; directory entries are
 * created without any request.
 */
#include "stream_clipboard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <ovrin-log/escape.hpp>
#include <ovrin-clipboard/file_list.hpp>
#include <ovrin-clipboard/mime.hpp>
#include <ovrin-clipboard/window.hpp>
#include <ovrin-utf8/utf8.hpp>
#include <ovrin-clipboard/receive.hpp>

#include "message_text.hpp"
#include "pictures.hpp"
#include "quoted.hpp"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
using proto::ClientMsg;
using ovrin::fd::UniqueFd;
using ovrin::transport::Bytes;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kRequestedText = "text/plain;charset=utf-8";
// Ids of the probe's own requests: 1 for a MIME item, and odd numbers from 3 for file entries, so
// the two never meet.
constexpr std::uint32_t kMimeRequestId = 1;
constexpr std::uint32_t kOfferSerial = 1;

// Entry 0 gets id 3 and entry 1 gets id 5.
std::uint32_t file_request_id(std::uint32_t index) { return 2 * index + 3; }

Outgoing message(ClientMsg msg) { return Outgoing{std::move(msg), {}}; }

// 0 on success, else the errno of the failed write.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  // Loops because write may take fewer bytes than it was given. An interruption by a signal
  // retries instead of failing.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

ProbeError write_error(int err, const std::filesystem::path& path) {
  return ProbeError(std::strerror(err)).context(fmt::format("write {}", path.string()));
}

ProbeError size_error(const proto::ClipboardFile& entry, std::uint64_t got) {
  return ProbeError(fmt::format("{}: got {} of {} bytes", entry.path, got, entry.size));
}

// No text gives an empty buffer rather than null, so a text request can always be served from it.
std::shared_ptr<const std::vector<std::uint8_t>> bytes_of(const std::optional<std::string>& text) {
  if (!text) return std::make_shared<const std::vector<std::uint8_t>>();
  return std::make_shared<const std::vector<std::uint8_t>>(text->begin(), text->end());
}

}  // namespace

LinePrinter stdout_printer() {
  return [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

StreamClipboard::StreamClipboard(const StreamTestInputs& inputs, LinePrinter print)
    : send_text_(inputs.send_text),
      text_bytes_(bytes_of(inputs.send_text)),
      send_file_(inputs.send_file),
      send_files_(inputs.send_files),
      send_paths_(inputs.send_paths),
      recv_file_(inputs.recv_file),
      recv_dir_(inputs.recv_dir),
      print_(std::move(print)) {}

// Nothing is offered when there is no text, file or list. Text and a single file are advertised as
// MIME types, while a file list travels in offer.files; the serial is always 1.
std::optional<Outgoing> StreamClipboard::offer() const {
  if (!send_text_ && !send_file_ && send_files_.empty()) return std::nullopt;
  proto::ClipboardOffer offer;
  offer.serial = kOfferSerial;
  if (send_text_) offer.mime_types.assign(TEXT_OFFER_MIMES.begin(), TEXT_OFFER_MIMES.end());
  if (send_file_) offer.mime_types.emplace_back(kOctetStream);
  offer.files = send_files_;
  return message(ClientMsg{std::move(offer)});
}

ClipboardStep StreamClipboard::on_request(const proto::ClipboardRequest& request) {
  ClipboardStep step;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  if (const auto* file = std::get_if<proto::ClipboardItem::File>(&request.item)) {
    // File requests index the local paths that match the offered list; an index past their end is
    // aborted.
    if (file->index >= send_paths_.size()) {
      step.send.push_back(message(ClientMsg{proto::ClipboardAbort{request.id}}));
      return step;
    }
    // The file is read when it is requested, so its contents at that moment are what gets served.
    auto bytes = read_optional_file(std::filesystem::path(send_paths_[file->index]));
    if (!*bytes) {
      step.failure = bytes->error();
      return step;
    }
    data = std::make_shared<const std::vector<std::uint8_t>>(std::move(**bytes));
  } else {
    const auto& type = std::get<proto::ClipboardItem::Mime>(request.item).mime_type;
    if (type == kOctetStream) {
      // With no file to send, an octet-stream request is served as zero bytes.
      data = send_file_ ? send_file_ : std::make_shared<const std::vector<std::uint8_t>>();
    } else if (clipboard::is_text_type(type)) {
      data = text_bytes_;
    } else {
      step.send.push_back(message(ClientMsg{proto::ClipboardAbort{request.id}}));
      return step;
    }
  }
  print_(fmt::format("  serving {} bytes for {}\n", data->size(), clipboard_item_text(request.item)));
  // A new request replaces any transfer still being served, so only one is served at a time.
  served_ = Served{std::move(data), 0, request.id, 0};
  pump(step);
  return step;
}

ClipboardStep StreamClipboard::on_ack(const proto::ClipboardAck& /*ack*/) {
  ClipboardStep step;
  // Each ack frees one in-flight slot, and the floor at zero keeps the count from wrapping.
  if (served_ && served_->in_flight > 0) served_->in_flight -= 1;
  pump(step);
  return step;
}

void StreamClipboard::pump(ClipboardStep& step) {
  // Emits chunks until the in-flight limit is reached or the data runs out. For example, with 256
  // KiB chunks, 600 KiB goes out as 256, 256 and 88 KiB, the last one marked done.
  while (served_ && served_->in_flight < clipboard::MAX_CHUNKS_IN_FLIGHT) {
    const auto& data = *served_->data;
    const std::uint64_t end = std::min<std::uint64_t>(data.size(), served_->offset + clipboard::MAX_CHUNK_LEN);
    const auto len = static_cast<std::uint32_t>(end - served_->offset);
    // Empty data still yields one zero-length chunk marked done (end = min(0, 0 + chunk) = 0), so
    // the requester always sees an end.
    const bool done = end == data.size();
    // The slice is built together with the shared buffer itself, so it does not depend on served_,
    // which may be reset a few lines below.
    Bytes payload(served_->data, data.data() + served_->offset, len);
    step.send.push_back(
        Outgoing{ClientMsg{proto::ClipboardData{served_->id, served_->offset, len, done}}, std::move(payload)});
    served_->offset = end;
    served_->in_flight += 1;
    if (done) served_.reset();
  }
}

ClipboardStep StreamClipboard::on_offer(const proto::ClipboardOffer& offer) {
  ClipboardStep step;
  print_(fmt::format("  server offers {} and {} file entries\n", quoted_list(offer.mime_types), offer.files.size()));
  std::optional<std::string> type;
  // Octet-stream wins over text when a receive file is set; otherwise any text type is requested
  // as UTF-8 plain text.
  if (recv_file_ && std::find(offer.mime_types.begin(), offer.mime_types.end(), kOctetStream) != offer.mime_types.end()) {
    type = std::string(kOctetStream);
  } else if (std::any_of(offer.mime_types.begin(), offer.mime_types.end(),
                         [](const std::string& t) { return clipboard::is_text_type(t); })) {
    type = std::string(kRequestedText);
  }
  // A file list takes priority over MIME types when a receive directory is set, and the list is
  // validated before anything is created.
  if (!offer.files.empty() && recv_dir_) {
    // Any transfer in progress is dropped, so each offer starts over.
    reset_receive();
    file_step_.reset();
    recv_files_ = offer.files;
    recv_serial_ = offer.serial;
    if (auto valid = clipboard::validate_file_list(recv_files_); !valid) {
      // Path errors are reported with the fixed kUnsafePath text rather than the validator's own
      // text.
      step.failure = ProbeError(valid.error().kind() == clipboard::FileListError::Kind::BadPath ? std::string(kUnsafePath)
                                                                                          : valid.error().text());
      return step;
    }
    // The receive directory is opened once and reused by later offers.
    if (!receive_dir_) {
      auto dir = ReceiveDir::open(*recv_dir_);
      if (!dir) {
        step.failure = dir.error();
        return step;
      }
      receive_dir_ = std::move(*dir);
    }
    next_file_request(0, step);
    return step;
  }
  if (!type) return step;
  reset_receive();
  file_step_.reset();
  requested_type_ = *type;
  // From here on, only data with id 1 is taken.
  awaited_id_ = kMimeRequestId;
  step.send.push_back(message(ClientMsg{proto::ClipboardRequest{kMimeRequestId, offer.serial,
                                                                proto::ClipboardItem::Mime{*type}}}));
  return step;
}

void StreamClipboard::next_file_request(std::uint32_t index, ClipboardStep& step) {
  // Directory entries are created on the spot. The loop stops at the first regular entry, whose
  // file is created before it is requested so the first chunk has somewhere to go.
  for (; index < recv_files_.size(); ++index) {
    const auto& entry = recv_files_[index];
    if (entry.dir) {
      if (auto made = receive_dir_->make_dir(entry); !made) {
        step.failure = made.error();
        return;
      }
      continue;
    }
    auto file = receive_dir_->create_file(entry);
    if (!file) {
      step.failure = file.error();
      return;
    }
    // Closes the previous entry's file and zeroes the count before the new sink takes its place.
    reset_receive();
    sink_ = std::move(*file);
    file_step_ = index;
    awaited_id_ = file_request_id(index);
    step.send.push_back(message(
        ClientMsg{proto::ClipboardRequest{file_request_id(index), recv_serial_, proto::ClipboardItem::File{index}}}));
    return;
  }
  file_step_.reset();
  print_(fmt::format("CLIP-RECV-FILES: {} entries\n", recv_files_.size()));
}

void StreamClipboard::reset_receive() {
  recv_buffer_.clear();
  sink_.reset();
  received_ = 0;
}

ProbeResult<void> StreamClipboard::take_chunk(const Bytes& chunk) {
  // Counted before the checks, so an entry that overruns its announced size fails on the chunk
  // that overruns it. For a 4096-byte entry, chunks of 3000 and 2000 bytes fail at 5000.
  received_ += chunk.size();
  if (file_step_) {
    const auto& entry = recv_files_[*file_step_];
    if (received_ > entry.size) return tl::unexpected(size_error(entry, received_));
    if (const int err = write_all(sink_.get(), chunk); err != 0) {
      return tl::unexpected(ProbeError(std::strerror(err)).context(entry.path));
    }
    return {};
  }
  // Applies only to MIME items, since file entries returned above.
  if (received_ > ovrin::clipboard::MAX_MIME_TRANSFER_BYTES) {
    return fail(fmt::format("the pasted item passes {} bytes", ovrin::clipboard::MAX_MIME_TRANSFER_BYTES));
  }
  if (requested_type_ == kOctetStream && recv_file_) {
    // The file is opened on the first chunk, truncating any earlier contents.
    if (!sink_) {
      sink_.reset(::open(recv_file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!sink_) return tl::unexpected(write_error(errno, *recv_file_));
    }
    if (const int err = write_all(sink_.get(), chunk); err != 0) return tl::unexpected(write_error(err, *recv_file_));
    return {};
  }
  // Text is buffered until the final chunk arrives.
  recv_buffer_.insert(recv_buffer_.end(), chunk.begin(), chunk.end());
  return {};
}

ProbeResult<void> StreamClipboard::finish_item() {
  if (file_step_) {
    const auto& entry = recv_files_[*file_step_];
    // The exact size is required at the end: too few bytes fail here, too many already failed in
    // take_chunk.
    if (received_ != entry.size) return tl::unexpected(size_error(entry, received_));
    return {};
  }
  if (requested_type_ == kOctetStream && recv_file_) {
    if (auto empty = take_chunk(Bytes()); !empty) return empty;  // creates an empty item's file
    print_(fmt::format("CLIP-RECV-FILE: {} bytes\n", received_));
    return {};
  }
  // A buffer that is not valid UTF-8 produces neither a line nor an error.
  if (utf8::is_valid(recv_buffer_)) {
    const std::string_view text(reinterpret_cast<const char*>(recv_buffer_.data()), recv_buffer_.size());
    print_(fmt::format("CLIP-RECV: {}\n", ovrin::log::escape_controls(text)));
  }
  return {};
}

ClipboardStep StreamClipboard::on_data(const proto::ClipboardData& data, const Bytes& chunk) {
  ClipboardStep step;
  // Only the transfer asked for is taken: anything else would be printed or written as if
  // it had been pasted.
  if (awaited_id_ != data.id) return step;
  // A chunk that cannot be taken aborts the transfer with the server and ends the run.
  if (auto taken = take_chunk(chunk); !taken) {
    step.send.push_back(message(ClientMsg{proto::ClipboardAbort{data.id}}));
    step.failure = std::move(taken.error());
    return step;
  }
  if (!data.done) {
    // Acknowledges with the running byte total; the final chunk gets no ack.
    step.send.push_back(message(ClientMsg{proto::ClipboardAck{data.id, received_}}));
    return step;
  }
  if (auto finished = finish_item(); !finished) {
    step.failure = std::move(finished.error());
    return step;
  }
  // Copied before the state is cleared, so the request for the next entry follows the finished
  // one.
  const auto finished_step = file_step_;
  awaited_id_.reset();
  reset_receive();
  if (finished_step) next_file_request(*finished_step + 1, step);
  return step;
}

}  // namespace ovrin::probe
