/*
 * Builds each SessionError from a component failure, keeping that component's own text as the
 * cause and the original error in the typed slot. It also maps a server's Error code onto the kind
 * of error the attempt ends with.
 */
#include "session_error.hpp"

#include <fmt/format.h>
#include <ovrin-proto/protocol.hpp>

namespace ovrin::net {

SessionError SessionError::transport(transport::TransportError error) {
  SessionError out(Kind::Transport, error.text());
  out.typed_ = std::move(error);
  return out;
}

SessionError SessionError::io(std::error_code error) {
  SessionError out(Kind::Io, error.message());
  out.typed_ = error;
  return out;
}

SessionError SessionError::decoder(sw::CpuCodecError error) {
  SessionError out(Kind::Decoder, error.text());
  out.typed_ = std::move(error);
  return out;
}

// Callable only on an rvalue and moved into the result, so a chain such as
// ended_by_host(...).context(...) keeps the kind and typed cause while only the text becomes the
// newest context.
SessionError SessionError::context(std::string message) && {
  contexts_.push_back(std::move(message));
  return std::move(*this);
}

SessionError session_error_from_server(std::uint16_t code, const std::string& message) {
  // The incompatible test comes first, so a code it accepts is never checked against
  // ERROR_HOST_ENDED; every code that neither test matches becomes a plain formatted message.
  if (proto::is_incompatible_code(code)) return SessionError::incompatible(message);
  if (code == proto::ERROR_HOST_ENDED) return SessionError::ended_by_host(message);
  return SessionError::message(fmt::format("server error {}: {}", code, message));
}

}  // namespace ovrin::net
