#pragma once
// The parser's view of a BitReader: the first failure sticks, and every read after it
// gives 0 without touching the data, so a parse reads like the syntax table and checks
// for failure only where a value steers what comes next.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ovrin-va/error.hpp"
#include "ovrin-va/h264/annexb.hpp"

namespace ovrin::va {

class HeaderReader {
 public:
  explicit HeaderReader(std::span<const std::uint8_t> rbsp) : reader_(rbsp) {}

  bool flag();
  std::uint32_t bits(std::uint32_t n);
  std::uint32_t ue();
  std::int32_t se();
  std::uint32_t ue_max(std::uint32_t max, std::string_view field);
  std::int32_t se_range(std::int32_t min, std::int32_t max, std::string_view field);

  // Records a refusal unless something failed before.
  void refuse(std::string_view text);

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] VaError take_error() { return std::move(*error_); }
  [[nodiscard]] std::size_t pos() const { return reader_.pos(); }
  // True when a bit before the RBSP's stop bit is still unread.
  [[nodiscard]] bool more_rbsp_data() const;

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return *value;
    error_ = std::move(value.error());
    return T{};
  }

  BitReader reader_;
  std::optional<VaError> error_;
};

}  // namespace ovrin::va
