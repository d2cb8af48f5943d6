// Per-operation costs of the media primitives.
//
// FIFO: one push and one pop of the same chunk size on a queue that already
// holds a given number of bytes, so the queue stays at that level. The cost
// must not depend on the bytes held. bytes_per_second counts the bytes moved
// in and out.
// Codec: one 20 ms block encoded, one 33-byte frame decoded, over a stream.

#include <benchmark/benchmark.h>

#include <vector>

#include "cbuffer.h"
#include "cbuffer_mutex.h"
#include "cgsm.h"
#include "cgsm_test_signal.h"

namespace {

template <typename Fifo>
void BM_FifoPushPop(benchmark::State& state)
{
    const unsigned chunk = static_cast<unsigned>(state.range(0));
    const unsigned held = static_cast<unsigned>(state.range(1));
    Fifo fifo(held + chunk);  // a ring just large enough
    std::vector<unsigned char> fill(64 * 1024, 0x55);
    for (unsigned n = 0; n < held;) {
        const unsigned step = std::min<unsigned>(static_cast<unsigned>(fill.size()), held - n);
        fifo.PushDataBack(fill.data(), step);
        n += step;
    }
    std::vector<unsigned char> in(chunk, 0x33), out(chunk);
    for (auto _ : state) {
        fifo.PushDataBack(in.data(), chunk);
        benchmark::DoNotOptimize(fifo.PopDataFront(chunk, out.data()));
        benchmark::ClobberMemory();
    }
    if (fifo.Size() != held)
        state.SkipWithError("queue level drifted");
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk * 2);
}

void FifoArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"chunk", "held"});
    for (int chunk : {33, 340})
        for (int held : {0, 1 << 10, 1 << 16, 1 << 20, 1 << 24})
            b->Args({chunk, held});
}

BENCHMARK_TEMPLATE(BM_FifoPushPop, CBuffer)->Apply(FifoArgs);
BENCHMARK_TEMPLATE(BM_FifoPushPop, CBufferMutex)->Apply(FifoArgs);

const unsigned STREAM_BLOCKS = 250; // 5 s of signal, looped

void BM_Encode(benchmark::State& state)
{
    const std::vector<unsigned char> pcm = codecTestSignal(STREAM_BLOCKS);
    CGSMCodec codec;
    unsigned char frame[CGSMCodec::FRAME_BYTES];
    unsigned b = 0;
    for (auto _ : state) {
        codec.EncodeDataBlock(&pcm[b * CGSMCodec::BLOCK_BYTES], frame);
        benchmark::DoNotOptimize(frame);
        b = (b + 1) % STREAM_BLOCKS;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state)
{
    const std::vector<unsigned char> pcm = codecTestSignal(STREAM_BLOCKS);
    std::vector<unsigned char> frames(STREAM_BLOCKS * CGSMCodec::FRAME_BYTES);
    {
        CGSMCodec encoder;
        for (unsigned b = 0; b < STREAM_BLOCKS; ++b)
            encoder.EncodeDataBlock(&pcm[b * CGSMCodec::BLOCK_BYTES], &frames[b * CGSMCodec::FRAME_BYTES]);
    }
    CGSMCodec codec;
    unsigned char out[CGSMCodec::BLOCK_BYTES];
    unsigned b = 0;
    for (auto _ : state) {
        if (!codec.DecodeDataBlock(out, &frames[b * CGSMCodec::FRAME_BYTES])) {
            state.SkipWithError("frame refused");
            break;
        }
        benchmark::DoNotOptimize(out);
        b = (b + 1) % STREAM_BLOCKS;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

} // namespace

BENCHMARK_MAIN();
