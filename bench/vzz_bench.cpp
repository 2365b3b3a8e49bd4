// vzz images against their peers on one fixture made of a third each of zeros, random
// bytes and text (VZ_BENCH_MB MiB, 1024 by default, in $TMPDIR or /tmp): writing an image
// through the library (64 KiB and 1 MiB blocks) beside `lz4 -1` of the same file and a
// plain copy by GNU dd (bs=1M); reading the image back beside `lz4 -d` to /dev/null;
// and, when the command is built, the same through vzdd (bs=1M) with a plain vzdd copy.
// Each case runs once, timed by the wall clock; the counters hold the ratio (image / fixture) and
// the image size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libvzz/vzz.h"

namespace {

// Paths and size in bytes of the shared input. The output images and copies go into the same
// directory, so removing dir cleans up everything.
struct fixture {
    std::string dir;
    std::string src;
    size_t size = 0;
};

std::string file_in(const fixture& f, const char* name) {
    return f.dir + "/" + name;
}

// Size found by seeking to the end, or -1 if the file cannot be opened.
long long file_size(const std::string& p) {
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr)
        return -1;
    fseek(f, 0, SEEK_END);
    const long long n = ftell(f);
    fclose(f);
    return n;
}

// The fixture file, made once: 1 MiB runs of zeros, random bytes and text in turn.
const fixture& the_fixture() {
    static fixture f = [] {
        fixture r;
        const char* tmp = getenv("TMPDIR");
        const char* mb = getenv("VZ_BENCH_MB");
        // MiB to bytes: 1024 becomes 1073741824. The size is therefore a whole number of 1 MiB
        // runs, which the write loop below relies on.
        r.size = size_t(mb != nullptr ? atoi(mb) : 1024) << 20;
        // The process id keeps the files of two simultaneous runs apart.
        r.dir =
            std::string(tmp != nullptr ? tmp : "/tmp") + "/vzz_bench_" + std::to_string(getpid());
        std::string cmd = "mkdir -p '" + r.dir + "'";
        if (system(cmd.c_str()) != 0)
            abort();
        r.src = r.dir + "/src.bin";
        FILE* out = fopen(r.src.c_str(), "wb");
        std::vector<unsigned char> run(1 << 20);
        std::mt19937 rng(7);
        const char text[] = "convert and copy a file, block by block, with hashes and a summary\n";
        for (size_t i = 0; i < r.size >> 20; i++) {
            for (size_t j = 0; j < run.size(); j++) {
                // The kind changes with each 1 MiB run, not within one. 1024 runs give 342 of
                // zeros, 341 random and 341 of text.
                switch (i % 3) {
                    case 0:
                        run[j] = 0;
                        break;
                    case 1:
                        run[j] = static_cast<unsigned char>(rng());
                        break;
                    default:
                        // Subtracting 1 leaves out the terminating NUL, so the sentence repeats
                        // without zero bytes between copies.
                        run[j] = static_cast<unsigned char>(text[j % (sizeof text - 1)]);
                }
            }
            fwrite(run.data(), 1, run.size(), out);
        }
        fclose(out);
        return r;
    }();
    return f;
}

// Shared ending of the cases, called after the timing loop. The rate counts fixture bytes, not
// image bytes, so that cases with different image sizes stay comparable. A 512 MiB image of a 1024
// MiB fixture gives a ratio of 0.5.
void finish(benchmark::State& st, const fixture& f, const std::string& out) {
    st.SetBytesProcessed(static_cast<int64_t>(f.size) * st.iterations());
    const long long n = file_size(out);
    st.counters["image_MiB"] = static_cast<double>(n) / (1 << 20);
    st.counters["ratio"] = static_cast<double>(n) / static_cast<double>(f.size);
}

// Runs once for each Arg, the block length in bytes, and writes the same out.vzz each time. The
// file left by the last run is what BM_vzz_read opens.
void BM_vzz_write(benchmark::State& st) {
    const fixture& f = the_fixture();
    const auto bl = static_cast<uint32_t>(st.range(0));
    const std::string img = file_in(f, "out.vzz");
    std::vector<unsigned char> buf(bl);
    for (auto _ : st) {
        FILE* in = fopen(f.src.c_str(), "rb");
        errp e{};
        vzz_handle* h = vzz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC, &e);
        // The block length is set before any data is written, and reads from the fixture use the
        // same length, so each vzz_pwrite passes one block.
        if (in == nullptr || h == nullptr || vzz_set_block_len(h, bl) != 0)
            st.SkipWithError("open");
        size_t n;
        while (h != nullptr && (n = fread(buf.data(), 1, bl, in)) > 0) {
            // No offset is tracked here: the loop passes -1 and relies on each call continuing
            // where the last one ended.
            if (vzz_pwrite(h, -1, buf.data(), static_cast<int32_t>(n)) != static_cast<int>(n)) {
                st.SkipWithError(errp_msg(&e));
                break;
            }
        }
        if (h != nullptr) {
            // Done while the handle is still open, and inside the loop, so finishing the image
            // counts as part of the write time.
            vzz_woff_cache_write_to_file(h);
            vzz_close(h);
        }
        if (in != nullptr)
            fclose(in);
    }
    finish(st, f, img);
}

// Needs the out.vzz left by BM_vzz_write. If that case was filtered out, the open fails and the
// case is reported as an error.
void BM_vzz_read(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string img = file_in(f, "out.vzz");
    std::vector<unsigned char> buf(1 << 20);
    for (auto _ : st) {
        errp e{};
        vzz_handle* h = vzz_open(img.c_str(), OS_FILE_RDONLY, &e);
        if (h == nullptr) {
            st.SkipWithError("open");
            break;
        }
        int64_t n;
        size_t total = 0;
        while ((n = vzz_pread(h, -1, buf.data(), static_cast<int64_t>(buf.size()))) > 0) {
            benchmark::DoNotOptimize(buf.data());
            total += static_cast<size_t>(n);
        }
        // The loop ends on 0 at the end of the data or on a negative value for an error. Comparing
        // the total with the fixture size keeps an image that ends early from passing as a fast
        // read.
        if (n < 0 || total != f.size)
            st.SkipWithError(n < 0 ? errp_msg(&e) : "short read");
        vzz_close(h);
    }
    finish(st, f, img);
}

// Times a whole shell command, process start included; a non-zero exit status marks the case as
// failed. The out path is used only for the reported size.
void run_peer(benchmark::State& st, const std::string& cmd, const std::string& out) {
    const fixture& f = the_fixture();
    for (auto _ : st) {
        if (system(cmd.c_str()) != 0)
            st.SkipWithError(cmd.c_str());
    }
    finish(st, f, out);
}

void BM_lz4_1(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string out = file_in(f, "out.lz4");
    run_peer(st, "lz4 -1 -q -f '" + f.src + "' '" + out + "'", out);
}

// Here out is the input, written earlier by BM_lz4_1, so the reported ratio is that of the
// compressed file.
void BM_lz4_d(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string out = file_in(f, "out.lz4");
    run_peer(st, "lz4 -d -q -c '" + out + "' > /dev/null", out);
}

void BM_dd_copy(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string out = file_in(f, "out.raw");
    // Nothing asks dd to sync, so the time may end with data still in the page cache.
    run_peer(st, "dd if='" + f.src + "' of='" + out + "' bs=1M status=none", out);
}

#ifdef VZDD_BIN
// The same through the vzdd command: image, plain copy, and the image read back.
void BM_vzdd_vzz_write(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string out = file_in(f, "cmd.vzz");
    // The old image is removed first so that vzdd starts without an output file; the rm is inside
    // the timed command.
    run_peer(st,
             std::string("rm -f '") + out + "' && " + VZDD_BIN + " if='" + f.src + "' of='" + out +
                 "' bs=1M 2>/dev/null",
             out);
}

void BM_vzdd_plain(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string out = file_in(f, "cmd.raw");
    run_peer(st, std::string(VZDD_BIN) + " if='" + f.src + "' of='" + out + "' bs=1M 2>/dev/null",
             out);
}

void BM_vzdd_vzz_read(benchmark::State& st) {
    const fixture& f = the_fixture();
    const std::string img = file_in(f, "cmd.vzz");
    run_peer(st, std::string(VZDD_BIN) + " if='" + img + "' of=/dev/null bs=1M 2>/dev/null", img);
}

// Benchmarks run in the order registered, so the write must stay ahead of the read that uses its
// cmd.vzz. Real time is needed because the work happens in a child process, whose CPU time is not
// counted here.
BENCHMARK(BM_vzdd_vzz_write)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vzdd_plain)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vzdd_vzz_read)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// Registered before BM_vzz_read, with 1 MiB as the last Arg, so the image read back is the one
// with 1 MiB blocks.
BENCHMARK(BM_vzz_write)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dd_copy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vzz_read)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_d)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The directory is removed only after all cases, since the read cases use files left by the
    // write cases. The exit status reflects this removal, not the benchmark results.
    const std::string cmd = "rm -rf '" + the_fixture().dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
