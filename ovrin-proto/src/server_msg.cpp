/*
 * Turns a ServerMsg into CBOR and back through the generic wire encode_value and decode_value
 * templates.
 */
#include <ovrin-proto/server_msg.hpp>

#include "wire_codec.hpp"
#include "wire_tables.hpp"

namespace ovrin::proto {

void encode_server_msg(const ServerMsg& msg, std::vector<std::uint8_t>& out) {
  CborWriter writer(out);
  wire::encode_value(writer, msg);
}

DecodeResult<ServerMsg> decode_server_msg(std::span<const std::uint8_t> body) {
  CborReader reader(body);
  ServerMsg msg;
  if (auto status = wire::decode_value(reader, msg); !status) {
    // A decode error is passed on unchanged, and the partly filled msg is dropped.
    return tl::unexpected(std::move(status.error()));
  }
  return msg;
}

}  // namespace ovrin::proto
