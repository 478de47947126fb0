// The connection pool of one engine: at most max(pool_size, 1) connections,
// idle ones reused oldest first after a liveness read, a bounded wait for a
// free one (30 seconds unless the engine sets its own), release, detach,
// expiry and close, and the counts of all of it (core/pool_stats.h).
//
// The pool is written once over a connector (how to open a connection and
// how to ask whether an idle one died), so that its bookkeeping can be tested
// without a driver; ConnectionPool is the pool over real ODBC connections.
// A connector C provides:
//   typename C::Connection       move-only; destroying it closes the connection
//   c.opener()                   a self-contained callable, run on a blocking
//                                thread, returning Result<C::Connection>
//   c.reported_dead(conn&)       noexcept; true only for a dead connection
//   c.wipe()                     noexcept; forgets secrets when the pool goes
// and may provide:
//   c.takes_back(conn&)          noexcept; false for a connection given back
//                                that must be closed instead of kept idle
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/connection_keywords.h"
#include "base/secret_text.h"
#include "core/connection.h"
#include "core/handle_release.h"
#include "core/pool_stats.h"
#include "errors/result.h"
#include "runtime/async_semaphore.h"

namespace kestrune {

// The wait for a free connection unless the engine sets another.
inline constexpr std::chrono::seconds kCheckoutWait{30};

template <class Connector>
class BasicConnectionPool;

namespace detail {
template <class Connector>
class Opening;
}

// A connection handed out by a checkout: the connection, a weak reference to
// its pool, the permit it consumed and the pool's generation when it began to
// open (an older one than the pool's is closed at release: see expire()).
// Destroying it is release_pooled_connection; detach_pooled_connection takes
// it out for good.
template <class Connector>
class BasicHandedOutConnection {
public:
    using Pool = BasicConnectionPool<Connector>;
    using Connection = typename Connector::Connection;

    BasicHandedOutConnection() = default;
    BasicHandedOutConnection(Connection connection, std::weak_ptr<Pool> pool,
                             uint64_t generation = 0) noexcept
        : connection_(std::move(connection)), pool_(std::move(pool)), generation_(generation) {}
    BasicHandedOutConnection(BasicHandedOutConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, std::nullopt)),
          pool_(std::move(other.pool_)),
          generation_(other.generation_) {}
    BasicHandedOutConnection& operator=(BasicHandedOutConnection&& other) noexcept {
        if (this != &other) {
            release();
            connection_ = std::exchange(other.connection_, std::nullopt);
            pool_ = std::move(other.pool_);
            generation_ = other.generation_;
        }
        return *this;
    }
    ~BasicHandedOutConnection() { release(); }

    explicit operator bool() const noexcept { return connection_.has_value(); }
    Connection& connection() noexcept { return *connection_; }
    const Connection& connection() const noexcept { return *connection_; }
    Connection* operator->() noexcept { return &*connection_; }

    // Gives the connection back to its pool now (or closes it when the pool
    // is closed or gone); the value is empty afterwards. Kept out of line:
    // inlined into the destructors of moved-from temporaries, g++ 12 warns
    // about the empty optional's payload (-Wmaybe-uninitialized).
    [[gnu::noinline]] void release() noexcept;
    // Takes the connection out of the pool's count for good; the caller's
    // value closes it when released. Empty when this value was empty.
    std::optional<Connection> detach() noexcept;
    // Takes the connection out of the pool's count now and keeps it: its
    // release then closes it. For a connection busy in a statement that could
    // not be stopped, so the pool can open another in its place meanwhile.
    void leave_pool() noexcept;

private:
    std::optional<Connection> connection_;
    std::weak_ptr<Pool> pool_;
    uint64_t generation_ = 0;
};

template <class Connector>
class BasicConnectionPool : public std::enable_shared_from_this<BasicConnectionPool<Connector>> {
public:
    using Connection = typename Connector::Connection;
    using HandedOut = BasicHandedOutConnection<Connector>;

    // Use create(): handed-out connections need a weak reference to the pool.
    // `wait_timeout` is the longest a checkout waits for a free connection.
    BasicConnectionPool(Connector connector, uint64_t pool_size,
                        std::chrono::steady_clock::duration wait_timeout = kCheckoutWait);
    static std::shared_ptr<BasicConnectionPool> create(
        Connector connector, uint64_t pool_size,
        std::chrono::steady_clock::duration wait_timeout = kCheckoutWait) {
        return std::make_shared<BasicConnectionPool>(std::move(connector), pool_size, wait_timeout);
    }
    // Release of the pool: wipes the connector's secret, then closes the idle
    // connections front to back. Connections still out close on their release.
    ~BasicConnectionPool();
    BasicConnectionPool(const BasicConnectionPool&) = delete;
    BasicConnectionPool& operator=(const BasicConnectionPool&) = delete;

    // Must be awaited on an executor of a Runtime (or inside block_on):
    // opening a connection runs on that runtime's blocking pool.
    static asio::awaitable<Result<HandedOut>> checkout(std::shared_ptr<BasicConnectionPool> pool);
    void close() noexcept;
    // Idle connections close now, on this thread; those handed out, and those
    // being opened, close when they come back instead of going idle. Checkouts
    // from here on get connections opened after it.
    void expire() noexcept;
    // The state and counters now: the slots mutex and the semaphore's for a
    // moment each, the counters without a lock.
    PoolStats stats() const;

    const Connector& connector() const noexcept { return connector_; }
    std::size_t max_size() const;
    std::size_t size() const;
    std::size_t idle_count() const;
    std::size_t available_permits() const { return permits_.available_permits(); }
    std::size_t waiting_count() const { return permits_.waiter_count(); }
    bool is_closed() const { return permits_.is_closed(); }

private:
    friend class BasicHandedOutConnection<Connector>;
    template <class>
    friend class detail::Opening;
    static void give_back(const std::weak_ptr<BasicConnectionPool>& pool, Connection connection,
                          uint64_t generation) noexcept;
    // A handed-out connection leaves the pool's count for `reason`; its
    // holder closes it.
    static void forget(const std::weak_ptr<BasicConnectionPool>& pool, PoolCloseReason reason) noexcept;
    // An opening's life in the counts: begun (false when the pool is gone;
    // `generation` receives the pool's), and ended without a connection.
    static bool opening_began(const std::weak_ptr<BasicConnectionPool>& pool, uint64_t& generation) noexcept;
    static void opening_failed(const std::weak_ptr<BasicConnectionPool>& pool) noexcept;
    // A connection whose checkout was abandoned while it opened: idle when
    // the pool is open and not expired since the opening began, closed
    // otherwise. Its permit goes back afterwards.
    static void adopt(const std::weak_ptr<BasicConnectionPool>& pool, Connection connection,
                      SemaphorePermit permit, uint64_t generation) noexcept;
    // After a connection went idle and its permit back: once the pool has
    // closed, closes the idle connections no checkout took (see give_back).
    void close_stray_idle() noexcept;

    Connector connector_;
    const std::chrono::steady_clock::duration wait_timeout_;
    // The slots mutex: max_size_, size_, idle_, in_use_, opening_ and
    // generation_. Never held while waiting for a permit, opening a connection
    // or reading liveness. Lock order: the slots mutex before the semaphore's
    // own (close() takes permits under it).
    mutable std::mutex slots_;
    const std::size_t size_limit_;
    std::size_t max_size_;
    std::size_t size_ = 0;  // idle_ and in_use_ together
    std::deque<Connection> idle_;
    std::size_t in_use_ = 0;
    std::size_t opening_ = 0;
    uint64_t generation_ = 0;          // raised by expire()
    std::atomic<bool> closed_{false};  // set by close(), under the slots mutex
    PoolCounters counters_;
    AsyncSemaphore permits_;
};

// The factory of real connections: the resolved connection string (wiped when
// the manager goes) and the login timeout.
class ConnectionManager {
public:
    using Connection = PooledConnection;

    // Opens one connection on a blocking thread with its own copy of the
    // settings, so it outlives an abandoned checkout or a released pool.
    struct OpenJob {
        SecretText connection_string;
        uint32_t login_timeout = 0;
        Result<PooledConnection> operator()() const;
    };

    ConnectionManager(SecretText connection_string, uint32_t login_timeout)
        : connection_string_(std::move(connection_string)),
          login_timeout_(login_timeout),
          server_address_(keyword_value(connection_string_.reveal(), {"SYSTEM", "SERVER", "HOSTNAME"})) {}

    OpenJob opener() const { return OpenJob{connection_string_, login_timeout_}; }
    bool reported_dead(PooledConnection& connection) const noexcept {
        return connection_reported_dead(connection.handle());
    }
    // A connection holding a statement the driver would not free is closed,
    // which frees the statement, instead of idling with it until the pool goes.
    bool takes_back(PooledConnection& connection) const noexcept {
        return !holds_statement_left_open(connection.handle());
    }
    void wipe() noexcept { connection_string_.wipe(); }

    uint32_t login_timeout() const noexcept { return login_timeout_; }
    // The system the connection string names (its SYSTEM, else SERVER, else
    // HOSTNAME keyword), for what reports where the pool connects; kept apart
    // from the string, which is wiped.
    const std::optional<std::string>& server_address() const noexcept { return server_address_; }

private:
    SecretText connection_string_;
    uint32_t login_timeout_;
    std::optional<std::string> server_address_;
};

using ConnectionPool = BasicConnectionPool<ConnectionManager>;
using HandedOutConnection = BasicHandedOutConnection<ConnectionManager>;

// Takes a connection: waits up to the pool's wait timeout (30 s unless the
// engine sets its own) for a permit, reuses the oldest idle
// connection that is not reported dead, else opens a new one on the blocking
// pool of the runtime in context. Fails with EngineError::PoolTimeout, or
// EngineError::Connect ("Pool has been closed", or "Error occurred while
// creating a new object: ..."). Cancelling the awaiting coroutine at any wait
// (operation_aborted) leaves the pool as it was, except that a connection
// being opened keeps its place in the pool until its job ends; it then goes
// to the idle list (or is closed when the pool is closed or gone).
template <class Connector>
asio::awaitable<Result<BasicHandedOutConnection<Connector>>> checkout_connection(
    std::shared_ptr<BasicConnectionPool<Connector>> pool) {
    return BasicConnectionPool<Connector>::checkout(std::move(pool));
}

template <class Connector>
void release_pooled_connection(BasicHandedOutConnection<Connector>&& connection) noexcept {
    connection.release();
}

template <class Connector>
std::optional<typename Connector::Connection> detach_pooled_connection(
    BasicHandedOutConnection<Connector>&& connection) noexcept {
    return connection.detach();
}

// Stops handing out: idle connections close now (on this thread), waiting
// and later checkouts fail with "Pool has been closed", connections in use
// close when released. A second call does nothing.
template <class Connector>
void close_pool(BasicConnectionPool<Connector>& pool) noexcept {
    pool.close();
}

extern template class BasicConnectionPool<ConnectionManager>;
extern template class BasicHandedOutConnection<ConnectionManager>;

}  // namespace kestrune
