// join_all: children run at once, results in finishing order, a child's
// exception after all have finished, and cancellation reaching every child.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/join_all.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using testing_rt::Cancellable;

// Waits for its value; counts its end, however it ends.
asio::awaitable<int> child(OneshotReceiver<int> rx, std::shared_ptr<std::atomic<int>> ended) {
    // Its destructor bumps the shared counter on every way out of the coroutine (return, throw or
    // destruction on cancellation), so tests wait on `ended` rather than on results.
    struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
    } count{*ended};
    std::optional<int> value = co_await rx.receive();
    // An empty receive and a negative value both end the child by throwing.
    if (!value || *value < 0) throw std::runtime_error("child failed");
    co_return *value;
}

struct Children {
    std::vector<OneshotSender<int>> senders;
    std::vector<asio::awaitable<int>> awaitables;
    // Shared with each child, so the count outlives `Children` once its awaitables have been moved
    // into join_all.
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

    explicit Children(int n) {
        for (int i = 0; i < n; ++i) {
            auto [tx, rx] = make_oneshot<int>();
            senders.push_back(std::move(tx));
            awaitables.push_back(child(std::move(rx), ended));
        }
    }
};

TEST(JoinAllTest, ResultsComeInFinishingOrderAndFailuresAfterAll) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    const struct {
        std::vector<int> send_order;
        std::vector<int> values;  // by child; a negative value makes the child throw
        bool throws;
    } cases[] = {
        {{2, 0, 1}, {10, 11, 12}, false},
        {{0, 1, 2}, {10, 11, 12}, false},
        {{1, 0, 2}, {10, -1, 12}, true},
    };
    for (const auto& c : cases) {
        Children children(3);
        auto ended = children.ended;
        Cancellable<std::vector<int>> run(rt.make_strand(), join_all(std::move(children.awaitables)));
        // Each child has ended before the next one gets its value.
        for (std::size_t k = 0; k < c.send_order.size(); ++k) {
            children.senders[c.send_order[k]].send(c.values[c.send_order[k]]);
            // Waiting for k+1 ends pins the finishing order to send_order, e.g. {2, 0, 1} with
            // {10, 11, 12} expects {12, 10, 11}.
            testing_rt::wait_until([&] { return ended->load() == static_cast<int>(k + 1); });
        }
        if (c.throws) {
            EXPECT_THROW(run.get(), std::runtime_error);
            // Child 1 failed first, yet the throw surfaces only with all three children ended.
            EXPECT_EQ(ended->load(), 3);
            continue;
        }
        std::vector<int> expected;
        for (int i : c.send_order) expected.push_back(c.values[i]);
        EXPECT_EQ(run.get(), expected);
    }
}

TEST(JoinAllTest, CancellingTheWaitCancelsEveryChild) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    Children children(3);
    auto ended = children.ended;
    Cancellable<std::vector<int>> run(rt.make_strand(), join_all(std::move(children.awaitables)));
    // One child ends with 5, so the cancellation meets two children still waiting.
    children.senders[1].send(5);
    testing_rt::wait_until([&] { return ended->load() == 1; });
    run.cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(run));
    // The two remaining children must end too, showing the cancellation reached each of them.
    testing_rt::wait_until([&] { return ended->load() == 3; });
}

}  // namespace
}  // namespace kestrune
