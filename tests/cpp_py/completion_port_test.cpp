// A pass of a loop's completion port: its time budget holds however the
// completions arrive, and what it leaves waits for the next pass.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "binding/binding.h"
#include "bridge/completion_port_py.h"

namespace kestrune {
namespace {

// Each delivery takes a millisecond and queues the next completion, as a
// database thread finishing one operation after another would: a pass that
// swaps in one new completion at a time must still stop at its budget.
class ChainedCompletion final : public LoopCompletion {
public:
    ChainedCompletion(CompletionPort* port, int* delivered, int left)
        : port_(port), delivered_(delivered), left_(left) {}
    void deliver_on_loop() noexcept override {
        ++*delivered_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (left_ > 0) {
            std::unique_ptr<LoopCompletion> next =
                std::make_unique<ChainedCompletion>(port_, delivered_, left_ - 1);
            port_->push(next);
        }
    }
    void deliver_off_loop() noexcept override {}
    int traverse(visitproc, void*) const noexcept override { return 0; }

private:
    CompletionPort* port_;
    int* delivered_;
    int left_;
};

TEST(CompletionPort, APassStopsAtItsBudgetWhenCompletionsArriveOneAtATime) {
    binding::HeldGil held;
    CompletionPort port(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    int delivered = 0;
    constexpr int kChain = 2000;  // two seconds of deliveries
    std::unique_ptr<LoopCompletion> first = std::make_unique<ChainedCompletion>(&port, &delivered, kChain);
    ASSERT_TRUE(port.push(first));
    port.drain();
    // A 4 ms budget: a handful of deliveries, not the whole chain.
    EXPECT_LT(delivered, 200);
    // The rest is delivered by the passes that follow, in order.
    int passes = 1;
    while (delivered <= kChain && passes < 10 * kChain) {
        port.drain();
        ++passes;
    }
    EXPECT_EQ(delivered, kChain + 1);
    port.close();
}

}  // namespace
}  // namespace kestrune
