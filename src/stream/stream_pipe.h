// The machinery every asynchronous stream shares: a producer task that owns a
// held checkout and runs one blocking job per step, a bounded channel of
// messages to the consumer, the consumer's step with its timeout, cancel and
// close. Plain C++: the Python classes convert what comes out of it.
//
// The producer is at most capacity + 1 messages ahead of the consumer
// (capacity queued, one waiting to be sent); a step starts only once the
// previous message has been handed over.
//
// Ownership decides when the statement and the connection go: the checkout
// is moved into each step job and back. When the producer is aborted or ends
// while a job runs, the job releases the checkout itself when its step ends,
// so no connection is handed back, and no statement freed, under a running
// job.
#pragma once

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/held_checkout.h"
#include "engine/operations.h"
#include "runtime/async_semaphore.h"
#include "runtime/bounded_channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"

namespace kestrune {

// What one step job gives back: the message, and whether it is the last.
template <class Message>
struct StepOutput {
    Message message;
    bool last = false;
};

// The consumer's side, shared by every pending step of one stream.
template <class Message>
struct PipeConsumer {
    explicit PipeConsumer(std::shared_ptr<BoundedChannel<Message>> c) : channel(std::move(c)) {}

    std::shared_ptr<BoundedChannel<Message>> channel;
    // One step receives at a time; an overlapping step waits for its turn.
    AsyncSemaphore turn{1};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};
};

enum class NextKind { Message, End, TimedOut };

// Interface "{method}: timeout de {seconds}s esperando el lote": a consumer
// step waited longer than the stream's query_timeout.
inline EngineError step_timeout_error(std::string_view method, uint32_t seconds) {
    return EngineError::interface(std::string(method) + ": timeout de " + std::to_string(seconds) +
                                  "s esperando el lote");
}

template <class Message>
struct Next {
    NextKind kind = NextKind::End;
    std::optional<Message> message;
    // The consumer's turn, kept with a message until it has been handed on.
    SemaphorePermit turn;
};

// One message for a step that has its turn: the next message, waiting at
// most `timeout_seconds` (0: no limit); End once the channel is closed. A
// wait whose awaiting coroutine is cancelled leaves the message to the next
// step.
template <class Message>
asio::awaitable<Next<Message>> receive_message(const std::shared_ptr<PipeConsumer<Message>>& consumer,
                                               uint32_t timeout_seconds) {
    if (consumer->ended.load()) co_return Next<Message>{};
    std::optional<std::chrono::steady_clock::duration> timeout;
    if (timeout_seconds != 0) timeout = std::chrono::seconds(timeout_seconds);
    auto receive = consumer->channel->receive(timeout);
    Received<Message> got = co_await std::move(receive);
    switch (got.kind) {
        case Received<Message>::Kind::TimedOut:
            co_return Next<Message>{NextKind::TimedOut, std::nullopt, {}};
        case Received<Message>::Kind::Closed:
            consumer->ended.store(true);
            co_return Next<Message>{};
        case Received<Message>::Kind::Value:
            break;
    }
    // Cancelled at the very moment the message came: it stays for the next step.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        consumer->channel->put_back(std::move(*got.value));
        co_return Next<Message>{};
    }
    co_return Next<Message>{NextKind::Message, std::move(got.value), {}};
}

// The consumer's turn: one step receives at a time; an overlapping step
// waits until the one before has handed its message on. Empty once the
// stream is cancelled or closed.
template <class Message>
asio::awaitable<SemaphorePermit> take_turn(const std::shared_ptr<PipeConsumer<Message>>& consumer) {
    if (consumer->cancelled.load()) co_return SemaphorePermit();
    auto acquire = consumer->turn.acquire();
    AcquireResult turn = co_await std::move(acquire);
    if (turn.status != AcquireStatus::Acquired) co_return SemaphorePermit();
    co_return std::move(turn.permit);
}

// take_turn, then receive_message; a message comes with the turn.
template <class Message>
asio::awaitable<Next<Message>> next_message(std::shared_ptr<PipeConsumer<Message>> consumer,
                                            uint32_t timeout_seconds) {
    auto take = take_turn(consumer);
    SemaphorePermit turn = co_await std::move(take);
    if (!turn) co_return Next<Message>{};
    auto receive = receive_message(consumer, timeout_seconds);
    Next<Message> next = co_await std::move(receive);
    if (next.kind == NextKind::Message) next.turn = std::move(turn);
    co_return next;
}

// How many rows a stream's payload holds (a payload of none is the end).
inline std::size_t payload_rows(const std::vector<CellRow>& rows) noexcept { return rows.size(); }

// One step's payload (its rows) on its way to Python, or none at the end. It
// keeps the consumer's turn until they are taken; the payload itself stays
// here until the delivery goes, so it is freed after the conversion, outside
// the interpreter lock. Dropped untaken (the awaiting future was cancelled
// before delivery), its payload goes back to the front of the channel, as
// the message `Wrap` makes of it, for the next step: no batch is lost.
template <class Message, class Payload, Message (*Wrap)(Payload)>
class PayloadDelivery {
public:
    PayloadDelivery() = default;
    PayloadDelivery(Payload payload, SemaphorePermit turn, std::weak_ptr<BoundedChannel<Message>> channel)
        : payload_(std::move(payload)), turn_(std::move(turn)), channel_(std::move(channel)) {}
    PayloadDelivery(PayloadDelivery&&) noexcept = default;
    PayloadDelivery& operator=(PayloadDelivery&&) = delete;
    ~PayloadDelivery() {
        if (!payload_ || taken_) return;
        if (auto channel = channel_.lock()) channel->put_back(Wrap(std::move(*payload_)));
    }

    std::size_t row_count() const noexcept { return payload_ && !taken_ ? payload_rows(*payload_) : 0; }

    // The payload (null at the end) left in place: dropped untaken, it still goes back.
    const Payload* peek() const noexcept { return payload_ && !taken_ ? &*payload_ : nullptr; }

    // The payload (null at the end); the turn passes to the next step.
    const Payload* take() noexcept {
        taken_ = true;
        turn_.release();
        return payload_ ? &*payload_ : nullptr;
    }

private:
    std::optional<Payload> payload_;
    SemaphorePermit turn_;
    std::weak_ptr<BoundedChannel<Message>> channel_;
    bool taken_ = false;
};

template <class Message, Message (*Wrap)(std::vector<CellRow>)>
using RowsDelivery = PayloadDelivery<Message, std::vector<CellRow>, Wrap>;

// The consumer's step of a stream whose messages are Result<Payload>: the
// next payload (none at the end: after an empty payload, a cancel or a
// close), a step's error, or Interface "{method}: timeout de {}s esperando el
// lote" when timeout_seconds (0 = no limit) passes first; nothing is lost by
// a timeout.
template <class Delivery, class Payload>
asio::awaitable<Result<Delivery>> next_delivery(std::shared_ptr<PipeConsumer<Result<Payload>>> consumer,
                                                uint32_t timeout_seconds, std::string_view method) {
    auto step = next_message(consumer, timeout_seconds);
    Next<Result<Payload>> next = co_await std::move(step);
    switch (next.kind) {
        case NextKind::End:
            co_return Delivery();
        case NextKind::TimedOut:
            co_return step_timeout_error(method, timeout_seconds);
        case NextKind::Message:
            break;
    }
    Result<Payload>& message = *next.message;
    if (!message) co_return std::move(message).error();
    if (payload_rows(*message) == 0) {
        consumer->ended.store(true);
        co_return Delivery();
    }
    co_return Delivery(std::move(message).value(), std::move(next.turn), consumer->channel);
}

namespace detail {

// What the stream keeps to reach its producer.
struct ProducerControl {
    ProducerControl(asio::strand<asio::any_io_executor> s, StatementCanceller c)
        : strand(std::move(s)), canceller(std::move(c)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal abort;
    StatementCanceller canceller;
    std::function<void()> interrupt_sender;
};

// One step on a blocking thread: the checkout and the stepper go in and come
// back out with the step's output.
template <class Cursor, class Stepper>
struct StepJob {
    using Message = decltype(std::declval<Stepper&>()(std::declval<HeldCheckout<Cursor>&>()).message);
    struct Done {
        HeldCheckout<Cursor> held;
        Stepper stepper;
        StepOutput<Message> output;
    };

    HeldCheckout<Cursor> held;
    Stepper stepper;

    Done operator()() {
        StepOutput<Message> output = stepper(held);
        return Done{std::move(held), std::move(stepper), std::move(output)};
    }
};

// Closes the sending side on every way out of the producer.
template <class Message>
struct SenderCloser {
    std::shared_ptr<BoundedChannel<Message>> channel;
    ~SenderCloser() { channel->close_sender(); }
};

// The producer task. Normal end (last message sent, receiver gone, a job that
// ended abnormally): the checkout is released, back to the pool. After a
// cancel (the canceller has sent SQLCancel): released and disconnected. When
// aborted at a wait: the checkout it holds is released as it unwinds; one
// inside a running job goes when that job ends.
template <class Cursor, class Stepper, class Message>
asio::awaitable<void> run_producer(HeldCheckout<Cursor> held, Stepper stepper,
                                   std::shared_ptr<BoundedChannel<Message>> channel) {
    SenderCloser<Message> closer{channel};
    // Declared after the closer: released before the channel closes.
    HeldCheckout<Cursor> mine = std::move(held);
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("stream producer: awaited outside any runtime");
    while (!mine.cancelled()) {
        auto handle = spawn_blocking(*rt, StepJob<Cursor, Stepper>{std::move(mine), std::move(stepper)});
        auto join = std::move(handle).join();
        auto outcome = co_await std::move(join);
        if (!outcome.ok()) {
            // The job's checkout went with it; this error is the last message.
            auto send = channel->send(Message(job_panic(outcome.failure().description())));
            co_await std::move(send);
            co_return;
        }
        auto done = std::move(outcome).value();
        mine = std::move(done.held);
        stepper = std::move(done.stepper);
        if (mine.cancelled()) break;  // the step's outcome is dropped
        auto send = channel->send(std::move(done.output.message));
        SendStatus status = co_await std::move(send);
        if (status != SendStatus::Delivered || done.output.last) break;
    }
}

}  // namespace detail

// The stream's own hold on its producer and consumer side. Freeing it is a
// cancel request unless the stream was closed.
template <class Message>
class StreamPipe {
public:
    StreamPipe() = default;
    StreamPipe(std::shared_ptr<PipeConsumer<Message>> consumer,
               std::shared_ptr<detail::ProducerControl> producer)
        : consumer_(std::move(consumer)), producer_(std::move(producer)) {}
    StreamPipe(StreamPipe&&) noexcept = default;
    StreamPipe& operator=(StreamPipe&&) = delete;
    ~StreamPipe() {
        if (producer_ && !closed_) request_cancel();
    }

    const std::shared_ptr<PipeConsumer<Message>>& consumer() const noexcept { return consumer_; }

    // Marks the stream cancelled and asks the producer, without waiting, for
    // one SQLCancel on the statement (it reaches a fetch that is running) and
    // a disconnected connection. After the producer has ended: only the flag.
    void cancel() noexcept { cancel_of(consumer_, producer_); }

    // cancel() for a holder other than the stream (it keeps the producer's
    // control, not the stream's hold: freeing it cancels nothing).
    std::function<void()> canceller() const {
        return [consumer = consumer_, producer = producer_] { cancel_of(consumer, producer); };
    }

    // Marks the stream cancelled, drops what is queued and aborts the
    // producer at its next wait: no SQLCancel, the connection goes back to
    // the pool (once a running step has ended).
    void close() noexcept {
        consumer_->cancelled.store(true);
        closed_ = true;
        consumer_->channel->close_receiver();
        auto control = producer_;
        asio::post(control->strand, [control] { control->abort.emit(asio::cancellation_type::terminal); });
    }

private:
    static void cancel_of(const std::shared_ptr<PipeConsumer<Message>>& consumer,
                          const std::shared_ptr<detail::ProducerControl>& producer) noexcept {
        consumer->cancelled.store(true);
        request_cancel_of(producer);
    }

    void request_cancel() noexcept { request_cancel_of(producer_); }

    static void request_cancel_of(std::shared_ptr<detail::ProducerControl> control) noexcept {
        // On the producer's strand, beside the producer's own steps; the
        // SQLCancel itself goes out on a cancel thread (core/cancel_sender.h).
        asio::post(control->strand, [control] {
            control->canceller.cancel();
            control->interrupt_sender();
        });
    }

    std::shared_ptr<PipeConsumer<Message>> consumer_;
    std::shared_ptr<detail::ProducerControl> producer_;
    bool closed_ = false;
};

// Starts the producer on `rt` with a channel of capacity max(prefetch, 1).
// `stepper(held)` runs on a blocking thread and returns a StepOutput<Message>;
// Message is a Result<...> (an abnormal job end becomes its Connect error).
template <class Cursor, class Stepper>
auto start_stream_pipe(Runtime& rt, HeldCheckout<Cursor> held, Stepper stepper, uint64_t prefetch) {
    using Message = typename detail::StepJob<Cursor, Stepper>::Message;
    const std::size_t capacity = static_cast<std::size_t>(std::max<uint64_t>(prefetch, 1));
    auto channel = BoundedChannel<Message>::create(capacity);
    auto control =
        std::make_shared<detail::ProducerControl>(asio::make_strand(rt.executor()), held.canceller());
    std::weak_ptr<BoundedChannel<Message>> weak = channel;
    control->interrupt_sender = [weak] {
        if (auto c = weak.lock()) c->interrupt_sender();
    };
    asio::co_spawn(control->strand, detail::run_producer(std::move(held), std::move(stepper), channel),
                   // The handler keeps the abort signal alive as long as the producer runs.
                   asio::bind_cancellation_slot(control->abort.slot(), [control](std::exception_ptr) {}));
    return StreamPipe<Message>(std::make_shared<PipeConsumer<Message>>(std::move(channel)),
                               std::move(control));
}

// The producer's step of a stream that reads one payload a step with
// `Fetch` (Result<Payload>(Cursor&, uint64_t max_rows)): one fetch of up to
// `rows` rows. A failed fetch is a message like any other (the next step
// fetches again); an empty payload is the last.
template <class Cursor, auto Fetch>
struct FetchStep {
    uint64_t rows = 1;
    auto operator()(HeldCheckout<Cursor>& held) const {
        auto payload = Fetch(held.cursor(), rows);
        const bool last = payload && payload_rows(*payload) == 0;
        return StepOutput<decltype(payload)>{std::move(payload), last};
    }
};

// The body of a stream's opening: `open`, then `start(runtime, held)` on the
// runtime that runs this body, which starts the stream's producer there.
template <class Held, class Start>
asio::awaitable<Result<std::invoke_result_t<Start&, Runtime&, Held>>> open_and_start(
    asio::awaitable<Result<Held>> open, Start start) {
    Result<Held> held = co_await std::move(open);
    if (!held) co_return std::move(held).error();
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("stream opening: awaited outside any runtime");
    co_return start(*rt, std::move(held).value());
}

}  // namespace kestrune
