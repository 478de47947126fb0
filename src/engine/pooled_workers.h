// Workers of one operation side by side, each a pooled job on a connection of
// its own, and the rule that reads their ends: a worker whose checkout failed
// ran nothing and left its share to the others.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/operations.h"
#include "runtime/join_all.h"

namespace kestrune {

// How one worker ended, and whether it got as far as a connection (without
// one, the error is the checkout's).
template <class T>
struct WorkerEnd {
    Result<T> result;
    bool checked_out = true;
};

namespace detail {

template <class Work>
struct StartedWork {
    Work work;
    std::shared_ptr<std::atomic<bool>> started;

    auto operator()(PooledConnection& connection) {
        started->store(true);
        return work(connection);
    }
};

template <class Work>
asio::awaitable<WorkerEnd<job_result_t<Work>>> pooled_worker(CoreHandle core, Work work) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto run = run_pooled_job(std::move(core), StartedWork<Work>{std::move(work), started});
    Result<job_result_t<Work>> result = co_await std::move(run);
    co_return WorkerEnd<job_result_t<Work>>{std::move(result), started->load()};
}

}  // namespace detail

// Runs `workers` copies of `work` (a callable Result<T>(PooledConnection&)
// sharing its state through pointers) as pooled jobs side by side, each
// through run_pooled_job on any blocking thread, so the call's watch and
// pool rules reach every one, and awaits them all. The ends come in the order
// the workers finished.
template <class Work>
asio::awaitable<std::vector<WorkerEnd<detail::job_result_t<Work>>>> run_pooled_workers(CoreHandle core,
                                                                                       uint64_t workers,
                                                                                       Work work) {
    std::vector<asio::awaitable<WorkerEnd<detail::job_result_t<Work>>>> children;
    children.reserve(static_cast<std::size_t>(workers));
    for (uint64_t i = 0; i < workers; ++i) children.push_back(detail::pooled_worker(core, work));
    auto all = join_all(std::move(children));
    co_return co_await std::move(all);
}

// The run's error, if its workers' ends make one: the first worker that failed
// once it had a connection; else, when work was left undone, the first failed
// checkout (a checkout that failed while the others did everything costs
// nothing). Null otherwise.
template <class T>
const EngineError* workers_error(const std::vector<WorkerEnd<T>>& ends, bool work_left) noexcept {
    const EngineError* checkout_error = nullptr;
    for (const WorkerEnd<T>& worker : ends) {
        if (worker.result) continue;
        if (worker.checked_out) return &worker.result.error();
        if (checkout_error == nullptr) checkout_error = &worker.result.error();
    }
    return work_left ? checkout_error : nullptr;
}

}  // namespace kestrune
