/*
 * Plans and runs partitioned Arrow reads. Planning runs `PlanWork` on one pooled connection: it
 * describes the wrapped query to find the partition column, reads its minimum and maximum with the
 * bounds statement, and has `split_bounds` cut them into ranges. `engine_arrow_partitions` turns
 * that plan into `ArrowPartition` values that other processes can read.
 * `engine_fetch_arrow_partitioned` reads every range itself: pooled workers share one
 * `RangeReads`, claim ranges through an atomic counter, and write each result into its own slot.
 * After the workers end, `fold_ranges` reports the first failure, or `join_range_results` joins
 * the batches in range order once every range with rows describes the same columns.
 */
#include "arrow_partitions/partitioned_read.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "arrow/arrow_kind.h"
#include "arrow/arrow_operations.h"
#include "base/ascii.h"
#include "base/quoted.h"
#include "core/statement.h"
#include "engine/operations.h"
#include "engine/pooled_workers.h"

namespace kestrune {

namespace {

// The describe statement must run first, because the bounds statement needs the column name it
// yields.
struct PlanWork {
    std::string sql;
    std::vector<ParamValue> params;
    PartitionRequest request;
    std::string_view method;

    Result<PartitionPlan> operator()(PooledConnection& connection) {
        Result<PartitionColumn> column = described_column(connection);
        if (!column) return std::move(column).error();
        // The bounds statement still contains the query's own markers, so it runs with the same
        // `params`.
        Result<QueryResult> bounds =
            query_all_rows(connection.handle(), bounds_statement(sql, column->name), params);
        if (!bounds) return std::move(bounds).error();
        CellValue low;
        CellValue high;
        // When there is no row or it has fewer than two cells, `low` and `high` keep their default
        // values for `split_bounds`.
        if (!bounds->rows.empty() && bounds->rows.front().size() >= 2) {
            low = bounds->rows.front()[0];
            high = bounds->rows.front()[1];
        }
        // `split_bounds` treats 0 as 1, and it always adds the range of NULLs, so the plan is
        // never empty.
        auto ranges = split_bounds(column->key, low, high, static_cast<uint64_t>(request.partitions), method);
        if (!ranges) return std::move(ranges).error();
        return PartitionPlan{std::move(column).value(), std::move(ranges).value()};
    }

    // The partition column among the wrapped query's columns, read from a
    // statement that returns no row; the statement is freed before the next.
    Result<PartitionColumn> described_column(PooledConnection& connection) {
        Result<ExecutedStatement> described =
            run_statement(connection.handle(), describe_statement(sql), params);
        if (!described) return std::move(described).error();
        Result<std::vector<ColumnDesc>> columns = describe_columns(described->statement.get());
        if (!columns) return std::move(columns).error();
        // The name is matched against the columns of the wrapped query, so it must be a column of
        // the result, not of an underlying table.
        return find_partition_column(*columns, request.column, method);
    }
};

// One range's statement and its markers' values.
struct RangeRead {
    // The statement produced by `range_statement` for this range's kind.
    std::string statement;
    // The query's parameters followed by the range's bounds, in the order of the markers.
    std::vector<ParamValue> params;
};

// The state of one partitioned read, shared by its workers. Each result slot
// is written by the one worker that took its range and read once all have ended.
struct RangeReads {
    // One entry per planned range, in plan order, ending with the range of NULLs.
    std::vector<RangeRead> ranges;
    ColumnarReadOptions read;
    // Index of the next range to claim; `fetch_add` gives each index to exactly one worker.
    std::atomic<std::size_t> next{0};
    // Set after the first failed read; workers then stop claiming, but ranges already claimed are
    // read to the end.
    std::atomic<bool> stop{false};
    // One slot per range, left empty when no worker took that range.
    std::vector<std::optional<Result<ColumnarResult>>> results;
    std::shared_ptr<ProgressCount> progress;  // counts the rows read, when the caller asks
};

Result<ColumnarResult> read_range(SQLHDBC connection, const RangeRead& range, const ColumnarReadOptions& read,
                                  ProgressCount* progress) {
    auto cursor = open_arrow_cursor(connection, range.statement, range.params, read);
    if (!cursor) return std::move(cursor).error();
    // Reads every batch of the range, `kArrowBatchRows` rows at a time, and adds to `progress`
    // when it is set.
    return fetch_arrow_result(*cursor, kArrowBatchRows, progress);
}

struct RangeWorker {
    std::shared_ptr<RangeReads> reads;

    // Example: with 3 ranges and 2 workers, one worker takes 0 and the other 1; whichever finishes
    // first takes 2, and each later `fetch_add` returns 3 or more, which ends that worker's loop.
    // Returns the count of ranges this worker read.
    Result<uint64_t> operator()(PooledConnection& connection) {
        uint64_t done = 0;
        while (!reads->stop.load()) {
            const std::size_t k = reads->next.fetch_add(1);
            if (k >= reads->ranges.size()) break;
            Result<ColumnarResult> result =
                read_range(connection.handle(), reads->ranges[k], reads->read, reads->progress.get());
            // Stop is set before the result is stored, so other workers skip their next claim as
            // soon as possible.
            if (!result) reads->stop.store(true);
            reads->results[k].emplace(std::move(result));
            ++done;
        }
        return done;
    }
};

Result<ColumnarResult> fold_ranges(RangeReads& reads, const std::vector<WorkerEnd<uint64_t>>& workers,
                                   std::string_view method) {
    // The failure reported is the first in range order, which need not be the first that happened.
    for (std::optional<Result<ColumnarResult>>& result : reads.results) {
        if (result && !*result) return std::move(*result).error();
    }
    std::vector<ColumnarResult> ranges;
    ranges.reserve(reads.results.size());
    for (std::optional<Result<ColumnarResult>>& result : reads.results) {
        // An empty slot means no worker took that range, for example after `stop` was set or when
        // a worker never ran.
        if (!result) {
            // Unread: every worker that could have read it failed to check a
            // connection out (or ended abnormally).
            for (const WorkerEnd<uint64_t>& worker : workers) {
                // A worker's own failure explains the missing range better than the generic error
                // below.
                if (!worker.result) return worker.result.error();
            }
            return EngineError::interface(std::string(method) + ": un rango de partition_on quedo sin leer");
        }
        ranges.push_back(std::move(*result).value());
    }
    return join_range_results(std::move(ranges), method);
}

// Used only in error messages: the Arrow storage type, with "(precision, scale)" added for
// decimals; for example precision 10 and scale 2 add "(10, 2)".
std::string type_text(const ColumnarField& field) {
    std::string text = ArrowTypeString(traits_of(field.kind).storage);
    if (field.kind == ColumnarKind::Decimal128 || field.kind == ColumnarKind::Decimal256) {
        text.append("(").append(std::to_string(field.precision)).append(", ");
        text.append(std::to_string(field.scale)).append(")");
    }
    return text;
}

// Two fields match when name, kind, precision and scale all match.
bool same_field(const ColumnarField& a, const ColumnarField& b) {
    return a.name == b.name && a.kind == b.kind && a.precision == b.precision && a.scale == b.scale;
}

// When the column counts differ, the error says only that the columns differ; otherwise it names
// the first column whose field differs and both of its types.
EngineError disagreement(const std::vector<ColumnarField>& model, const std::vector<ColumnarField>& other,
                         std::string_view method) {
    std::string detail = "columnas distintas";
    if (model.size() == other.size()) {
        for (std::size_t k = 0; k < model.size(); ++k) {
            if (same_field(model[k], other[k])) continue;
            detail = "la columna " + quoted(model[k].name) + " con tipos distintos (" + type_text(model[k]) +
                     " y " + type_text(other[k]) + ")";
            break;
        }
    }
    return EngineError::interface(
        std::string(method) + ": los rangos de partition_on describen " + detail +
        ": el driver describe la columna segun las filas de cada rango; fija su tipo "
        "con CAST en la consulta o lee sin partition_on");
}

}  // namespace

Status check_partition_request(std::string_view sql, const PartitionRequest& request,
                               std::string_view method) {
    // Both limits are checked before the query text is scanned.
    if (request.partitions < 1) {
        return EngineError::parameter(std::string(method) + ": partitions debe ser al menos 1, no " +
                                      std::to_string(request.partitions));
    }
    // The cast follows the lower check, so only positive counts reach it.
    if (static_cast<uint64_t>(request.partitions) > kMaxPartitions) {
        return EngineError::parameter(std::string(method) + ": partitions no puede pasar de " +
                                      std::to_string(kMaxPartitions) + ", no " +
                                      std::to_string(request.partitions));
    }
    return check_wrappable_query(sql, method);
}

Result<PartitionColumn> find_partition_column(std::span<const ColumnDesc> columns, std::string_view name,
                                              std::string_view method) {
    // An exact match wins first. Only when none exists is a case-insensitive match accepted, and
    // only if it is unique: with columns "Id" and "ID", "ID" picks the second, while "id" is an
    // error.
    const ColumnDesc* found = nullptr;
    for (const ColumnDesc& column : columns) {
        if (column.name == name) {
            found = &column;
            break;
        }
    }
    if (found == nullptr) {
        for (const ColumnDesc& column : columns) {
            if (!ascii_iequal(column.name, name)) continue;
            if (found != nullptr) {
                return EngineError::parameter(std::string(method) + ": partition_on " + quoted(name) +
                                              " nombra a mas de una columna del resultado; escribela como la "
                                              "describe el driver");
            }
            found = &column;
        }
    }
    if (found == nullptr) {
        std::string names;
        // Lists every column of the result, quoted and separated by commas.
        for (const ColumnDesc& column : columns) names += (names.empty() ? "" : ", ") + quoted(column.name);
        return EngineError::parameter(std::string(method) + ": partition_on " + quoted(name) +
                                      " no es una columna del resultado (columnas: " + names + ")");
    }
    // The SQL type decides the key: integers split by value, dates by day and timestamps by
    // microsecond; any other type is rejected.
    switch (value_kind_of(found->data_type)) {
        case ValueKind::Integer:
            return PartitionColumn{found->name, PartitionKey::Integer};
        case ValueKind::Date:
            return PartitionColumn{found->name, PartitionKey::Date};
        case ValueKind::Timestamp:
            return PartitionColumn{found->name, PartitionKey::Timestamp};
        default:
            break;
    }
    return EngineError::parameter(std::string(method) + ": partition_on " + quoted(found->name) +
                                  " no se puede partir: debe ser una columna entera, de fecha o de timestamp "
                                  "(tipo SQL " +
                                  std::to_string(found->data_type) + ")");
}

asio::awaitable<Result<PartitionPlan>> engine_plan_partitions(CoreHandle core, std::string sql,
                                                              std::vector<ParamValue> params,
                                                              PartitionRequest request,
                                                              std::string_view method) {
    // The whole plan runs as one job on a single pooled connection.
    auto plan = run_pooled_job(std::move(core),
                               PlanWork{std::move(sql), std::move(params), std::move(request), method});
    co_return co_await std::move(plan);
}

asio::awaitable<Result<std::vector<ArrowPartition>>> engine_arrow_partitions(CoreHandle core, std::string sql,
                                                                             std::vector<ParamValue> params,
                                                                             PartitionRequest request,
                                                                             DecimalColumns decimals) {
    // `sql` and `params` are copied into the planning call, because every partition below needs
    // its own copy of them.
    auto planning =
        engine_plan_partitions(std::move(core), sql, params, std::move(request), "arrow_partitions");
    Result<PartitionPlan> plan = co_await std::move(planning);
    if (!plan) co_return std::move(plan).error();
    std::vector<ArrowPartition> partitions;
    partitions.reserve(plan->ranges.size());
    for (PartitionRange& range : plan->ranges) {
        // Each partition gets the query, its parameters, the column name, its range and the
        // decimal options, and no connection details.
        partitions.push_back(ArrowPartition{sql, params, plan->column.name, std::move(range), decimals});
    }
    co_return partitions;
}

asio::awaitable<Result<ColumnarResult>> engine_fetch_arrow_partitioned(CoreHandle core, std::string sql,
                                                                       std::vector<ParamValue> params,
                                                                       PartitionRequest request,
                                                                       ColumnarReadOptions read) {
    // `core` is copied because it is still needed for the pool size, the progress counter and the
    // workers.
    auto planning = engine_plan_partitions(core, sql, params, std::move(request), "fetch_arrow");
    Result<PartitionPlan> plan = co_await std::move(planning);
    if (!plan) co_return std::move(plan).error();
    auto reads = std::make_shared<RangeReads>();
    reads->read = read;
    reads->progress = core->progress;
    for (const PartitionRange& range : plan->ranges) {
        reads->ranges.push_back(
            RangeRead{range_statement(sql, plan->column.name, range.kind), range_parameters(params, range)});
    }
    reads->results.resize(reads->ranges.size());
    // Example: with a pool of 4 and 3 ranges there are 3 workers; a pool size of 0 still gives 1
    // worker.
    const uint64_t workers = std::min<uint64_t>(std::max<uint64_t>(core->pool_size, 1), reads->ranges.size());
    std::vector<WorkerEnd<uint64_t>> finished;
    try {
        auto all = run_pooled_workers(core, workers, RangeWorker{reads});
        finished = co_await std::move(all);
    } catch (...) {
        reads->stop.store(true);
        throw;
    }
    co_return fold_ranges(*reads, finished, "fetch_arrow");
}

asio::awaitable<Result<ColumnarResult>> engine_read_arrow_partition(CoreHandle core, ArrowPartition partition,
                                                                    bool strip_char_padding) {
    // Only the padding choice and the partition's decimal options shape this read; the statement
    // and its parameters come from the partition.
    const ColumnarReadOptions read{strip_char_padding, partition.decimals};
    auto fetch =
        engine_fetch_arrow(std::move(core), partition.statement(), partition.statement_params(), read);
    co_return co_await std::move(fetch);
}

Result<ColumnarResult> join_range_results(std::vector<ColumnarResult> ranges, std::string_view method) {
    ColumnarResult joined;
    if (ranges.empty()) return joined;
    // The first range with rows supplies the fields, because the driver describes each range from
    // its own rows; when every range is empty, the first range's fields are used.
    auto model =
        std::find_if(ranges.begin(), ranges.end(), [](const ColumnarResult& r) { return r.rows() > 0; });
    joined.fields = model == ranges.end() ? ranges.front().fields : model->fields;
    for (ColumnarResult& range : ranges) {
        // An empty range is skipped and its fields are never compared.
        if (range.rows() == 0) continue;
        const bool agree =
            range.fields.size() == joined.fields.size() &&
            std::equal(range.fields.begin(), range.fields.end(), joined.fields.begin(), &same_field);
        // Any range with rows whose fields differ from the model's ends the join with an error
        // that names the first differing column.
        if (!agree) return disagreement(joined.fields, range.fields, method);
        for (ColumnarBatch& batch : range.batches) {
            if (!batch.empty()) joined.batches.push_back(std::move(batch));
        }
    }
    return joined;
}

}  // namespace kestrune
