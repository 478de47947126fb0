/*
 * Opens a streamed procedure call in two asynchronous steps and then drives it.
 * proc_stream_catalog checks out a connection and looks up the parameter list, and
 * proc_stream_call runs the CALL on that same connection. start_proc_pipe hands the resulting
 * HeldCall to a producer that runs ProcStep repeatedly, turning the cursor into NewSet, Rows and
 * Done events. On the consumer side, proc_stream_next folds NewSet and Done into ProcStreamShared
 * under its mutex and returns only row batches. initial_proc_shared seeds that state from the
 * cursor, so the getters have the current set's columns before any event arrives.
 */
#include "proc_stream/proc_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/operations.h"
#include "stream/open_under_watch.h"

namespace kestrune {

namespace {

// The event stores the columns by value, so it holds its own copy however the cursor moves on.
NewSetEvent new_set_of(const CallCursor& cursor) { return NewSetEvent{cursor.columns(), cursor.set_index()}; }

}  // namespace

asio::awaitable<Result<CatalogCheckout>> proc_stream_catalog(CoreHandle core, std::string schema,
                                                             std::string proc, std::string_view method) {
    // Built before `schema` and `proc` are moved into the lookup job, which empties them.
    const std::string not_found = std::string(method) + ": no se encontro el procedimiento " + schema + "." +
                                  proc + " en el catalogo (o no tiene parametros)";
    // Copied out before `core` is moved away, so they can be attached to the checkout once the
    // lookup succeeds.
    std::shared_ptr<CallWatch> watch = core->watch;
    std::shared_ptr<CallTrace> trace = core->trace;
    auto lookup = checkout_and_open<CatalogCheckout>(
        std::move(core), [schema = std::move(schema), proc = std::move(proc)](SQLHDBC connection) {
            return lookup_proc_params(connection, schema, proc);
        });
    Result<CatalogCheckout> found = co_await std::move(lookup);
    if (!found) co_return std::move(found).error();
    // A procedure without parameters cannot be told from a missing one; the
    // connection goes back as `found` is dropped.
    if (found->params.empty()) co_return EngineError::parameter(not_found);
    // The CALL that follows is watched and traced as the lookup was.
    found->watch = std::move(watch);
    found->trace = std::move(trace);
    co_return std::move(found).value();
}

asio::awaitable<Result<HeldCall>> proc_stream_call(CatalogCheckout checkout, std::string schema,
                                                   std::string proc, std::vector<OptionalParam> values) {
    // Runs before `checkout.params` is moved into the job, while its size is still readable.
    name_call(checkout.trace, schema, proc, checkout.params.size());
    return open_under_watch<HeldCall>(
        std::move(checkout.connection), std::move(checkout.watch),
        [params = std::move(checkout.params), schema = std::move(schema), proc = std::move(proc),
         values = std::move(values)](SQLHDBC connection) {
            return execute_call(connection, schema, proc, params, values);
        });
}

StepOutput<ProcMessage> ProcStep::operator()(HeldCall& held) {
    CallCursor& cursor = held.cursor();
    // The first step only reports the set the CALL opened, without fetching. A cursor that is
    // already finished goes straight to Done, and the true flag marks it as the last message.
    if (!started) {
        started = true;
        if (cursor.finished()) return {ProcMessage(ProcEvent(DoneEvent{cursor.take_out_values()})), true};
        return {ProcMessage(ProcEvent(new_set_of(cursor))), false};
    }
    // A failed fetch is sent with false, so it does not end the producer by itself.
    Result<std::vector<CellRow>> rows = fetch_call_rows(cursor, batch_size);
    if (!rows) return {ProcMessage(std::move(rows).error()), false};
    if (!rows->empty()) return {ProcMessage(ProcEvent(RowsEvent{std::move(rows).value()})), false};
    // The set is exhausted: on to the next one (or the end) in the same step.
    Result<bool> more = next_result_set(cursor);
    if (!more) return {ProcMessage(std::move(more).error()), true};
    if (*more) return {ProcMessage(ProcEvent(new_set_of(cursor))), false};
    return {ProcMessage(ProcEvent(DoneEvent{cursor.take_out_values()})), true};
}

ProcPipe start_proc_pipe(Runtime& rt, HeldCall held, uint64_t batch_size, uint64_t prefetch_batches) {
    // A requested batch size of 0 becomes 1, so every fetch asks for at least one row.
    return start_stream_pipe(rt, std::move(held), ProcStep{std::max<uint64_t>(batch_size, 1), false},
                             prefetch_batches);
}

std::shared_ptr<ProcStreamShared> initial_proc_shared(const CallCursor& cursor) {
    auto shared = std::make_shared<ProcStreamShared>();
    shared->columns = std::make_shared<const std::vector<ColumnDesc>>(cursor.columns());
    shared->names = column_names(*shared->columns);
    return shared;
}

asio::awaitable<Result<ProcDelivery>> proc_stream_next(std::shared_ptr<PipeConsumer<ProcMessage>> consumer,
                                                       std::shared_ptr<ProcStreamShared> shared,
                                                       uint32_t query_timeout) {
    // Only one consumer step runs at a time. The turn is taken first, and a failed permit ends the
    // step with no batch.
    auto take = take_turn(consumer);
    SemaphorePermit turn = co_await std::move(take);
    if (!turn) co_return ProcDelivery();
    // NewSet events are absorbed rather than delivered, so the loop waits again, and each receive
    // starts its own time limit.
    for (;;) {
        auto receive = receive_message(consumer, query_timeout);
        Next<ProcMessage> next = co_await std::move(receive);
        if (next.kind == NextKind::End) co_return ProcDelivery();
        if (next.kind == NextKind::TimedOut) {
            co_return step_timeout_error("call_proc_stream", query_timeout);
        }
        ProcMessage& message = *next.message;
        if (!message) co_return std::move(message).error();
        ProcEvent& event = message.value();
        if (auto* set = std::get_if<NewSetEvent>(&event)) {
            // The columns and names are built outside the mutex; the lock is taken only to swap in
            // both along with the index, so a getter never sees one set's columns with another's
            // names.
            auto columns = std::make_shared<const std::vector<ColumnDesc>>(std::move(set->columns));
            std::vector<std::string> names = column_names(*columns);
            std::lock_guard lock(shared->mutex);
            shared->columns = std::move(columns);
            shared->names = std::move(names);
            shared->set_index = set->set_index;
            continue;
        }
        if (auto* done = std::get_if<DoneEvent>(&event)) {
            // The OUT values and `done` are stored together under the mutex, so the out_params
            // getter sees either both or neither.
            consumer->ended.store(true);
            std::lock_guard lock(shared->mutex);
            shared->out_values = std::move(done->out_values);
            shared->done = true;
            co_return ProcDelivery();
        }
        std::shared_ptr<const std::vector<ColumnDesc>> columns;
        uint64_t set_index = 0;
        {
            std::lock_guard lock(shared->mutex);
            // Copied under the mutex and sent with the batch, so the rows are converted with the
            // columns they were read with even after a later NewSet replaces the shared state.
            columns = shared->columns;
            set_index = shared->set_index;
        }
        // The turn permit leaves with the rows inside the delivery instead of being released at
        // the end of this step.
        co_return ProcDelivery{
            {std::move(std::get<RowsEvent>(event).rows), std::move(turn), consumer->channel},
            set_index,
            std::move(columns)};
    }
}

}  // namespace kestrune
