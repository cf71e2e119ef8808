#pragma once
// The one error a connection attempt or session ends with: a typed cause, optionally
// wrapped in context messages. Its text is the outermost message only.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <ovrin-sw/cpu_codec_error.hpp>
#include <ovrin-transport/error.hpp>

namespace ovrin::net {

class SessionError {
 public:
  enum class Kind : std::uint8_t {
    Incompatible,  // the server cannot work with this client
    EndedByHost,   // the server ended the session
    Transport,     // the framed transport failed
    Io,            // an operating-system failure
    Decoder,       // the stream's decoder failed
    Message,       // a plain message
  };

  [[nodiscard]] static SessionError incompatible(std::string reason) { return {Kind::Incompatible, std::move(reason)}; }
  [[nodiscard]] static SessionError ended_by_host(std::string text) { return {Kind::EndedByHost, std::move(text)}; }
  [[nodiscard]] static SessionError transport(transport::TransportError error);
  [[nodiscard]] static SessionError io(std::error_code error);
  // An operating-system failure with a text of its own.
  [[nodiscard]] static SessionError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static SessionError decoder(sw::CpuCodecError error);
  [[nodiscard]] static SessionError message(std::string text) { return {Kind::Message, std::move(text)}; }

  // Wraps the error in a context message, which becomes its text.
  [[nodiscard]] SessionError context(std::string message) &&;

  [[nodiscard]] Kind kind() const { return kind_; }
  // The typed cause's own text (the reason of Incompatible, the host's text, ...).
  [[nodiscard]] const std::string& cause_text() const { return cause_; }
  // The component's error the cause began as: none for a plain message or a text of
  // its own.
  using Typed = std::variant<std::monostate, transport::TransportError, std::error_code, sw::CpuCodecError>;
  [[nodiscard]] const Typed& typed_cause() const { return typed_; }
  // The outermost message.
  [[nodiscard]] const std::string& text() const { return contexts_.empty() ? cause_ : contexts_.back(); }

 private:
  SessionError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
  Typed typed_;
  std::vector<std::string> contexts_;  // innermost first
};

// The error a server's `Error` message ends the session with: codes 1 to 255 are
// Incompatible, 257 EndedByHost, anything else "server error {}: {}".
[[nodiscard]] SessionError session_error_from_server(std::uint16_t code, const std::string& message);

}  // namespace ovrin::net
