#include "runtime/shared_context.h"

namespace kestrune::detail {

namespace {

// Holds the context's own owner, weakly: a strong one would keep the context
// alive forever.
class SharedContext final : public asio::execution_context::service {
public:
    using key_type = SharedContext;
    static asio::execution_context::id id;

    explicit SharedContext(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    SharedContext(asio::execution_context& ctx, std::weak_ptr<asio::io_context> self)
        : asio::execution_context::service(ctx), self(std::move(self)) {}
    void shutdown() override {}

    std::weak_ptr<asio::io_context> self;
};

asio::execution_context::id SharedContext::id;

}  // namespace

void make_context_shareable(const std::shared_ptr<asio::io_context>& ctx) {
    asio::make_service<SharedContext>(*ctx, std::weak_ptr<asio::io_context>(ctx));
}

std::shared_ptr<void> context_share(asio::execution_context& ctx) {
    if (!asio::has_service<SharedContext>(ctx)) return {};
    return asio::use_service<SharedContext>(ctx).self.lock();
}

}  // namespace kestrune::detail
