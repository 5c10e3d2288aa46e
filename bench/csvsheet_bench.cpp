// kvsheet's csv store: cells written row by row left to right and right to left (each
// block link walked once from the row cursor), a sparse sheet far down and far right,
// and a whole file loaded and saved through the stream layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kvda.h"
#include "modules/sheet/sheetmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "support/testmodel.h"

namespace {

// A test model with its streams, a context, and a csv sheet on its own buffer.
struct CsvBench {
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  std::string buffer = std::string(kWsDefaultBufsize + 8, '\0');
  wscsvsheet *sheet;

  CsvBench() {
    if (KVDAinit() != 0 || kvinitstreams(model.get()) != 0) abort();
    kvinittmpctx(&ctx, model.get());
    kvmod_setni(kvgetnitable());
    sheet = wscsvnew(&ctx, buffer.data(), kWsDefaultBufsize, nullptr);
  }
  ~CsvBench() {
    wscsvdelete(sheet);
    kvendctx(&ctx);
    kvendstreams(model.get());
    KVDAfinish();
  }
};

void BM_WriteRows(benchmark::State &state) {
  const int rows = static_cast<int>(state.range(0)), cols = 200;
  const bool backwards = state.range(1) != 0;
  for (auto _ : state) {
    CsvBench b;
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < cols; ++i) wscsvops.writenum(b.sheet, r, backwards ? cols - 1 - i : i, i);
    benchmark::DoNotOptimize(b.sheet->lastcol);
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_WriteRows)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

void BM_SparseFarCells(benchmark::State &state) {
  for (auto _ : state) {
    CsvBench b;
    for (int i = 0; i < 1000; ++i) wscsvops.writestr(b.sheet, i * 997, (i * 7919) % 16384, "a text of 16 b..");
    benchmark::DoNotOptimize(b.sheet->capacity);
  }
}
BENCHMARK(BM_SparseFarCells)->Unit(benchmark::kMillisecond);

void BM_LoadSave(benchmark::State &state) {
  const std::string dir = std::filesystem::temp_directory_path() / "kvsheet_bench";
  std::filesystem::create_directories(dir);
  const std::string in = dir + "/in.csv", out = dir + "/out.csv";
  {
    std::ofstream f(in, std::ios::binary);
    for (int r = 0; r < state.range(0); ++r) f << r << ",name" << r << ",\"a, quoted text\"," << r * 0.5 << ",TRUE\n";
  }
  for (auto _ : state) {
    CsvBench b;
    if (wscsvload(b.sheet, in.c_str(), 0, 0) != 0) abort();
    if (kvmod_ni()->openfile(&b.ctx, F_OUTPUT, out.c_str()) < 0) abort();
    wscsvsave(b.sheet);
    kvmod_ni()->closefile(&b.ctx, F_OUTPUT);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(in)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSave)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
