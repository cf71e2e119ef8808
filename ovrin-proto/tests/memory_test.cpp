// Hostile bodies must not make the decoder allocate beyond a small multiple of the body
// itself: declared lengths are checked before allocating, and deep nesting is skipped
// with a compact stack instead of recursion. Global operator new is replaced in this
// program to watch the peak of live heap bytes.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>

#include "hex.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p != nullptr) {
    g_live -= malloc_usable_size(p);
    std::free(p);
  }
}

// Heap bytes at the highest point while `run` ran, above what was live before it.
template <class Run>
std::size_t peak_during(Run run) {
  const std::size_t base = g_live.load();
  g_peak = base;
  run();
  return g_peak.load() - base;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace ovrin::proto {
namespace {

using test::hex;

constexpr std::size_t kBody = 1 << 20;

TEST(DecodeMemory, DeclaredLengthsBeyondTheBodyAllocateNothing) {
  const char* bodies[] = {
      // Error whose message claims 2^63 - 1 bytes.
      "82 09 82 19 01 01 7B 7F FF FF FF FF FF FF FF 61",
      // StreamConfig whose extradata claims 4 GiB.
      "82 01 8B 01 02 F6 10 08 19 03 E8 5A FF FF FF FF 00",
      // HelloAck whose outputs claim 2^32 entries, and one whose field list claims 2^64 - 1.
      "82 00 84 01 82 F4 60 9B 00 00 00 01 00 00 00 00 80",
      "82 00 9B FF FF FF FF FF FF FF FF 01",
      // An unknown trailing field: a map claiming 2^62 pairs.
      "82 0C 82 05 BB 40 00 00 00 00 00 00 00 00",
  };
  for (const char* text : bodies) {
    auto body = hex(text);
    body.resize(kBody, 0x00);  // plenty of bytes left, still far fewer than declared
    std::size_t peak = peak_during([&] {
      auto msg = decode_server_msg(body);
      ASSERT_FALSE(msg) << text;
      EXPECT_EQ(msg.error().kind, DecodeErrorKind::EndOfInput) << text;
    });
    EXPECT_LT(peak, 4096U) << text;
  }
}

TEST(DecodeMemory, AMillionLevelsOfNestingAreSkippedInLittleMemory) {
  // Pong{t, server_now_ms} followed by an unknown third element nested ~a million deep.
  const auto with_third = [](const std::vector<std::uint8_t>& nested) {
    auto body = hex("82 08 83 01 02");
    body.insert(body.end(), nested.begin(), nested.end());
    return body;
  };
  const std::size_t depth = kBody - 16;

  std::vector<std::uint8_t> definite(depth, 0x81);
  definite.push_back(0x00);
  std::vector<std::uint8_t> indefinite(depth / 2, 0x9F);
  indefinite.insert(indefinite.end(), depth / 2, 0xFF);
  // Alternating indefinite and definite lists, which cannot share a level.
  std::vector<std::uint8_t> mixed;
  for (std::size_t i = 0; i < depth / 4; ++i) {
    mixed.push_back(0x9F);
    mixed.push_back(0x82);
  }
  mixed.push_back(0x00);
  for (std::size_t i = 0; i < depth / 4; ++i) {
    mixed.push_back(0x00);
    mixed.push_back(0xFF);
  }

  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::size_t limit;
  };
  const Case cases[] = {
      {"definite", with_third(definite), 4096},
      {"indefinite", with_third(indefinite), 4096},
      {"mixed", with_third(mixed), kBody},
  };
  for (const auto& c : cases) {
    std::size_t peak = peak_during([&] {
      auto msg = decode_server_msg(c.body);
      ASSERT_TRUE(msg) << c.name << ": " << msg.error().text();
      EXPECT_EQ(std::get<ServerMsg::Pong>(*msg), (ServerMsg::Pong{1, 2}));
    });
    EXPECT_LT(peak, c.limit) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::proto
