// Cost of checking a format label against the catalogue (the observer does it once per recorded
// engine and once per stored timing record).
#include <benchmark/benchmark.h>

#include <string_view>

#include "codecs/format_catalogue.h"

namespace {

void BM_ParseKnownLabel(benchmark::State& state) {
  constexpr std::string_view kLabels[] = {"ZIP", "tar.gz", "Snappy", "sublime-package", "7z", "rar5"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvanta::parse_format_label(kLabels[i++ % std::size(kLabels)]));
  }
}
BENCHMARK(BM_ParseKnownLabel);

void BM_ParseUnknownLabel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::parse_format_label("tar.gz2"));
}
BENCHMARK(BM_ParseUnknownLabel);

void BM_FindCreatableFormat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::find_creatable_format("wim"));
}
BENCHMARK(BM_FindCreatableFormat);

}  // namespace
