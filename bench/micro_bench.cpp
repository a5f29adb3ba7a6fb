// The listener's hot pure paths: rendering and splitting event lines, decoding
// frames, reading the pulse file and finding the next pulse; and the look-up of a
// loopback socket's owner that every connection costs the listener and the sender.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "listener/event_writer.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "reference_frames.h"
#include "wire/frame_decoder.h"

namespace {

std::string body_of(std::int64_t size) {
    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    const std::string words = "the quick <brown> fox & \"jumps\" over 'lazy' dogs\n";
    while (body.size() < static_cast<std::size_t>(size)) body += words;
    body.resize(static_cast<std::size_t>(size));
    return body;
}

// Text of `size` bytes, cut on a character boundary: ASCII prose (with the
// characters the event escapes), or the same with 35% of its characters
// multi-byte (two, three and four bytes).
enum Kind : std::int64_t { kAscii = 0, kMultiByte = 1 };

std::string text_of(std::int64_t size, std::int64_t kind) {
    if (kind == kAscii) return body_of(size);
    static const char* const kWide[] = {"\xC3\xA4", "\xC3\xB6", "\xCE\xBB", "\xE2\x82\xAC", "\xE4\xB8\xAD",
                                        "\xE6\x96\x87", "\xF0\x9F\x98\x80"};
    const std::string ascii = body_of(4096);
    std::string text;
    text.reserve(static_cast<std::size_t>(size) + 4);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; text.size() < static_cast<std::size_t>(size); ++i) {
        state = state * 1103515245 + 12345;
        if ((state >> 16) % 100 < 35) {
            text += kWide[(state >> 8) % 7];
        } else {
            text += ascii[i % ascii.size()];
        }
    }
    while (text.size() > static_cast<std::size_t>(size)) text.pop_back();
    while (!qiv::is_valid_utf8(text)) text.pop_back();
    return text;
}

void sizes_and_kinds(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {std::int64_t{64} << 10, std::int64_t{16} << 20}) {
        for (std::int64_t kind : {kAscii, kMultiByte}) b->Args({size, kind});
    }
}

// What the listener does with a received message: its lines, escaped and cut
// into parts, handed on in writes of whole lines (here to a sink that drops them).
void BM_RenderAndChunkEvent(benchmark::State& state) {
    const std::string body = text_of(state.range(0), state.range(1));
    const qiv::EventMessage message{"peer", body};
    std::size_t handed = 0;
    const qiv::LineWriter sink = [&](std::string_view lines) {
        handed += lines.size();
        return lines.size();
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(qiv::write_events("me", std::span(&message, 1), false, sink));
    }
    benchmark::DoNotOptimize(handed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RenderAndChunkEvent)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);

// Taking a frame in: the bytes into the text, then the UTF-8 check.
void BM_DecodeFrame(benchmark::State& state) {
    // A text of exactly the size (the body and the wire's final line feed), so that
    // the 16 MiB frame is the largest one taken, not one refused.
    const std::string frame = qiv::encode_frame("", text_of(state.range(0) - 1, state.range(1)));
    for (auto _ : state) {
        qiv::FrameDecoder decoder;
        decoder.feed(frame);
        auto text = decoder.take_text();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);

// The floor for both: copying the same bytes into a fresh buffer.
void BM_CopyBaseline(benchmark::State& state) {
    const std::string text = text_of(state.range(0), state.range(1));
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyBaseline)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);

std::filesystem::path pulse_file_with(std::int64_t count) {
    auto path = qiv::platform::temp_dir() / ("qiv-bench-pulses-" + std::to_string(qiv::platform::current_pid()) +
                                             "-" + std::to_string(count) + ".json");
    nlohmann::ordered_json pulses = nlohmann::ordered_json::array();
    const std::int64_t base = qiv::wall_clock_secs() + 3600;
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
