// The connection pool's bookkeeping over a scripted connector (no driver):
// size bound, oldest-idle-first reuse, waiting checkouts, timeouts, dead idle
// connections, close, detach, abandoned and failed openings, pool release,
// expiry, and the state and counters the pool reports of all of it.
// A last test wires the real ConnectionManager through the ODBC seam.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pool_impl.h"
#include "fake_odbc.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing_rt::Cancellable;
using testing_rt::Counter;
using testing_rt::Gate;
using testing_rt::wait_until;

// What the scripted "server" knows: which connections exist, which it calls
// dead, and the order of closes and wipes.
struct World {
    // Guards every field below that the pool's threads touch.
    std::mutex m;
    // Ids start at 1 because a FakeConnection with id 0 owns nothing.
    int next_id = 1;
    std::set<int> open;
    std::set<int> dead;
    std::vector<std::string> log;  // "open 1", "close 1", "wipe"
    // Incremented by each liveness check, so tests can count how often the pool checked an idle
    // connection.
    int liveness_reads = 0;
    bool refuse_back = false;  // the connector refuses every connection given back
    enum class OpenMode { Succeed, Fail, Throw } mode = OpenMode::Succeed;
    std::shared_ptr<Gate> open_gate;  // when set, opening waits for it
    // Incremented before the gate is awaited, so a test can wait until an opening is in progress
    // and blocked.
    Counter opening;                  // openings started

    void record(std::string e) {
        std::lock_guard lock(m);
        log.push_back(std::move(e));
    }
    // Copies the log under the lock, so callers compare a snapshot.
    std::vector<std::string> events() {
        std::lock_guard lock(m);
        return log;
    }
    std::size_t open_count() {
        std::lock_guard lock(m);
        return open.size();
    }
};

// Owns one scripted connection. Id 0 means moved-from or already closed.
struct FakeConnection {
    FakeConnection(int id, std::shared_ptr<World> w) : id(id), world(std::move(w)) {}
    // The source is left with id 0, so exactly one object logs the close.
    FakeConnection(FakeConnection&& o) noexcept : id(std::exchange(o.id, 0)), world(std::move(o.world)) {}
    // Move-assignment first closes the connection this object held, so none stays open unlogged.
    FakeConnection& operator=(FakeConnection&& o) noexcept {
        if (this != &o) {
            close();
            id = std::exchange(o.id, 0);
            world = std::move(o.world);
        }
        return *this;
    }
    // The destructor closes, so any connection the pool drops shows up as "close <id>" in the log.
    ~FakeConnection() { close(); }
    // Erases the id from open and logs the close under the world's lock, then clears the id so a
    // second call does nothing.
    void close() {
        if (id == 0) return;
        {
            std::lock_guard lock(world->m);
            world->open.erase(id);
            world->log.push_back("close " + std::to_string(id));
        }
        id = 0;
    }
    int id = 0;
    std::shared_ptr<World> world;
};

// Provides what BasicConnectionPool takes from a connector: the connection type, an opener, a
// liveness check, a give-back check and a wipe on pool release.
struct FakeConnector {
    using Connection = FakeConnection;
    std::shared_ptr<World> world;

    // The opener captures the shared World by value, so an opening can finish after its checkout
    // is cancelled and even after the pool is released. The Fail and Throw modes leave the log and
    // the id counter untouched.
    auto opener() const {
        return [w = world]() -> Result<FakeConnection> {
            w->opening.add();
            if (w->open_gate) w->open_gate->wait();
            if (w->mode == World::OpenMode::Throw) throw std::runtime_error("driver blew up");
            if (w->mode == World::OpenMode::Fail)
                return EngineError::query("28000", "usuario o clave invalidos");
            std::lock_guard lock(w->m);
            // Each id is drawn and recorded under the lock, so concurrent openings get distinct
            // ids and log in id order.
            const int id = w->next_id++;
            w->open.insert(id);
            w->log.push_back("open " + std::to_string(id));
            return FakeConnection(id, w);
        };
    }
    bool reported_dead(FakeConnection& c) const noexcept {
        std::lock_guard lock(world->m);
        ++world->liveness_reads;
        return world->dead.count(c.id) != 0;
    }
    // Returning false makes the pool close the connection instead of keeping it idle.
    bool takes_back(FakeConnection&) const noexcept { return !world->refuse_back; }
    void wipe() noexcept { world->record("wipe"); }
};

using FakePool = BasicConnectionPool<FakeConnector>;
using FakeHandedOut = BasicHandedOutConnection<FakeConnector>;

class PoolTest : public ::testing::Test {
protected:
    // Two worker threads let a background checkout run while the test thread blocks on another.
    PoolTest() : rt_(options()) {}

    static RuntimeOptions options() {
        RuntimeOptions o;
        o.worker_threads = 2;
        return o;
    }

    // make_pool copies world_ at creation, so tests that replace world_ must do it before making
    // the pool.
    std::shared_ptr<FakePool> make_pool(uint64_t pool_size, std::chrono::steady_clock::duration wait = 60s) {
        return FakePool::create(FakeConnector{world_}, pool_size, wait);
    }

    Result<FakeHandedOut> checkout(const std::shared_ptr<FakePool>& pool) {
        return block_on(rt_, checkout_connection(pool));
    }

    FakeHandedOut take(const std::shared_ptr<FakePool>& pool) {
        auto r = checkout(pool);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : format_engine_error(r.error()));
        // On failure the EXPECT above has already reported the error before value() is reached.
        return std::move(r).value();
    }

    // A checkout on its own strand that reports the connection id it got (0
    // for an error) and can be cancelled.
    std::unique_ptr<Cancellable<int>> checkout_in_background(std::shared_ptr<FakePool> pool,
                                                             std::shared_ptr<std::string> error = nullptr) {
        // Returns the connection id, or 0 on error. The handed-out connection is dropped when the
        // coroutine ends, which gives it back to the pool; the waiter tests rely on this.
        return std::make_unique<Cancellable<int>>(
            rt_.make_strand(),
            [](std::shared_ptr<FakePool> p, std::shared_ptr<std::string> err) -> asio::awaitable<int> {
                auto r = co_await checkout_connection(p);
                if (!r.ok()) {
                    if (err) *err = format_engine_error(r.error());
                    co_return 0;
                }
                co_return r->connection().id;
            }(std::move(pool), std::move(error)));
    }

    std::shared_ptr<World> world_ = std::make_shared<World>();
    // Declared after world_, so the runtime is destroyed first and its tasks end while the world
    // still exists.
    Runtime rt_;
};

// The bound is max(pool_size, 1), so 0 still allows one. Once every slot is held, a further
// checkout fails with PoolTimeout after the 5ms wait, and the size is unchanged.
TEST_F(PoolTest, HoldsAtMostMaxOfPoolSizeAndOne) {
    struct Case {
        uint64_t pool_size;
        std::size_t max;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.pool_size);
        auto pool = make_pool(c.pool_size, 5ms);
        EXPECT_EQ(pool->max_size(), c.max);
        std::vector<FakeHandedOut> held;
        for (std::size_t i = 0; i < c.max; ++i) held.push_back(take(pool));
        auto extra = checkout(pool);
        ASSERT_FALSE(extra.ok());
        EXPECT_EQ(extra.error().kind(), EngineError::Kind::PoolTimeout);
        EXPECT_EQ(pool->size(), c.max);
    }
}

// Idle connections are reused first in, first out. Each reuse checks liveness once, giving two
// reads, and nothing new is opened.
TEST_F(PoolTest, ReusesTheOldestIdleConnectionFirst) {
    auto pool = make_pool(4);
    auto a = take(pool);
    auto b = take(pool);
    const int a_id = a.connection().id, b_id = b.connection().id;
    release_pooled_connection(std::move(a));
    release_pooled_connection(std::move(b));
    EXPECT_EQ(pool->idle_count(), 2u);

    auto first = take(pool);
    auto second = take(pool);
    EXPECT_EQ(first.connection().id, a_id);
    EXPECT_EQ(second.connection().id, b_id);
    EXPECT_EQ(world_->liveness_reads, 2);
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(world_->open_count(), 2u);
}

// Waiters are served in arrival order. A cancelled one leaves the waiting count at once and is
// passed over. Each handoff to a waiter still checks liveness: two handoffs, two reads.
TEST_F(PoolTest, AReleaseServesTheFirstWaitingCheckoutAndSkipsAbandonedOnes) {
    auto pool = make_pool(1);
    auto held = take(pool);
    const int id = held.connection().id;
    auto abandoned = checkout_in_background(pool);
    wait_until([&] { return pool->waiting_count() == 1; });
    auto first = checkout_in_background(pool);
    wait_until([&] { return pool->waiting_count() == 2; });
    auto second = checkout_in_background(pool);
    wait_until([&] { return pool->waiting_count() == 3; });
    abandoned->cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(*abandoned));
    EXPECT_EQ(pool->waiting_count(), 2u);

    held.release();
    EXPECT_EQ(first->get(), id);
    // `first` dropped its connection when its coroutine ended: the next waiter has it.
    EXPECT_EQ(second->get(), id);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(world_->liveness_reads, 2);
}

// Two connections go idle and the chosen ones are then marked dead. A dead one is closed at
// checkout and the next idle one is tried; if none is left alive, a new one is opened. Permits
// stay 3 out of 4 in every case, since only one is held.
TEST_F(PoolTest, DeadIdleConnectionsAreClosedAndNeverHandedOut) {
    struct Case {
        const char* name;
        std::vector<int> dead;  // positions among the two idle connections
        int expected_position;  // of the handed-out one; -1 for a new connection
        std::size_t size_after;
    };
    const Case cases[] = {
        {"first dead", {0}, 1, 1},
        {"both dead", {0, 1}, -1, 1},
        {"none dead", {}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_ = std::make_shared<World>();
        auto pool = make_pool(4);
        auto a = take(pool);
        auto b = take(pool);
        const int ids[] = {a.connection().id, b.connection().id};
        a.release();
        b.release();
        // The dead marks come after the releases, so the pool only learns of them at the next
        // checkout's liveness check.
        for (int pos : c.dead) world_->dead.insert(ids[pos]);

        auto got = take(pool);
        if (c.expected_position >= 0) {
            EXPECT_EQ(got.connection().id, ids[c.expected_position]);
        } else {
            EXPECT_NE(got.connection().id, ids[0]);
            EXPECT_NE(got.connection().id, ids[1]);
        }
        EXPECT_EQ(pool->size(), c.size_after);
        for (int pos : c.dead) EXPECT_EQ(world_->open.count(ids[pos]), 0u);
        EXPECT_EQ(pool->available_permits(), 3u);
    }
}

// Closing shuts idle connections at once and drops max_size to 0. A held connection stays open for
// its holder and is closed when released, not kept idle. Later checkouts fail with a Connect
// error, and a second close logs nothing: the log holds just the two opens and two closes.
TEST_F(PoolTest, CloseDisconnectsIdleAtOnceAndInUseOnRelease) {
    auto pool = make_pool(2);
    auto in_use = take(pool);
    auto idle = take(pool);
    const int in_use_id = in_use.connection().id, idle_id = idle.connection().id;
    idle.release();

    close_pool(*pool);
    EXPECT_EQ(world_->events().back(), "close " + std::to_string(idle_id));
    EXPECT_EQ(pool->max_size(), 0u);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(world_->open.count(in_use_id), 1u);  // still usable by its holder

    in_use.release();
    EXPECT_EQ(world_->open_count(), 0u);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(pool->idle_count(), 0u);

    auto after = checkout(pool);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind(), EngineError::Kind::Connect);
    EXPECT_EQ(after.error().text(), "Pool has been closed");
    close_pool(*pool);  // a second close changes nothing
    EXPECT_EQ(world_->events().size(), 4u);
}

// A connection given back while the pool closes is closed by one of the two,
// never left idle in the closed pool: the close takes permits under the slots
// lock, so the give-back puts its connection and its permit there together.
TEST_F(PoolTest, AConnectionGivenBackAsThePoolClosesIsNeverLeftOpen) {
    // Many rounds make it likely that the give-back and the close overlap at least once.
    for (int round = 0; round < 5000; ++round) {
        auto pool = make_pool(1);
        auto in_use = take(pool);
        std::atomic<bool> go{false};
        std::thread giver([&] {
            // The busy wait starts the release as close to the close as possible.
            while (!go.load()) {
            }
            in_use.release();
        });
        go.store(true);
        close_pool(*pool);
        giver.join();
        ASSERT_EQ(pool->idle_count(), 0u) << "round " << round;
        ASSERT_EQ(world_->open_count(), 0u) << "round " << round;
    }
}

// A checkout waiting on a full pool is woken with the close error instead of waiting out its 60s.
// format_engine_error prefixes the Connect kind's text.
TEST_F(PoolTest, AWaitingCheckoutFailsAtOnceWhenThePoolCloses) {
    auto pool = make_pool(1);
    auto held = take(pool);
    auto error = std::make_shared<std::string>();
    auto waiting = checkout_in_background(pool, error);
    wait_until([&] { return pool->waiting_count() == 1; });
    close_pool(*pool);
    EXPECT_EQ(waiting->get(), 0);
    EXPECT_EQ(*error, "no se pudo conectar: Pool has been closed");
    held.release();
    EXPECT_EQ(world_->open_count(), 0u);
}

// Detaching removes the connection from the pool's count at once. In an open pool its permit comes
// back (2 of 2); a closed pool returns none. The connection stays open until the returned value is
// reset, and the handle is left empty.
TEST_F(PoolTest, DetachTakesTheConnectionOutOfTheCount) {
    struct Case {
        const char* name;
        bool close_first;
        std::size_t permits_after;
    };
    for (const Case c : {Case{"open pool", false, 2}, Case{"closed pool", true, 0}}) {
        SCOPED_TRACE(c.name);
        world_ = std::make_shared<World>();
        auto pool = make_pool(2);
        auto handed = take(pool);
        const int id = handed.connection().id;
        if (c.close_first) close_pool(*pool);
        auto bare = detach_pooled_connection(std::move(handed));
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(bare->id, id);
        EXPECT_EQ(world_->open.count(id), 1u);  // the taker closes it
        EXPECT_EQ(pool->size(), 0u);
        EXPECT_EQ(pool->available_permits(), c.permits_after);
        bare.reset();
        EXPECT_EQ(world_->open_count(), 0u);
        EXPECT_FALSE(handed);
    }
}

// A cancelled checkout's opening keeps running and holds the pool's one slot until it ends. Its
// connection then goes idle, or is closed if the pool was closed or released meanwhile. If the
// opening fails, only the slot comes back. The pool's release logs its wipe before the delayed
// open.
TEST_F(PoolTest, AnOpeningOutlivesItsAbandonedCheckoutAndKeepsItsSlotUntilItEnds) {
    enum class Meanwhile { Nothing, PoolClosed, PoolReleased, OpeningFails };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        std::vector<std::string> events;  // once the opening has ended
        std::size_t idle;
    };
    const Case cases[] = {
        {"pool open: the connection becomes idle", Meanwhile::Nothing, {"open 1"}, 1},
        {"pool closed: the connection is closed", Meanwhile::PoolClosed, {"open 1", "close 1"}, 0},
        {"pool released: the connection is closed",
         Meanwhile::PoolReleased,
         {"wipe", "open 1", "close 1"},
         0},
        {"opening failed: only the slot comes back", Meanwhile::OpeningFails, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_ = std::make_shared<World>();
        world_->open_gate = std::make_shared<Gate>();
        auto pool = make_pool(1);
        std::weak_ptr<FakePool> weak = pool;
        auto checkout = checkout_in_background(pool);
        world_->opening.wait_for_at_least(1);
        checkout->cancel();
        EXPECT_TRUE(testing_rt::ended_by_cancellation(*checkout));
        // The opening still holds the one slot.
        EXPECT_EQ(pool->available_permits(), 0u);
        EXPECT_EQ(pool->size(), 0u);

        // Each change is made while the opening is still blocked at the gate.
        if (c.meanwhile == Meanwhile::PoolClosed) close_pool(*pool);
        if (c.meanwhile == Meanwhile::PoolReleased) pool.reset();
        if (c.meanwhile == Meanwhile::OpeningFails) world_->mode = World::OpenMode::Fail;
        world_->open_gate->open();

        // A live, open pool can be asked for its permits. Otherwise the log is the only thing left
        // to wait on.
        if (pool && !pool->is_closed()) {
            wait_until([&] { return pool->available_permits() == 1; });
            EXPECT_EQ(pool->size(), c.idle);
            EXPECT_EQ(pool->idle_count(), c.idle);
        } else {
            wait_until([&] { return world_->events() == c.events; });
        }
        EXPECT_EQ(world_->events(), c.events);
        // The pending opening must not keep a released pool alive.
        EXPECT_TRUE(c.meanwhile != Meanwhile::PoolReleased || weak.expired());
    }
}

// Of five checkouts, two start openings and three wait. Cancelling all five empties the queue, but
// both openings keep their slots. A new checkout therefore waits instead of opening a third. Once
// the gate opens it gets one of the two, and the opening count stays 2.
TEST_F(PoolTest, OpeningsOfAbandonedCheckoutsCountAgainstThePoolSize) {
    auto pool = make_pool(2);
    world_->open_gate = std::make_shared<Gate>();
    std::vector<std::unique_ptr<Cancellable<int>>> abandoned;
    for (int i = 0; i < 5; ++i) abandoned.push_back(checkout_in_background(pool));
    world_->opening.wait_for_at_least(2);
    wait_until([&] { return pool->waiting_count() == 3; });
    for (auto& checkout : abandoned) checkout->cancel();
    for (auto& checkout : abandoned) EXPECT_TRUE(testing_rt::ended_by_cancellation(*checkout));
    EXPECT_EQ(pool->waiting_count(), 0u);
    EXPECT_EQ(pool->available_permits(), 0u);

    // Both slots are still taken by the two openings: a new checkout waits
    // instead of starting a third.
    auto later = checkout_in_background(pool);
    wait_until([&] { return pool->waiting_count() == 1; });
    EXPECT_EQ(world_->opening.value(), 2);

    // The openings end: their connections become idle, the waiting checkout
    // takes one of them, and nothing else is ever opened.
    world_->open_gate->open();
    const int got = later->get();
    EXPECT_TRUE(got == 1 || got == 2) << got;
    wait_until([&] { return pool->available_permits() == 2; });
    EXPECT_EQ(world_->opening.value(), 2);
    EXPECT_EQ(world_->open_count(), 2u);
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(pool->idle_count(), 2u);
}

// A failed opening, whether an error or an exception, is a Connect error with the prefix shown. It
// leaves size 0 and the one permit free, so the next attempt can use it.
TEST_F(PoolTest, AFailedOpeningChangesNeitherSizeNorPermits) {
    struct Case {
        const char* name;
        World::OpenMode mode;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"driver error", World::OpenMode::Fail,
         "Error occurred while creating a new object: error de consulta [28000]: usuario o clave invalidos"},
        {"job fault", World::OpenMode::Throw,
         "Error occurred while creating a new object: no se pudo conectar: panic creando conexion: task "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_ = std::make_shared<World>();
        world_->mode = c.mode;
        auto pool = make_pool(1);
        auto r = checkout(pool);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Connect);
        EXPECT_EQ(r.error().text().rfind(c.expected_prefix, 0), 0u) << r.error().text();
        EXPECT_EQ(pool->size(), 0u);
        EXPECT_EQ(pool->available_permits(), 1u);
        // The one slot is still there for a later attempt.
        world_->mode = World::OpenMode::Succeed;
        EXPECT_TRUE(checkout(pool).ok());
    }
    // A thrown exception's message is carried into the error text.
    const std::string fault_text = [&] {
        world_->mode = World::OpenMode::Throw;
        auto r = checkout(make_pool(1));
        return r.error().text();
    }();
    EXPECT_NE(fault_text.find(" panicked with message \"driver blew up\""), std::string::npos) << fault_text;
}

// Releasing the pool wipes first, then closes the idle connections in the order they went idle.
// The held one stays open and is closed, not kept, when released afterwards.
TEST_F(PoolTest, ReleasingThePoolWipesThenClosesIdleFrontToBackAndLaterReleasesClose) {
    auto pool = make_pool(3);
    auto out = take(pool);
    auto first = take(pool);
    auto second = take(pool);
    const int out_id = out.connection().id, first_id = first.connection().id,
              second_id = second.connection().id;
    first.release();
    second.release();
    // Clearing the log leaves only what the pool's release does.
    world_->log.clear();

    pool.reset();
    EXPECT_EQ(world_->events(), (std::vector<std::string>{"wipe", "close " + std::to_string(first_id),
                                                          "close " + std::to_string(second_id)}));
    EXPECT_EQ(world_->open.count(out_id), 1u);
    out.release();
    EXPECT_EQ(world_->open_count(), 0u);
}

// ---- Expiry ---------------------------------------------------------------------

TEST_F(PoolTest, ExpiryClosesIdleConnectionsNowAndThoseOutWhenTheyComeBack) {
    auto pool = make_pool(3);
    auto in_use = take(pool);
    auto idle = take(pool);
    const int in_use_id = in_use.connection().id, idle_id = idle.connection().id;
    idle.release();

    pool->expire();
    EXPECT_EQ(world_->events().back(), "close " + std::to_string(idle_id));
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(world_->open.count(in_use_id), 1u);  // still usable by its holder
    EXPECT_EQ(pool->available_permits(), 2u);

    in_use.release();
    EXPECT_EQ(world_->open_count(), 0u);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(pool->available_permits(), 3u);  // its slot came back with it

    // What is handed out afterwards is new, and goes idle as usual.
    auto fresh = take(pool);
    EXPECT_GT(fresh.connection().id, idle_id);
    fresh.release();
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(pool->stats().closed(PoolCloseReason::Expired), 2u);
}

// A connection whose opening began before the expiry is one of the old ones:
// the checkout that waited for it gets it, and it closes when it comes back;
// abandoned, it is closed when its opening ends instead of going idle.
TEST_F(PoolTest, AConnectionOpeningDuringTheExpiryIsClosedWhenItComesBack) {
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned checkout" : "waiting checkout");
        world_ = std::make_shared<World>();
        world_->open_gate = std::make_shared<Gate>();
        auto pool = make_pool(1);
        auto checkout = checkout_in_background(pool);
        world_->opening.wait_for_at_least(1);
        // While the opening waits at the gate, stats report it as one opening.
        EXPECT_EQ(pool->stats().opening, 1u);
        if (abandoned) {
            checkout->cancel();
            EXPECT_TRUE(testing_rt::ended_by_cancellation(*checkout));
        }
        pool->expire();
        world_->open_gate->open();
        if (!abandoned) {
            EXPECT_EQ(checkout->get(), 1);  // its coroutine ends holding it, and so gives it back
        }
        wait_until([&] { return pool->available_permits() == 1; });
        EXPECT_EQ(world_->events(), (std::vector<std::string>{"open 1", "close 1"}));
        const PoolStats stats = pool->stats();
        EXPECT_EQ(stats.size, 0u);
        EXPECT_EQ(stats.opening, 0u);
        EXPECT_EQ(stats.opened, 1u);
        EXPECT_EQ(stats.closed(PoolCloseReason::Expired), 1u);
    }
}

// ---- State and counters ------------------------------------------------------------

TEST_F(PoolTest, StatsShowTheStateAndCountCheckoutsWaitsAndTimeouts) {
    auto pool = make_pool(2, 30ms);
    PoolStats stats = pool->stats();
    EXPECT_EQ(stats.max_size, 2u);
    EXPECT_EQ(stats.size + stats.checkouts + stats.opened + stats.closed_total(), 0u);

    auto a = take(pool);
    auto b = take(pool);
    a.release();
    a = take(pool);  // the idle one
    stats = pool->stats();
    EXPECT_EQ(stats.size, 2u);
    EXPECT_EQ(stats.in_use, 2u);
    EXPECT_EQ(stats.idle, 0u);
    EXPECT_EQ(stats.checkouts, 3u);
    EXPECT_EQ(stats.checkouts_waited, 0u);
    EXPECT_EQ(stats.opened, 2u);

    // One waits and is served by a release; one waits past the limit.
    auto waiting = checkout_in_background(pool);
    wait_until([&] { return pool->stats().waiting == 1; });
    // The sleep gives the served wait a nonzero length, so wait_total ends strictly above
    // wait_longest.
    std::this_thread::sleep_for(5ms);
    b.release();
    // b was opened second, so its id is 2.
    EXPECT_EQ(waiting->get(), 2);  // and given back as its coroutine ended
    b = take(pool);
    auto timed_out = checkout(pool);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind(), EngineError::Kind::PoolTimeout);

    stats = pool->stats();
    EXPECT_EQ(stats.checkouts, 6u);
    EXPECT_EQ(stats.checkouts_waited, 2u);
    EXPECT_EQ(stats.checkout_timeouts, 1u);
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_GE(stats.wait_longest, 0.025);  // the timed-out wait
    EXPECT_GT(stats.wait_total, stats.wait_longest);
    EXPECT_EQ(stats.size, 2u);
    EXPECT_EQ(stats.in_use, 2u);
    EXPECT_EQ(stats.idle, 0u);

    // A checkout of a closed pool neither waits nor times out.
    close_pool(*pool);
    EXPECT_FALSE(checkout(pool).ok());
    stats = pool->stats();
    EXPECT_EQ(stats.checkouts, 7u);
    EXPECT_EQ(stats.checkouts_waited, 2u);
    EXPECT_EQ(stats.checkout_timeouts, 1u);
}

// Both failed openings count as open failures and as checkouts, making four with the held one and
// the abandoned one. The cancelled checkout still counts as having waited, and opening ends at 0.
TEST_F(PoolTest, StatsCountFailedOpeningsAndAnAbandonedWaitAsAWait) {
    world_->mode = World::OpenMode::Fail;
    auto pool = make_pool(1);
    EXPECT_FALSE(checkout(pool).ok());
    world_->mode = World::OpenMode::Throw;
    EXPECT_FALSE(checkout(pool).ok());
    world_->mode = World::OpenMode::Succeed;
    auto held = take(pool);
    auto abandoned = checkout_in_background(pool);
    wait_until([&] { return pool->waiting_count() == 1; });
    abandoned->cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(*abandoned));

    const PoolStats stats = pool->stats();
    EXPECT_EQ(stats.open_failures, 2u);
    EXPECT_EQ(stats.opened, 1u);
    EXPECT_EQ(stats.opening, 0u);
    EXPECT_EQ(stats.checkouts, 4u);
    EXPECT_EQ(stats.checkouts_waited, 1u);
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.size, 1u);
}

// Each action closes connections for one reason only. Afterwards the closed count matches exactly
// that reason, nothing is held, and the world's open connections equal those opened minus those
// closed.
TEST_F(PoolTest, StatsCountEveryClosedConnectionByItsReason) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<FakePool>&)> act;
        PoolCloseReason reason;
        uint64_t closed;
    };
    const Case cases[] = {
        {"dead at checkout",
         [this](std::shared_ptr<FakePool>& pool) {
             auto a = take(pool);
             world_->dead.insert(a.connection().id);
             a.release();
             take(pool);
         },
         PoolCloseReason::Dead, 1},
        {"refused when given back",
         [this](std::shared_ptr<FakePool>& pool) {
             auto a = take(pool);
             // The flag is set while a is still held, so when a goes back as the lambda ends the
             // connector refuses it.
             world_->refuse_back = true;
         },
         PoolCloseReason::Tainted, 1},
        {"detached", [this](std::shared_ptr<FakePool>& pool) { detach_pooled_connection(take(pool)); },
         PoolCloseReason::Cancelled, 1},
        {"left the pool busy", [this](std::shared_ptr<FakePool>& pool) { take(pool).leave_pool(); },
         PoolCloseReason::AfterLimit, 1},
        {"closed with the pool, idle and in use",
         [this](std::shared_ptr<FakePool>& pool) {
             auto a = take(pool);
             // The temporary handle is dropped at the end of the statement and goes back idle
             // before the close.
             take(pool);  // idle
             close_pool(*pool);
         },
         PoolCloseReason::WithPool, 2},
        {"expired, idle and in use",
         [this](std::shared_ptr<FakePool>& pool) {
             auto a = take(pool);
             take(pool);  // idle
             pool->expire();
         },
         PoolCloseReason::Expired, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_ = std::make_shared<World>();
        auto pool = make_pool(2);
        c.act(pool);
        const PoolStats stats = pool->stats();
        EXPECT_EQ(stats.closed(c.reason), c.closed);
        EXPECT_EQ(stats.closed_total(), c.closed);
        EXPECT_EQ(world_->open_count(), stats.opened - c.closed);
        EXPECT_EQ(stats.size, stats.idle + stats.in_use);
        EXPECT_EQ(stats.in_use, 0u);
    }
}

// Fields are named in declaration order. The total closed is the sum of closed_by, and a zero
// wait_longest prints as 0.0.
TEST(PoolStatsText, NamesEveryFieldInOrder) {
    PoolStats stats;
    stats.max_size = 4;
    stats.idle = 1;
    stats.wait_total = 0.25;
    stats.closed_by[static_cast<std::size_t>(PoolCloseReason::Expired)] = 3;
    EXPECT_EQ(pool_stats_text(stats),
              "PoolStats(max_size=4, size=0, idle=1, in_use=0, opening=0, waiting=0, checkouts=0, "
              "checkouts_waited=0, wait_total=0.25, wait_longest=0.0, checkout_timeouts=0, opened=0, "
              "open_failures=0, closed=3, closed_dead=0, closed_tainted=0, closed_cancelled=0, "
              "closed_after_limit=0, closed_with_pool=0, closed_expired=3)");
}

// The real connector through the ODBC seam: opening with the stored string,
// and a connection the driver calls dead replaced at the next checkout.
TEST(ConnectionPoolOdbc, OpensThroughTheDriverAndReplacesADeadConnection) {
    fake::State state;
    fake::Install install(state);
    RuntimeOptions o;
    o.worker_threads = 1;
    Runtime rt(o);
    auto pool =
        ConnectionPool::create(ConnectionManager(SecretText(std::string_view("DSN=x;PWD=secret;")), 0), 2);

    {
        auto c = block_on(rt, checkout_connection(pool));
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(state.connect_string, u"DSN=x;PWD=secret;");
    }
    EXPECT_EQ(pool->idle_count(), 1u);
    state.dead_value = SQL_CD_TRUE;
    {
        auto c = block_on(rt, checkout_connection(pool));
        ASSERT_TRUE(c.ok());
        // The dead flag is cleared inside the block, before the replacement connection goes back
        // to the pool.
        state.dead_value = 0;
    }
    EXPECT_EQ(state.count("Disconnect"), 1);
    EXPECT_EQ(state.count("DriverConnect"), 2);
    EXPECT_EQ(pool->size(), 1u);
    pool.reset();
    // Every connection handle allocated is freed once the pool is gone.
    EXPECT_EQ(state.dbcs_allocated, state.dbcs_freed);
}

}  // namespace
}  // namespace kestrune
