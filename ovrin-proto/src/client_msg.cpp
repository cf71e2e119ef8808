#include <ovrin-proto/client_msg.hpp>

#include <ovrin-proto/protocol.hpp>

#include "wire_codec.hpp"
#include "wire_tables.hpp"

namespace ovrin::proto {

void encode_client_msg(const ClientMsg& msg, std::vector<std::uint8_t>& out) {
  CborWriter writer(out);
  wire::encode_value(writer, msg);
}

DecodeResult<ClientMsg> decode_client_msg(std::span<const std::uint8_t> body) {
  CborReader reader(body);
  ClientMsg msg;
  if (auto status = wire::decode_value(reader, msg); !status) {
    return tl::unexpected(std::move(status.error()));
  }
  return msg;
}

DecodeResult<FirstClientMsg> decode_first_client_msg(std::span<const std::uint8_t> body) {
  // Only the version is read before deciding: a client of another version may shape
  // the rest of its Hello differently, and still deserves the version answer.
  CborReader reader(body);
  if (auto header = reader.read_array_header(); !header) {
    return tl::unexpected(std::move(header.error()));
  }
  auto index = reader.read_u32();
  if (!index) {
    return tl::unexpected(std::move(index.error()));
  }
  if (*index != 0) {
    return tl::unexpected(DecodeError::message("expected Hello", std::nullopt));
  }
  auto fields = reader.read_array_header();
  if (!fields) {
    return tl::unexpected(std::move(fields.error()));
  }
  // An empty field list has no version; the full decode below reports it as missing.
  const bool has_version = *fields ? **fields > 0 : !reader.take_break();
  if (has_version) {
    auto version = reader.read_u16();
    if (!version) {
      return tl::unexpected(std::move(version.error()));
    }
    if (*version != PROTOCOL_VERSION) {
      return VersionMismatch{*version};
    }
  }
  auto msg = decode_client_msg(body);
  if (!msg) {
    return tl::unexpected(std::move(msg.error()));
  }
  return std::move(std::get<ClientMsg::Hello>(*msg));
}

}  // namespace ovrin::proto
