#pragma once
// One visitor out of several lambdas, for std::visit: a variant alternative without a
// lambda that takes it fails to compile, so every new kind must be handled where it lands.

namespace ovrin::server {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace ovrin::server
