/*
 * Counts the memory each outgoing message holds and keeps a first-in, first-out backlog whose byte
 * total rises on push and falls on pop by that same count.
 */
#include "outgoing.hpp"

namespace ovrin::net {

std::size_t held_bytes(const OutgoingMessage& item) {
  std::size_t bytes = sizeof(OutgoingMessage) + item.payload.size();
  if (const auto* keymap = std::get_if<proto::ClientMsg::Keymap>(&item.msg)) bytes += keymap->keymap.size();
  if (const auto* offer = std::get_if<proto::ClientMsg::ClipboardOffer>(&item.msg)) {
    for (const auto& type : offer->mime_types) bytes += sizeof(type) + type.size();
    for (const auto& file : offer->files) bytes += sizeof(file) + file.path.size();
  }
  return bytes;
}

bool OutgoingBacklog::push(OutgoingMessage item) {
  bytes_ += held_bytes(item);
  items_.push_back(std::move(item));
  // The item stays queued even past the limit; false only tells the caller.
  return bytes_ <= kLimitBytes;
}

std::optional<OutgoingMessage> OutgoingBacklog::pop() {
  if (items_.empty()) return std::nullopt;
  OutgoingMessage item = std::move(items_.front());
  items_.pop_front();
  // Recounted after removal, so it cancels exactly what push added for this unchanged item.
  bytes_ -= held_bytes(item);
  return item;
}

}  // namespace ovrin::net
