#pragma once
// Shared by the VA tests: stderr capture of the structured log.

#include <gtest/gtest.h>

#include <string>

#include <ovrin-log/log.hpp>

namespace ovrin::va::testing {

template <class Body>
std::string capture_log(std::string_view filter, Body&& body) {
  log::init(*log::parse_filter(filter), false);
  ::testing::internal::CaptureStderr();
  body();
  std::string out = ::testing::internal::GetCapturedStderr();
  log::init(log::Filter{}, false);
  return out;
}

}  // namespace ovrin::va::testing
