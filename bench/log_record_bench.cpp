// The cost of the record step in the log call: an accepted message with no outputs, first
// without the record step, then with it installed and nobody listening (one atomic load),
// then with a channel reader that gets every record (the record is built and written).
#include <benchmark/benchmark.h>

#include "libbsv/bsv_channel.h"
#include "libbsv/net/bsv_net.h"
#include "liblog/log2.h"

namespace {

log2_ctx* quiet_ctx() {
    static log2_ctx* ctx = [] {
        log2_ctx* c = log2_ctx_new();
        log2_ioctl_int(c, LOG2_CMD_CONSOLE_ON, 0);
        return c;
    }();
    return ctx;
}

void log_loop(benchmark::State& state) {
    log2_ctx* ctx = quiet_ctx();
    for (auto _ : state)
        log2_printf(ctx, LOG2_INFO, "dd_a", __FILE__, __LINE__, __func__, "block %d done\n", 7);
}

void BM_LogCall_NoRecordStep(benchmark::State& state) {
    log_loop(state);
}

void BM_LogCall_RecordStepNobodyListens(benchmark::State& state) {
    log_bsv_output_init();
    log_loop(state);
}

void BM_LogCall_RecordStepWithReader(benchmark::State& state) {
    log_bsv_output_init();
    char err[BSV_ERR_SIZE];
    bsv_reader* r = bsv_open("log?bsv_rbuf_size=64k", err);
    log_loop(state);
    bsv_close(r);
}

}  // namespace

// In this order: the record step cannot be taken out again once installed.
BENCHMARK(BM_LogCall_NoRecordStep);
BENCHMARK(BM_LogCall_RecordStepNobodyListens);
BENCHMARK(BM_LogCall_RecordStepWithReader);
BENCHMARK_MAIN();
