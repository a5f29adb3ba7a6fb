// The listener's hot pure paths: rendering and splitting event lines, decoding
// frames, reading the pulse file and finding the next pulse; and the look-up of a
// loopback socket's owner that every connection costs the listener and the sender.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listener/events.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "wire/frames.h"

namespace {

std::string body_of(std::int64_t size) {
    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    const std::string words = "the quick <brown> fox & \"jumps\" over 'lazy' dogs\n";
    while (body.size() < static_cast<std::size_t>(size)) body += words;
    body.resize(static_cast<std::size_t>(size));
    return body;
}

void BM_RenderAndChunkEvent(benchmark::State& state) {
    const std::string body = body_of(state.range(0));
    for (auto _ : state) {
        auto line = qiv::render_event("me", "peer", body);
        auto parts = qiv::chunk_event(*line, qiv::kEventPartLimit);
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RenderAndChunkEvent)->Arg(100)->Arg(4096)->Arg(65536);

void BM_DecodeFrame(benchmark::State& state) {
    const std::string frame = qiv::encode_frame("peer", body_of(state.range(0)));
    for (auto _ : state) {
        qiv::FrameDecoder decoder;
        decoder.feed(frame);
        auto text = decoder.take_text();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(100)->Arg(4096)->Arg(65536);

std::filesystem::path pulse_file_with(std::int64_t count) {
    auto path = qiv::platform::temp_dir() / ("qiv-bench-pulses-" + std::to_string(qiv::platform::current_pid()) +
                                             "-" + std::to_string(count) + ".json");
    nlohmann::ordered_json pulses = nlohmann::ordered_json::array();
    const std::int64_t base = qiv::now_secs() + 3600;
    for (std::int64_t i = 0; i < count; ++i) {
        pulses.push_back({{"epoch", base + (i * 7919) % 86400}, {"message", "pulse number " + std::to_string(i)}});
    }
    (void)qiv::write_file(path, pulses.dump(2));
    return path;
}

void BM_LoadPulseFile(benchmark::State& state) {
    const auto path = pulse_file_with(state.range(0));
    for (auto _ : state) {
        auto loaded = qiv::load_pulse_file(path);
        benchmark::DoNotOptimize(loaded);
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
BENCHMARK(BM_LoadPulseFile)->Arg(10)->Arg(1000)->Arg(10000);

void BM_NextFutureEpoch(benchmark::State& state) {
    const auto path = pulse_file_with(state.range(0));
    const auto entries = qiv::load_pulse_file(path).entries;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    for (auto _ : state) {
        auto next = qiv::next_future_epoch(entries);
        benchmark::DoNotOptimize(next);
    }
}
BENCHMARK(BM_NextFutureEpoch)->Arg(10)->Arg(1000)->Arg(10000);

/// One loopback connection of this process, both ends open.
struct LoopbackPair {
    qiv::platform::Socket listening, client, server;
    LoopbackPair() {
        listening = std::move(*qiv::platform::tcp_listen_loopback());
        client = std::move(*qiv::platform::connect_with_timeout(*qiv::platform::local_address(listening), 2000));
        server = std::move(*qiv::platform::accept_connection(listening));
    }
};

void BM_PeerSocketOwner(benchmark::State& state) {
    LoopbackPair pair;
    for (auto _ : state) {
        auto owner = qiv::platform::peer_socket_owner(pair.server);
        if (!owner || !owner->same_user) state.SkipWithError("the own peer was not recognised");
        benchmark::DoNotOptimize(owner);
    }
}
BENCHMARK(BM_PeerSocketOwner);

void BM_ListeningSocketOwner(benchmark::State& state) {
    LoopbackPair pair;
    for (auto _ : state) {
        auto owner = qiv::platform::listening_socket_owner(pair.client);
        if (!owner || !owner->same_user) state.SkipWithError("the own listener was not recognised");
        benchmark::DoNotOptimize(owner);
    }
}
BENCHMARK(BM_ListeningSocketOwner);

}  // namespace

BENCHMARK_MAIN();
