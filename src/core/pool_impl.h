// Member definitions of the connection pool template. Included where a pool
// is instantiated: pool.cpp for ConnectionPool, and tests over a fake connector.
#pragma once

#include <algorithm>
#include <asio/this_coro.hpp>
#include <stdexcept>
#include <string>

#include "core/pool.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"

namespace kestrune {

namespace detail {

// A connection a checkout opened, with the pool's generation when the
// opening began.
template <class Connection>
struct Opened {
    Connection connection;
    uint64_t generation;
};

// The outcome of one opening job together with the permit it holds for the
// pool. An opening counts against the pool's size until the job has ended,
// whether or not the checkout that started it still waits: the checkout that
// receives this value claims the connection and the permit; when nobody
// claims it (the checkout was abandoned), its destructor puts the connection
// in the idle list, or closes it when the pool is closed, expired or gone,
// and only then gives the permit back. From its start to its claim or its
// end the opening is counted as one under way.
template <class Connector>
class Opening {
public:
    using Pool = BasicConnectionPool<Connector>;
    using Connection = typename Connector::Connection;

    Opening(SemaphorePermit permit, std::weak_ptr<Pool> pool) noexcept
        : permit_(std::move(permit)), pool_(std::move(pool)) {
        counted_ = Pool::opening_began(pool_, generation_);
    }
    Opening(Opening&& other) noexcept
        : result_(std::exchange(other.result_, std::nullopt)),
          permit_(std::move(other.permit_)),
          pool_(std::move(other.pool_)),
          generation_(other.generation_),
          counted_(std::exchange(other.counted_, false)) {}
    Opening& operator=(Opening&&) = delete;
    ~Opening() {
        // The permit goes back once the connection is idle, so a checkout
        // woken by it finds the connection.
        if (result_ && result_->ok()) {
            Pool::adopt(pool_, std::move(*result_).value(), std::move(permit_), generation_);
        } else if (counted_) {
            Pool::opening_failed(pool_);  // a failed opening, or a job that ended abnormally
        }
    }

    void set(Result<Connection> result) { result_.emplace(std::move(result)); }

    // For the checkout that started the opening: the result, with the permit
    // kept consumed on success (it then belongs to the handed-out connection,
    // and the checkout counts it open).
    Result<Opened<Connection>> claim() && {
        Result<Connection> result = std::move(*result_);
        result_.reset();
        if (!result.ok()) return std::move(result).error();
        permit_.forget();
        counted_ = false;
        return Opened<Connection>{std::move(result).value(), generation_};
    }

private:
    std::optional<Result<Connection>> result_;
    SemaphorePermit permit_;
    std::weak_ptr<Pool> pool_;
    uint64_t generation_ = 0;
    bool counted_ = false;
};

// Opens one connection in a blocking job of `rt` that holds `permit` until it
// ends, and awaits it. A job that ends abnormally becomes "panic creando
// conexion: ..." (its permit went back as the job unwound).
template <class Connector>
asio::awaitable<Result<Opened<typename Connector::Connection>>> create_connection(
    Runtime& rt, const std::shared_ptr<BasicConnectionPool<Connector>>& pool, SemaphorePermit permit) {
    auto open = [opener = pool->connector().opener(), permit = std::move(permit),
                 weak = std::weak_ptr<BasicConnectionPool<Connector>>(pool)]() mutable {
        Opening<Connector> opening(std::move(permit), std::move(weak));
        opening.set(opener());
        return opening;
    };
    // The job is queued in a statement of its own (see runtime/runtime.h).
    auto job = spawn_blocking(rt, std::move(open));
    auto outcome = co_await std::move(job).join();
    if (!outcome.ok()) {
        co_return EngineError::connect("panic creando conexion: " + outcome.failure().description());
    }
    co_return std::move(outcome).value().claim();
}

}  // namespace detail

template <class Connector>
void BasicHandedOutConnection<Connector>::release() noexcept {
    if (!connection_) return;
    auto connection = std::move(*connection_);
    connection_.reset();
    Pool::give_back(std::exchange(pool_, {}), std::move(connection), generation_);
}

template <class Connector>
std::optional<typename Connector::Connection> BasicHandedOutConnection<Connector>::detach() noexcept {
    if (!connection_) return std::nullopt;
    std::optional<Connection> connection = std::exchange(connection_, std::nullopt);
    Pool::forget(std::exchange(pool_, {}), PoolCloseReason::Cancelled);
    return connection;
}

template <class Connector>
void BasicHandedOutConnection<Connector>::leave_pool() noexcept {
    if (connection_) Pool::forget(std::exchange(pool_, {}), PoolCloseReason::AfterLimit);
}

template <class Connector>
BasicConnectionPool<Connector>::BasicConnectionPool(Connector connector, uint64_t pool_size,
                                                    std::chrono::steady_clock::duration wait_timeout)
    : connector_(std::move(connector)),
      wait_timeout_(wait_timeout),
      size_limit_(static_cast<std::size_t>(std::max<uint64_t>(pool_size, 1))),
      max_size_(size_limit_),
      permits_(max_size_) {}

template <class Connector>
BasicConnectionPool<Connector>::~BasicConnectionPool() {
    // The secret first: nothing needs it any more, and it should not outlive
    // the pool by the time the disconnects take.
    connector_.wipe();
    while (!idle_.empty()) idle_.pop_front();
}

template <class Connector>
asio::awaitable<Result<typename BasicConnectionPool<Connector>::HandedOut>>
BasicConnectionPool<Connector>::checkout(std::shared_ptr<BasicConnectionPool> pool) {
    pool->counters_.checkout_begun();
    // A free permit is taken at once; only a checkout that finds none queues,
    // and is timed while it does.
    AcquireResult acquired{AcquireStatus::Acquired, pool->permits_.try_acquire()};
    if (!acquired.permit) {
        if (pool->permits_.is_closed()) co_return EngineError::connect("Pool has been closed");
        PoolCounters::QueuedWait queued(pool->counters_);
        acquired = co_await pool->permits_.acquire(pool->wait_timeout_);
    }
    if (acquired.status == AcquireStatus::TimedOut) {
        pool->counters_.checkout_timed_out();
        co_return EngineError::pool_timeout();
    }
    if (acquired.status == AcquireStatus::Closed) co_return EngineError::connect("Pool has been closed");
    // Until the connection is handed out the permit goes back by itself,
    // whatever ends this coroutine.
    SemaphorePermit permit = std::move(acquired.permit);

    for (;;) {
        std::optional<Connection> idle;
        uint64_t generation = 0;
        {
            std::lock_guard lock(pool->slots_);
            if (!pool->idle_.empty()) {
                // Idle connections are all of the current generation: expire()
                // closes the others, and none older goes idle after it.
                idle.emplace(std::move(pool->idle_.front()));
                pool->idle_.pop_front();
                ++pool->in_use_;
                generation = pool->generation_;
            }
        }
        if (!idle) break;
        // The liveness read never waits, so no cancellation can land between
        // taking the connection and handing it out.
        if (pool->connector_.reported_dead(*idle)) {
            {
                std::lock_guard lock(pool->slots_);
                --pool->size_;
                --pool->in_use_;
            }
            pool->counters_.closed(PoolCloseReason::Dead);
            idle.reset();  // closes it, outside the mutex
            continue;
        }
        permit.forget();
        co_return HandedOut(std::move(*idle), pool, generation);
    }

    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("checkout_connection: awaited outside any runtime");
    // The opening job holds the permit from here on (see detail::Opening).
    auto created = co_await detail::create_connection(*rt, pool, std::move(permit));
    if (!created) {
        co_return EngineError::connect(
            "Error occurred while creating a new object: " + format_engine_error(created.error()),
            created.error());
    }
    {
        std::lock_guard lock(pool->slots_);
        --pool->opening_;
        ++pool->size_;
        ++pool->in_use_;
    }
    pool->counters_.opened();
    detail::Opened<Connection> opened = std::move(created).value();
    co_return HandedOut(std::move(opened.connection), pool, opened.generation);
}

namespace detail {

// A connector may refuse a connection back as idle (ConnectionManager: a
// statement on it could not be freed); a connector without the check takes
// every connection back.
template <class Connector, class Connection>
bool takes_back(const Connector& connector, Connection& connection) noexcept {
    if constexpr (requires { connector.takes_back(connection); }) {
        return connector.takes_back(connection);
    } else {
        return true;
    }
}

}  // namespace detail

template <class Connector>
void BasicConnectionPool<Connector>::give_back(const std::weak_ptr<BasicConnectionPool>& weak,
                                               Connection connection, uint64_t generation) noexcept {
    auto pool = weak.lock();
    if (!pool) return;  // `connection` closes as it goes out of scope
    if (!detail::takes_back(pool->connector_, connection)) {
        // Closed before its permit goes back, so that closing releases what it
        // holds before a waiter opens a connection in its place.
        { Connection closing = std::move(connection); }
        forget(weak, PoolCloseReason::Tainted);
        return;
    }
    std::optional<PoolCloseReason> closing;
    bool frees_permit = true;
    {
        std::lock_guard lock(pool->slots_);
        --pool->in_use_;
        if (pool->size_ > pool->max_size_) {
            // The pool has closed: its permits are gone with it.
            --pool->size_;
            closing = PoolCloseReason::WithPool;
            frees_permit = false;
        } else if (generation != pool->generation_) {
            --pool->size_;
            closing = PoolCloseReason::Expired;
        } else {
            pool->idle_.push_back(std::move(connection));
        }
    }
    if (!closing) {
        // The permit after the slots: a woken checkout finds the connection
        // idle. Given back as a job's last act, its waiter goes on on the
        // job's thread once the job ends, and can run its own job there.
        pool->permits_.release_after_task(1);
        pool->close_stray_idle();
        return;
    }
    pool->counters_.closed(*closing);
    // Closed after the mutex was left, and before its permit goes back.
    { Connection closed = std::move(connection); }
    if (frees_permit) pool->permits_.release(1);
    // If this was the last reference, the pool itself is released here.
}

template <class Connector>
void BasicConnectionPool<Connector>::adopt(const std::weak_ptr<BasicConnectionPool>& weak,
                                           Connection connection, SemaphorePermit permit,
                                           uint64_t generation) noexcept {
    auto pool = weak.lock();
    if (!pool) return;  // `connection` closes as it goes out of scope
    std::optional<PoolCloseReason> closing;
    {
        std::lock_guard lock(pool->slots_);
        --pool->opening_;
        if (pool->size_ >= pool->max_size_) {
            closing = PoolCloseReason::WithPool;
        } else if (generation != pool->generation_) {
            closing = PoolCloseReason::Expired;
        } else {
            ++pool->size_;
            pool->idle_.push_back(std::move(connection));
        }
    }
    pool->counters_.opened();
    if (closing) pool->counters_.closed(*closing);
    // Not kept, the connection closes, then its permit goes back; kept, the
    // permit goes back with the connection idle.
    { Connection closed = std::move(connection); }
    { SemaphorePermit released = std::move(permit); }
    if (!closing) pool->close_stray_idle();
}

template <class Connector>
bool BasicConnectionPool<Connector>::opening_began(const std::weak_ptr<BasicConnectionPool>& weak,
                                                   uint64_t& generation) noexcept {
    auto pool = weak.lock();
    if (!pool) return false;
    std::lock_guard lock(pool->slots_);
    ++pool->opening_;
    generation = pool->generation_;
    return true;
}

template <class Connector>
void BasicConnectionPool<Connector>::opening_failed(const std::weak_ptr<BasicConnectionPool>& weak) noexcept {
    auto pool = weak.lock();
    if (!pool) return;
    {
        std::lock_guard lock(pool->slots_);
        --pool->opening_;
    }
    pool->counters_.open_failed();
}

template <class Connector>
void BasicConnectionPool<Connector>::close_stray_idle() noexcept {
    // A close between a connection put idle and its permit given back found
    // the connection but no free permit, and left it: closed here instead of
    // open for good in the closed pool. (The close's failed take of a permit
    // comes before the permit's return, so the flag it set first is seen.)
    if (!closed_.load()) return;
    std::deque<Connection> stray;
    {
        std::lock_guard lock(slots_);
        size_ -= idle_.size();
        stray.swap(idle_);
    }
    counters_.closed(PoolCloseReason::WithPool, stray.size());
}

template <class Connector>
void BasicConnectionPool<Connector>::forget(const std::weak_ptr<BasicConnectionPool>& weak,
                                            PoolCloseReason reason) noexcept {
    auto pool = weak.lock();
    if (!pool) return;
    bool open = false;
    {
        std::lock_guard lock(pool->slots_);
        open = pool->size_ <= pool->max_size_;
        --pool->size_;
        --pool->in_use_;
    }
    pool->counters_.closed(reason);
    if (open) pool->permits_.release(1);
}

template <class Connector>
void BasicConnectionPool<Connector>::close() noexcept {
    if (permits_.is_closed()) return;
    {
        std::lock_guard lock(slots_);
        max_size_ = 0;
        closed_.store(true);
        while (size_ > 0) {
            SemaphorePermit permit = permits_.try_acquire();
            if (!permit) break;
            permit.forget();
            if (idle_.empty()) continue;
            idle_.pop_front();  // closes it; close() disconnects under the mutex
            --size_;
            counters_.closed(PoolCloseReason::WithPool);
        }
        // An idle connection left here belongs to a checkout that holds a
        // permit and has not taken its connection yet; it will.
    }
    permits_.close();
}

template <class Connector>
void BasicConnectionPool<Connector>::expire() noexcept {
    std::deque<Connection> expired;
    {
        std::lock_guard lock(slots_);
        ++generation_;
        size_ -= idle_.size();
        expired.swap(idle_);
    }
    // Idle connections hold no permit: none changes hands. They close here,
    // outside the mutex, oldest first.
    counters_.closed(PoolCloseReason::Expired, expired.size());
    while (!expired.empty()) expired.pop_front();
}

template <class Connector>
PoolStats BasicConnectionPool<Connector>::stats() const {
    PoolStats stats;
    stats.max_size = size_limit_;
    {
        std::lock_guard lock(slots_);
        stats.size = size_;
        stats.idle = idle_.size();
        stats.in_use = in_use_;
        stats.opening = opening_;
    }
    stats.waiting = permits_.waiter_count();
    counters_.read_into(stats);
    return stats;
}

template <class Connector>
std::size_t BasicConnectionPool<Connector>::max_size() const {
    std::lock_guard lock(slots_);
    return max_size_;
}

template <class Connector>
std::size_t BasicConnectionPool<Connector>::size() const {
    std::lock_guard lock(slots_);
    return size_;
}

template <class Connector>
std::size_t BasicConnectionPool<Connector>::idle_count() const {
    std::lock_guard lock(slots_);
    return idle_.size();
}

}  // namespace kestrune
