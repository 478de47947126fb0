// The procedure stream's core over the stand-in driver: the opening steps,
// the events of the producer as the consumer sees them, and the OUT values.
#include "proc_stream/proc_stream.h"

#include <gtest/gtest.h>

#include <utility>

#include "standin_pool.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

class ProcStreamTest : public StandInPool {
protected:
    std::string define(const std::string& params, const std::string& body) {
        // The counter is static, so every procedure defined during the run gets a fresh PSTREAM
        // name and tests cannot collide in PLIB.
        static int n = 0;
        const std::string name = "PSTREAM" + std::to_string(++n);
        run("CREATE PROCEDURE PLIB." + name + " (" + params + ") BEGIN " + body + " END");
        return name;
    }
    // The catalog lookup must run first: its checkout is moved into the call, and a failed lookup
    // returns its error without calling.
    Result<HeldCall> open(const std::string& proc, std::vector<OptionalParam> values) {
        Result<CatalogCheckout> found =
            block_on(runtime_, proc_stream_catalog(core_, "PLIB", proc, "call_proc"));
        if (!found) return std::move(found).error();
        return block_on(runtime_,
                        proc_stream_call(std::move(found).value(), "PLIB", proc, std::move(values)));
    }
};

TEST_F(ProcStreamTest, EventsBecomeIndexedBatchesAndTheOutValuesArriveAtTheEnd) {
    // The body produces three sets (three rows, an empty set, one row) and then assigns the OUT
    // parameter.
    const std::string proc = define("IN P INTEGER, OUT MSG VARCHAR(5)",
                                    "SELECT :P AS A UNION ALL SELECT 2 UNION ALL SELECT 3; "
                                    "SELECT 1 AS E WHERE 1 = 0; SELECT 'z' AS C; SET MSG = 'ok'");
    // The OUT parameter is passed as nullopt and the IN value as text.
    Result<HeldCall> held = open(proc, {ParamValue::text("7"), std::nullopt});
    ASSERT_TRUE(held) << format_engine_error(held.error());
    // The shared state is taken from the cursor before the held call is moved into the pipe.
    auto shared = initial_proc_shared(held->cursor());
    ProcPipe pipe = start_proc_pipe(runtime_, std::move(held).value(), 2, 1);
    std::vector<std::pair<uint64_t, std::size_t>> got;
    for (;;) {
        // The loop ends when a delivery carries no rows.
        Result<ProcDelivery> step = block_on(runtime_, proc_stream_next(pipe.consumer(), shared, 0));
        ASSERT_TRUE(step) << format_engine_error(step.error());
        const uint64_t index = step->set_index;
        const std::vector<CellRow>* rows = step->rows.take();
        if (!rows) break;
        got.push_back({index, rows->size()});
    }
    // The three-row set arrives split into batches of 2 and 1, the empty set at index 1 yields no
    // batch, and the 'z' set keeps its index 2.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::size_t>>{{0, 2}, {0, 1}, {2, 1}}));
    // The producer writes these fields, so they are read under its mutex.
    std::lock_guard lock(shared->mutex);
    EXPECT_TRUE(shared->done);
    ASSERT_TRUE(shared->out_values);
    ASSERT_EQ(shared->out_values->size(), 1u);
    EXPECT_EQ(shared->out_values->front().value.as_text(), "ok");
    // Only the last set's column names remain.
    EXPECT_EQ(shared->names, (std::vector<std::string>{"C"}));
}

TEST_F(ProcStreamTest, AProcedureTheCatalogDoesNotListIsNotFoundAndFreesItsConnection) {
    Result<CatalogCheckout> found =
        block_on(runtime_, proc_stream_catalog(core_, "PLIB", "NOPE", "call_proc_args"));
    ASSERT_FALSE(found);
    EXPECT_EQ(
        format_engine_error(found.error()),
        "error de parametro: call_proc_args: no se encontro el procedimiento PLIB.NOPE en el catalogo (o no "
        "tiene parametros)");
    // One idle connection shows that the lookup's checkout went back to the pool after the
    // not-found error.
    EXPECT_EQ(core_->pool->idle_count(), 1u);
}

}  // namespace
}  // namespace kestrune
