#pragma once

// The floor of a broker return measured to its client text on one thread: a copy of the
// payload made shared, handed over a locked deque and taken off again, and the same message
// written (a built JSON object copied and dumped). No road from a broker callback to a client
// message can do less.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace bench_floor {

template <typename Payload>
void handOverAndWrite(benchmark::State& state, const Payload& model,
                      const nlohmann::json& message) {
    std::mutex m;
    std::deque<std::shared_ptr<void>> bus;
    for (auto _ : state) {
        {
            auto payload = std::make_shared<Payload>(model);
            std::lock_guard<std::mutex> lock(m);
            bus.push_back(std::move(payload));
        }
        std::shared_ptr<void> taken;
        {
            std::lock_guard<std::mutex> lock(m);
            taken = std::move(bus.front());
            bus.pop_front();
        }
        benchmark::DoNotOptimize(taken.get());
        const nlohmann::json copy = message;
        const std::string text = copy.dump();
        benchmark::DoNotOptimize(text.data());
    }
}

}  // namespace bench_floor
