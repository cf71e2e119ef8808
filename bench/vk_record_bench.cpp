// CPU cost of recording one frame's GPU work: the decoder's recombine and the encoder's
// split (descriptor pool reset, set, five-binding update, barriers, push constants,
// dispatch), next to an empty submission's round trip on the same queue. Recording only:
// shader timings on a software device say nothing about GPUs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "device_support.hpp"

namespace {

using namespace ovrin::vk;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr VkImageUsageFlags plane_usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

template <class T>
T take(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "vk_record_bench: %s\n", result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The first device with a compute queue: the GPU when there is one, whose driver's
// recording cost is what matters.
const Result<SharedGpuContext>& opened_device() {
  static const Result<SharedGpuContext> opened = open_compute_context();
  return opened;
}

const SharedGpuContext& device(benchmark::State& state) {
  static const SharedGpuContext none;
  const auto& opened = opened_device();
  if (!opened) {
    state.SkipWithError(("no Vulkan device: " + opened.error().message()).c_str());
    return none;
  }
  return *opened;
}

// Times `record` alone: the command buffer is begun and ended around it, never submitted.
template <class Record>
void time_recordings(benchmark::State& state, CommandContext& commands, Record&& record) {
  const auto& gpu = *commands.context();
  for (auto _ : state) {
    VkCommandBuffer cmd = take(commands.begin());
    const auto start = std::chrono::steady_clock::now();
    if (auto ok = record(cmd); !ok) state.SkipWithError(ok.error().message().c_str());
    const auto stop = std::chrono::steady_clock::now();
    gpu.fns.vkEndCommandBuffer(cmd);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

void BM_RecordDecoderRecombine(benchmark::State& state) {
  const SharedGpuContext& gpu = device(state);
  if (!gpu) return;
  CommandContext commands = take(new_command_context(gpu, gpu->compute_family, gpu->compute_queue));
  ComputePass pass = take(create_recombine_pass(gpu));
  GpuImage main = take(create_plane_images(gpu, width, height, plane_usage));
  GpuImage aux = take(create_plane_images(gpu, width, height, plane_usage));
  GpuImage output = testing::create_output_image(gpu, width, height);
  time_recordings(state, commands, [&](VkCommandBuffer cmd) {
    return record_decoder_recombine(cmd, main, &aux, output, pass, width, height, 1);
  });
}

void BM_RecordEncoderSplit(benchmark::State& state) {
  const SharedGpuContext& gpu = device(state);
  if (!gpu) return;
  CommandContext commands = take(new_command_context(gpu, gpu->compute_family, gpu->compute_queue));
  ComputePass pass = take(create_split_pass(gpu));
  GpuImage source = take(create_bgra_image(gpu, width, height));
  GpuImage main = take(create_plane_images(gpu, width, height, plane_usage));
  GpuImage aux = take(create_plane_images(gpu, width, height, plane_usage));
  SplitTarget main_target{&main, nullptr, {}};
  SplitTarget aux_target{&aux, nullptr, {}};
  time_recordings(state, commands, [&](VkCommandBuffer cmd) {
    // Each frame starts from the layouts a finished frame leaves behind.
    source.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    main.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    aux.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    return record_encoder_split(cmd, source, main_target, &aux_target, pass, width, height, 0);
  });
}

void BM_SubmitEmptyRoundTrip(benchmark::State& state) {
  const SharedGpuContext& gpu = device(state);
  if (!gpu) return;
  CommandContext commands = take(new_command_context(gpu, gpu->compute_family, gpu->compute_queue));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    take(submit_commands(commands, {}, {}, true,
                         [](VkCommandBuffer) -> Result<void> { return {}; }));
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

BENCHMARK(BM_RecordDecoderRecombine)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordEncoderSplit)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitEmptyRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (const auto& opened = opened_device()) {
    benchmark::AddCustomContext("vulkan_device", (*opened)->name + " (" + (*opened)->driver + ")");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
