// Chunking of large target texts: one huge piece (the front end disabled) and
// very many short pieces (the front end's sentence split of a long text).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "src/cadence_runner/chunking.h"

namespace {

using velmora::cadence_runner::merge_short_synthesis_chunks;

constexpr std::size_t ONE_MIB = std::size_t{1} << 20;

// Mixed English and Chinese text with the punctuation a front end would see.
std::u32string mixed_text(std::size_t length, unsigned seed) {
  static const std::u32string_view UNITS[] = {U"the ", U"voice ", U"model ", U"speaks ", U"slowly",
                                              U"你好", U"世界",   U"今天",   U"天气",    U"很好",
                                              U"。",   U"，",     U", ",     U". ",      U"! ",
                                              U"？",   U"、",     U"……",     U"; ",      U" "};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(UNITS) - 1);
  std::u32string text;
  while (text.size() < length) text += UNITS[pick(rng)];
  text.resize(length);
  return text;
}

std::u32string prompt_of(std::size_t length) { return std::u32string(length, U'p'); }

// One piece of 1 Mi code points (more than 1 MiB as UTF-8).
void BM_MergeOneMiBSinglePiece(benchmark::State& state) {
  const std::vector<std::u32string> pieces = {mixed_text(ONE_MIB, 1)};
  const std::u32string prompt = prompt_of(43);
  for (auto _ : state) {
    benchmark::DoNotOptimize(merge_short_synthesis_chunks(pieces, prompt));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(ONE_MIB));
}
BENCHMARK(BM_MergeOneMiBSinglePiece)->Unit(benchmark::kMillisecond);

// Worst case for the cut search: no punctuation at all, so every cut scans the
// whole window for both mark sets before falling back to the hard limit.
void BM_MergeOneMiBWithoutMarks(benchmark::State& state) {
  const std::vector<std::u32string> pieces = {std::u32string(ONE_MIB, U'字')};
  const std::u32string prompt = prompt_of(43);
  for (auto _ : state) {
    benchmark::DoNotOptimize(merge_short_synthesis_chunks(pieces, prompt));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(ONE_MIB));
}
BENCHMARK(BM_MergeOneMiBWithoutMarks)->Unit(benchmark::kMillisecond);

// 100,000 pieces of 5 to 30 characters; the argument is the prompt length
// (43: usual minimum of 22; 250: maximum enforced while merging).
void BM_MergeManyShortPieces(benchmark::State& state) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<std::size_t> length(5, 30);
  std::vector<std::u32string> pieces;
  for (unsigned i = 0; i < 100000; ++i) pieces.push_back(mixed_text(length(rng), i));
  const std::u32string prompt = prompt_of(std::size_t(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(merge_short_synthesis_chunks(pieces, prompt));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(pieces.size()));
}
BENCHMARK(BM_MergeManyShortPieces)->Arg(43)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace
