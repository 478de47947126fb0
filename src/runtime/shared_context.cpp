#include "runtime/shared_context.h"

#include <atomic>
#include <cstddef>

namespace kestrune::detail {

namespace {

// The shareable contexts that stand. Every wait parked on any context asks
// for a share, from every thread; with none standing (no block_on running),
// the answer needs no look at the context's services, whose lookup takes a
// lock that all the threads of a runtime's context would share.
std::atomic<std::size_t> g_standing{0};

// Holds the context's own owner, weakly: a strong one would keep the context
// alive forever.
class SharedContext final : public asio::execution_context::service {
public:
    using key_type = SharedContext;
    static asio::execution_context::id id;

    explicit SharedContext(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
        g_standing.fetch_add(1, std::memory_order_relaxed);
    }
    SharedContext(asio::execution_context& ctx, std::weak_ptr<asio::io_context> self) : SharedContext(ctx) {
        this->self = std::move(self);
    }
    ~SharedContext() override { g_standing.fetch_sub(1, std::memory_order_relaxed); }
    void shutdown() override {}

    std::weak_ptr<asio::io_context> self;
};

asio::execution_context::id SharedContext::id;

}  // namespace

void make_context_shareable(const std::shared_ptr<asio::io_context>& ctx) {
    asio::make_service<SharedContext>(*ctx, std::weak_ptr<asio::io_context>(ctx));
}

std::shared_ptr<void> context_share(asio::execution_context& ctx) {
    // A context asked about is alive, and so its service, counted before
    // any wait could be parked on it.
    if (g_standing.load(std::memory_order_relaxed) == 0) return {};
    if (!asio::has_service<SharedContext>(ctx)) return {};
    return asio::use_service<SharedContext>(ctx).self.lock();
}

}  // namespace kestrune::detail
