/*
 * Parses human-written bit rates such as "10M" into whole bits per second, and comma-separated
 * "seconds:rate" schedules into a list of steps. Both rest on parse_number, which accepts only a
 * complete, finite, non-negative decimal. parse_rate strips an optional k/m/g suffix before
 * calling it and then scales and rounds. parse_schedule splits the text on commas and then on the
 * first colon, sending the time part to parse_number and the rate part to parse_rate.
 */
#include "throttle-relay/units.hpp"

#include <charconv>
#include <cmath>

namespace ovrin::testing {

namespace {

// from_chars must consume the whole text, so "1.5x" fails through ptr != end. Zero is accepted,
// and `what` only names the field in the error message.
tl::expected<double, std::string> parse_number(std::string_view text, std::string_view what) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars can read "inf" and "nan", so isfinite is what rejects them.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) {
    return tl::unexpected("invalid " + std::string(what) + " \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_rate(std::string_view text) {
  double scale = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    // The suffix is case-insensitive and 'm' means mega, not milli: "1.5k" leaves digits "1.5"
    // with scale 1000, giving 1500.
    switch (digits.back()) {
      case 'k': case 'K': scale = 1e3; break;
      case 'm': case 'M': scale = 1e6; break;
      case 'g': case 'G': scale = 1e9; break;
      default: break;
    }
    // A bare "k" leaves empty digits, which parse_number rejects.
    if (scale != 1) digits.remove_suffix(1);
  }
  auto number = parse_number(digits, "rate");
  // The error quotes the original text, suffix included, rather than parse_number's message about
  // the stripped digits.
  if (!number) return tl::unexpected("invalid rate \"" + std::string(text) + "\"");
  // Fractions round to the nearest bit: "1.0004k" gives 1000.4, which rounds to 1000.
  const double bps = std::round(*number * scale);
  if (bps > 1e15) return tl::unexpected("rate \"" + std::string(text) + "\" is too large");
  // Only an exact zero may become 0 bit/s: "0.4" rounds to 0 and is rejected here, while "0"
  // passes.
  if (*number > 0 && bps < 1) return tl::unexpected("rate \"" + std::string(text) + "\" is below 1 bit/s");
  return static_cast<std::uint64_t>(bps);
}

tl::expected<std::vector<RateStep>, std::string> parse_schedule(std::string_view text) {
  std::vector<RateStep> steps;
  // The loop runs at least once, so an empty schedule fails as an item "" with no colon instead of
  // returning no steps.
  while (!text.empty() || steps.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos) {
      return tl::unexpected("schedule step \"" + std::string(item) + "\" is not seconds:rate");
    }
    auto at = parse_number(item.substr(0, colon), "schedule time");
    if (!at) return tl::unexpected(at.error());
    auto rate = parse_rate(item.substr(colon + 1));
    if (!rate) return tl::unexpected(rate.error());
    // Equal times are allowed; only a step earlier than its predecessor is refused.
    if (!steps.empty() && *at < steps.back().at_s) {
      return tl::unexpected("schedule step \"" + std::string(item) + "\" is earlier than the one before");
    }
    steps.push_back({*at, *rate});
    // "0:1M," empties the text after its first item; without this check the loop would end and
    // silently accept the trailing comma.
    if (comma != std::string_view::npos && text.empty()) {
      return tl::unexpected(std::string("schedule ends with a comma"));
    }
  }
  return steps;
}

}  // namespace ovrin::testing
