#pragma once
// A failure with its chain of causes, outermost context first, as the server reports
// it: one line for the client ("a: b: c") and a multi-line report on exit. A failure that
// began as a component's error keeps that error, typed, as its root cause, so a caller
// higher up can still tell its kind (an encoder that is unsupported, not failed).

#include <any>
#include <concepts>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::server {

class Failure {
 public:
  explicit Failure(std::string message) { chain_.push_back(std::move(message)); }

  // A component's error (any copyable type with text()): its text is the innermost
  // message, the error itself the root cause.
  template <class Error>
    requires std::copy_constructible<Error> && requires(const Error& error) {
      { error.text() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static Failure caused_by(Error error) {
    Failure failure{std::string(error.text())};
    failure.cause_ = std::move(error);
    return failure;
  }

  // The root cause when it is an `Error`; null when it is another type or there is none.
  template <class Error>
  [[nodiscard]] const Error* cause() const {
    return std::any_cast<Error>(&cause_);
  }

  // Wraps this failure under an outer context. Out of line: GCC 12 inlining it warns
  // falsely (array-bounds) about the string it moves.
  [[nodiscard]] Failure context(std::string outer) &&;

  // The outermost message alone.
  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // Outermost context first, each cause after ": ".
  [[nodiscard]] std::string full_text() const {
    std::string text;
    for (const auto& part : chain_) {
      if (!text.empty()) text += ": ";
      text += part;
    }
    return text;
  }

  // "Error: outer" and, when there are causes, a blank line, "Caused by:" and one
  // indented line per cause.
  [[nodiscard]] std::string report() const {
    std::string text = "Error: " + chain_.front() + "\n";
    if (chain_.size() > 1) {
      text += "\nCaused by:\n";
      for (std::size_t i = 1; i < chain_.size(); ++i) text += "    " + chain_[i] + "\n";
    }
    return text;
  }

 private:
  std::vector<std::string> chain_;
  std::any cause_;
};

}  // namespace ovrin::server
