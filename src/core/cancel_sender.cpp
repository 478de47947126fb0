#include "core/cancel_sender.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "core/statement.h"
#include "runtime/blocking_pool.h"
#include "runtime/fork.h"

namespace kestrune {

namespace {

// Cancels that block are rare and short-lived next to the statements they
// stop; past this many at once, the next ones wait for a thread.
constexpr std::size_t kMaxCancelThreads = 64;
constexpr std::chrono::milliseconds kCancelThreadKeepAlive{10000};

struct CancelPool {
    BlockingPool pool{kMaxCancelThreads, kCancelThreadKeepAlive};
};

// Never destroyed: its threads may still be inside a driver as the process exits.
PerProcess<CancelPool> g_cancel_pool;

void cancel_now(SQLHSTMT statement, CancelOrder& order) noexcept {
    const bool succeeded = static_cast<bool>(cancel_statement(statement));
    order.cancel_returned(statement, succeeded);
}

// Sends its cancel when run; one destroyed unrun (no thread could be had for
// it) sends it on the thread that destroys it.
class CancelTask final : public BlockingTask {
public:
    CancelTask(SQLHSTMT statement, std::shared_ptr<CancelOrder> order) noexcept
        : statement_(statement), order_(std::move(order)) {}
    ~CancelTask() override {
        if (order_) cancel_now(statement_, *order_);
    }
    CancelTask(const CancelTask&) = delete;
    CancelTask& operator=(const CancelTask&) = delete;

    void run() noexcept override {
        const std::shared_ptr<CancelOrder> order = std::move(order_);
        cancel_now(statement_, *order);
    }

private:
    SQLHSTMT statement_;
    std::shared_ptr<CancelOrder> order_;
};

}  // namespace

void send_cancel(SQLHSTMT statement, std::shared_ptr<CancelOrder> order) noexcept {
    std::unique_ptr<CancelTask> task;
    try {
        task = std::make_unique<CancelTask>(statement, order);
    } catch (const std::bad_alloc&) {
        cancel_now(statement, *order);
        return;
    }
    try {
        (void)g_cancel_pool.get().pool.submit(std::move(task));
    } catch (...) {
        // The task was destroyed unrun, which sent its cancel here.
    }
}

}  // namespace kestrune
