#pragma once
// The one error of every probe check: an outermost message and the chain of causes under
// it. Each step that passes an error on wraps it in a short context message.

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::probe {

class ProbeError {
 public:
  explicit ProbeError(std::string message) { chain_.push_back(std::move(message)); }

  // Any component error with a text() form, taken as the innermost message.
  template <class E>
    requires requires(const E& e) { { e.text() } -> std::convertible_to<std::string>; }
  explicit ProbeError(const E& error) : ProbeError(std::string(error.text())) {}

  // This error under an outer context message.
  [[nodiscard]] ProbeError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // Every message, outermost first, joined by ": ".
  [[nodiscard]] std::string full_text() const;

  // "Error: outer", then for causes a blank line, "Caused by:" and the causes: one cause
  // indented by four blanks, several numbered from 0 in five columns ("    0: "). Control
  // characters in the messages are escaped.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using ProbeResult = tl::expected<T, ProbeError>;

// A failed result of any component error as a probe error, with an optional context.
template <class E>
[[nodiscard]] tl::unexpected<ProbeError> fail(const E& error) {
  return tl::unexpected(ProbeError(error));
}
[[nodiscard]] inline tl::unexpected<ProbeError> fail(std::string message) {
  return tl::unexpected(ProbeError(std::move(message)));
}

}  // namespace ovrin::probe
