#pragma once
// The client's clipboard on a live connection to the server: a side-0 transfer engine on a
// thread of its own, as the desktop client runs one. It acknowledges every video frame so
// the stream goes on, answers the server's requests for what it offered from files, and
// fetches items of the server's offers. Every clipboard message either way is kept as a
// line of text ("<- Offer 1 [text/plain]", "-> Request 1 1 Mime(text/plain)", "<- Abort 1").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <tl/expected.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {

// What the peer answers a request of its offer with: the file holding a MIME type's
// bytes, and the file of each entry of the offered list (by index).
struct OfferSources {
  std::map<std::string, std::filesystem::path> mime = {};
  std::map<std::uint32_t, std::filesystem::path> files = {};
  std::chrono::milliseconds delay{0};  // before serving a request, as a slow link would
};

class ClipboardPeer {
 public:
  // Takes over a client whose stream is open (StreamConfig received).
  [[nodiscard]] static std::unique_ptr<ClipboardPeer> start(Client client);
  ClipboardPeer(const ClipboardPeer&) = delete;
  ClipboardPeer& operator=(const ClipboardPeer&) = delete;
  // Stops the thread; the connection closes.
  ~ClipboardPeer();

  // Offers `offer` through the engine; requests for it are answered from `sources`.
  void offer(proto::ClipboardOffer offer, OfferSources sources);
  // Sends a message as it is, beside the engine (for requests the engine would not make).
  void send(proto::ClientMsg message);
  // Fetches an item of the server's offer `serial` into `into`: the bytes received, or the
  // transfer error's text.
  [[nodiscard]] tl::expected<std::uint64_t, std::string> fetch(std::uint32_t serial, proto::ClipboardItem item,
                                                               const std::filesystem::path& into,
                                                               std::chrono::milliseconds timeout = 60s);

  // The clipboard lines so far, once `done` holds for them or `timeout` passed.
  [[nodiscard]] std::vector<std::string> lines(const std::function<bool(const std::vector<std::string>&)>& done,
                                               std::chrono::milliseconds timeout = 20s);
  // The server's offers so far, once there are `count` of them or `timeout` passed.
  [[nodiscard]] std::vector<proto::ClipboardOffer> offers(std::size_t count, std::chrono::milliseconds timeout = 20s);
  // Video frames received so far, with the time each arrived.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> frame_times() const;
  // Whether the connection is still up.
  [[nodiscard]] bool connected() const;

  struct Impl;

 private:
  explicit ClipboardPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::server::testing
