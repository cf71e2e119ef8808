// The client's side of the bridge: its messages, its requests for our offer, its offer
// mirrored on the compositor.

#include "ovrin-server-desktop/clipboard_bridge.hpp"

#include <type_traits>

#include <ovrin-clipboard/mime.hpp>
#include <ovrin-async/blocking.hpp>
#include <ovrin-clipboard/serve.hpp>
#include <ovrin-async/local_task.hpp>

#include "log_targets.hpp"
#include "pipes.hpp"

namespace ovrin::server {
namespace {

using clipboard::EngineRef;

// Adapts a hypr::input::ClipboardHandle to the ClipboardThread interface the bridge calls,
// forwarding both calls to the handle.
class HyprClipboard final : public ClipboardThread {
 public:
  explicit HyprClipboard(hypr::input::ClipboardHandle handle) : handle_(std::move(handle)) {}
  void offer_selection(std::vector<std::string> mime_types) override {
    handle_.offer_selection(std::move(mime_types));
  }
  hypr::input::Result<fd::UniqueFd> read_selection(const std::string& mime) override {
    return handle_.read_selection(mime);
  }

 private:
  hypr::input::ClipboardHandle handle_;
};

// The client's offer is dropped only when it names a server serial it had seen, that serial
// differs from the current local one, and a local selection exists. For example, if the client saw
// 3 while the local serial is now 4 with types offered, it is ignored. An offer without
// seen_server is always mirrored.
void mirror_client_offer(BridgeState& state, proto::ClipboardOffer offer) {
  if (offer.seen_server && *offer.seen_server != state.local.serial &&
      !state.local.mime_types.empty()) {
    return;  // a selection made here after the client wrote its offer wins
  }
  // The formats are computed before `offer` is moved from below. The bool tells offer_formats
  // whether the client offered files.
  auto formats = clipboard::offer_formats(offer.mime_types, !offer.files.empty());
  // The old offer's spool is moved out to remove_spool_later before RemoteOffer is replaced, so it
  // is not simply dropped with the old record.
  if (state.remote.spool) {
    clipboard::remove_spool_later(std::move(state.remote.spool), state.engine->executor,
                                  state.engine->clock);
  }
  // The new offer starts with a fresh PasteState and no spool. A spool is prepared only when an
  // application first pastes its files (paste_to_application).
  state.remote = RemoteOffer{std::move(offer.files),
                             std::make_shared<clipboard::PasteState>(state.engine->executor),
                             nullptr, offer.serial};
  // Without a clipboard thread the offer is still recorded, so pastes and requests see it, but
  // nothing is offered on the compositor.
  if (state.clipboard) state.clipboard->offer_selection(std::move(formats));
}

// `slot` counts the request against the serving bound while the selection's pipe is asked for.
asio::awaitable<void> serve_local_mime(std::shared_ptr<BridgeState> state, std::uint32_t id,
                                       std::string mime, [[maybe_unused]] clipboard::ServingSlot slot) {
  // The lambda owns its own reference to the clipboard and a copy of the mime, so it does not
  // depend on this frame while run_blocking runs it.
  auto clipboard = state->clipboard;
  auto read = [clipboard, mime] { return clipboard->read_selection(mime); };
  auto pipe = co_await async::run_blocking(std::move(read));
  // Sends an abort so the client stops waiting for this request id.
  if (!pipe) {
    log_clipboard.warn("clipboard receive failed", log::kv("id", id),
                       log::kv("error", pipe.error().text()));
    clipboard::send_abort(*state->engine, id);
    co_return;
  }
  // The pipe becomes a chunk source that feed_source fills. `slot` is destroyed when this
  // coroutine ends, right after serving starts.
  auto source = pipe_source(state->engine->executor, std::move(*pipe));
  clipboard::start_serving(state->engine, id, std::move(source));
}

// `slot` counts the request against the serving bound while its file opens.
asio::awaitable<void> serve_local_file(EngineRef engine, std::string path, std::uint32_t id,
                                       [[maybe_unused]] clipboard::ServingSlot slot) {
  auto open = [path] { return clipboard::open_offered_file(path); };
  auto file = co_await async::run_blocking(std::move(open));
  if (!file) {
    log_clipboard.warn("clipboard file open failed", log::kv("id", id), log::kv("path", path),
                       log::kv("error", file.error().text()));
    clipboard::send_abort(*engine, id);
    co_return;
  }
  clipboard::start_serving(engine, id, std::move(*file));
}

// The checks run in order: no clipboard thread, a stale serial, then the serving bound, then the
// item itself. When reserve_serving yields nothing, this returns without sending an abort of its
// own.
void serve_client_request(const std::shared_ptr<BridgeState>& state,
                          const proto::ClipboardRequest& request) {
  auto& engine = *state->engine;
  if (!state->clipboard) {
    clipboard::send_abort(engine, request.id);
    return;
  }
  // For example, a request against serial 5 after a new selection made the local serial 6 is
  // aborted.
  if (request.serial != state->local.serial) {
    log_clipboard.debug("clipboard request against a replaced offer", log::kv("id", request.id),
                        log::kv("serial", request.serial));
    clipboard::send_abort(engine, request.id);
    return;
  }
  auto slot = clipboard::reserve_serving(state->engine, request.id);
  if (!slot) return;
  if (const auto* mime = std::get_if<proto::ClipboardItem::Mime>(&request.item)) {
    // The name returned by match_offered_type, not the requested string, is what gets read from
    // the selection.
    auto offered = clipboard::match_offered_type(mime->mime_type, state->local.mime_types);
    if (!offered) {
      log_clipboard.debug("clipboard request for an item not offered", log::kv("id", request.id),
                          log::kv("requested", mime->mime_type));
      clipboard::send_abort(engine, request.id);
      return;
    }
    (void)async::spawn_local(engine.executor,
                                 serve_local_mime(state, request.id, std::move(*offered), std::move(*slot)));
    return;
  }
  // Any item that is not Mime is taken as File; std::get throws bad_variant_access otherwise.
  const auto index = std::get<proto::ClipboardItem::File>(request.item).index;
  // With 3 local paths, indices 0..2 are served and index 3 is aborted.
  if (index >= state->local.paths.size()) {
    clipboard::send_abort(engine, request.id);
    return;
  }
  (void)async::spawn_local(
      engine.executor, serve_local_file(state->engine, state->local.paths[index], request.id, std::move(*slot)));
}

}  // namespace

std::shared_ptr<ClipboardThread> clipboard_thread_of(hypr::input::ClipboardHandle handle) {
  return std::make_shared<HyprClipboard>(std::move(handle));
}

// remote.paste is built from engine->executor before `engine` is moved into the state.
ClipboardBridge new_clipboard_bridge(std::shared_ptr<ClipboardThread> clipboard,
                                     clipboard::EngineRef engine, PasteRunner run_paste) {
  auto state = std::make_shared<BridgeState>();
  state->clipboard = std::move(clipboard);
  state->remote.paste = std::make_shared<clipboard::PasteState>(engine->executor);
  state->engine = std::move(engine);
  state->run_paste = std::move(run_paste);
  return ClipboardBridge(std::move(state));
}

// Alternatives that ClipboardMsg can be built from become a ClipboardMsg; any other message is
// handed back whole.
std::variant<proto::ClipboardMsg, proto::ClientMsg> clipboard_msg_from_client(proto::ClientMsg msg) {
  return std::visit(
      [&](auto& m) -> std::variant<proto::ClipboardMsg, proto::ClientMsg> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_constructible_v<proto::ClipboardMsg, T&&>) {
          return proto::ClipboardMsg(std::move(m));
        } else {
          return std::move(msg);
        }
      },
      static_cast<proto::client_msg::Variant&>(msg));
}

// The engine consumes the transfer messages itself and hands back what is left. Offers and
// requests are handled here, and any other leftover is ignored.
void handle_client_clipboard_msg(const ClipboardBridge& bridge, proto::ClipboardMsg msg,
                                 transport::Bytes payload) {
  const auto& state = bridge.state();
  auto left = clipboard::handle_clipboard_message(state->engine, std::move(msg), std::move(payload));
  if (!left) return;
  if (auto* offer = std::get_if<proto::ClipboardOffer>(&*left)) {
    mirror_client_offer(*state, std::move(*offer));
  } else if (const auto* request = std::get_if<proto::ClipboardRequest>(&*left)) {
    serve_client_request(state, *request);
  }
}

}  // namespace ovrin::server
