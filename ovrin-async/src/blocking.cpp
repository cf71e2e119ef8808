#include "ovrin-async/blocking.hpp"

#include <atomic>

namespace ovrin::async {
namespace {

std::atomic<std::size_t> jobs_in_flight{0};

}  // namespace

namespace detail {

asio::thread_pool& blocking_pool() {
  // File reads and writes of transfers; a few workers keep several transfers moving.
  static asio::thread_pool pool(4);
  return pool;
}

void blocking_job_started() { jobs_in_flight.fetch_add(1); }
void blocking_job_finished() { jobs_in_flight.fetch_sub(1); }

}  // namespace detail

std::size_t blocking_jobs_in_flight() { return jobs_in_flight.load(); }

}  // namespace ovrin::async
