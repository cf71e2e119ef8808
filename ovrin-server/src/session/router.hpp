#pragma once
// Hands each client message to the one service that takes its kind. The takers are named
// by type when the router is declared, so the routing is checked when it is compiled: a
// ClientMsg kind that no taker (or more than one) takes is a compile error.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <variant>

#include <ovrin-proto/client_msg.hpp>

#include "session/service.hpp"

namespace ovrin::server {

template <class Msg, class... Takers>
inline constexpr std::size_t takers_of = (std::size_t{std::is_base_of_v<TakesOne<Msg>, Takers>} + ... + 0);

template <class... Takers>
class MessageRouter {
 public:
  explicit MessageRouter(Takers&... takers) : takers_(&takers...) {}

  DispatchOutcome route(proto::ClientMsg& message) {
    return std::visit(
        [this]<class Msg>(Msg& msg) -> DispatchOutcome {
          static_assert(takers_of<Msg, Takers...> > 0, "a ClientMsg kind that no session service takes");
          static_assert(takers_of<Msg, Takers...> < 2, "a ClientMsg kind that two session services take");
          return deliver<0>(msg);
        },
        static_cast<proto::client_msg::Variant&>(message));
  }

 private:
  template <std::size_t I, class Msg>
  DispatchOutcome deliver(Msg& msg) {
    using Taker = std::remove_pointer_t<std::tuple_element_t<I, std::tuple<Takers*...>>>;
    if constexpr (std::is_base_of_v<TakesOne<Msg>, Taker>) {
      return static_cast<TakesOne<Msg>&>(*std::get<I>(takers_)).take(msg);
    } else {
      return deliver<I + 1>(msg);
    }
  }

  std::tuple<Takers*...> takers_;
};

}  // namespace ovrin::server
