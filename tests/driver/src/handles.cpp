/*
 * Implements the shared handle bookkeeping: a handle's diagnostics kept under its own mutex, the
 * reset of a statement's cursor state, and the Call object each entry point uses. A Call collects
 * arguments and may end early through scripted(), using the registry's outcome for the call site.
 * It writes its log line in done(), and fail() posts a diagnostic before going through done().
 * Scripted warnings wait in the Call until done() decides whether to post them.
 */
#include "handles.h"

#include <chrono>
#include <thread>

namespace kdrv {

// The tag joins the letter with the id: 'S' and 3 give S3.
Handle::Handle(Kind k, char letter)
    : kind(k), id(Registry::get().next_id++), tag(std::string(1, letter) + std::to_string(id)) {}

void Handle::clear_diags() {
    std::lock_guard lk(diag_mu);
    diags.clear();
}

void Handle::post(Diag d) {
    std::lock_guard lk(diag_mu);
    diags.push_back(std::move(d));
}

std::vector<Diag> Handle::diag_copy() {
    // The copy is taken under the lock, so the caller reads it without holding diag_mu.
    std::lock_guard lk(diag_mu);
    return diags;
}

// Resets what a result, SQLGetData or data-at-execution sequence leaves behind. Parameter and
// column bindings, the prepared text and the rowset settings are kept.
void Stmt::close_cursor() {
    executed = false;
    result = Result{};
    batch.clear();
    batch_pos = 0;
    values.clear();
    value_pos = 0;
    current.clear();
    on_row = false;
    deferred_error.reset();
    gd_column = 0;
    gd_started = false;
    gd_data.clear();
    dae_active = false;
    dae_pending.clear();
    dae_data.clear();
    dae_current = 0;
    call_results.clear();
    call_next = 0;
    call_outputs.clear();
}

Call::Call(const char* function, Handle* h) : function_(function), handle_(h) {}

std::optional<SQLRETURN> Call::scripted(const CallSite& site, Stmt* cancel_stmt, long limit_ms,
                                        const char* limit_message) {
    Outcome o = Registry::get().consult(site);
    // The warnings are kept for done(), which posts them only on some return codes.
    warnings_ = std::move(o.warnings);
    no_total_ = o.no_total;
    if (o.delay_ms > 0) {
        arg("delay_ms", o.delay_ms);
        auto start = std::chrono::steady_clock::now();
        auto until = start + std::chrono::milliseconds(o.delay_ms);
        // A limit shorter than the delay cuts the wait at the limit and then fails with HYT00: a
        // delay of 500 with a limit of 100 waits 100 ms.
        bool limited = limit_ms > 0 && limit_ms < o.delay_ms;
        if (limited) until = start + std::chrono::milliseconds(limit_ms);
        // While the delay runs the statement counts as running, so SQLCancel can end it.
        if (cancel_stmt) {
            std::lock_guard lk(cancel_stmt->run_mu);
            cancel_stmt->busy = true;
            // cancel is reset first, so a flag left from earlier does not end this delay.
            cancel_stmt->cancel = false;
        }
        bool cancelled = false;
        // The loop polls every 2 ms, so a cancel is seen within about that long.
        while (!cancelled && std::chrono::steady_clock::now() < until) {
            if (cancel_stmt) {
                std::lock_guard lk(cancel_stmt->run_mu);
                cancelled = cancel_stmt->cancel;
            }
            if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Both flags are cleared once the wait ends, whether cancelled or not.
        if (cancel_stmt) {
            std::lock_guard lk(cancel_stmt->run_mu);
            cancel_stmt->busy = false;
            cancel_stmt->cancel = false;
        }
        // Cancel is checked before the limit, so a cancel during a limited wait reports HY008.
        if (cancelled) return fail(driver_error("HY008", 0, "Operation canceled."));
        if (limited)
            return fail(driver_error("HYT00", 0, (limit_message ? limit_message : "Timeout expired.")));
    }
    if (o.failure) {
        // A scripted failure may come without a diagnostic; its return code is used as given.
        if (o.failure->has_diag) handle_->post(o.failure->diag);
        arg("scripted", "fail");
        return done(o.failure->rc);
    }
    return std::nullopt;
}

SQLRETURN Call::done(SQLRETURN rc) {
    // Warnings are posted only when the final code is SQL_SUCCESS_WITH_INFO or SQL_NO_DATA, so an
    // error drops them. The log line holds the function, the handle's tag (or - without a handle),
    // rc and the collected arguments.
    if (!warnings_.empty() && rc == SQL_SUCCESS) rc = SQL_SUCCESS_WITH_INFO;
    if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) {
        for (auto& w : warnings_) handle_->post(w);
    }
    warnings_.clear();
    std::string line = function_;
    line += ' ';
    line += handle_ ? handle_->tag : std::string("-");
    line += " rc=" + std::to_string(rc);
    line += args_.str();
    Registry::get().log(std::move(line));
    return rc;
}

SQLRETURN Call::fail(const char* state, long native, const std::string& message) {
    return fail(Diag{state, native, message});
}

SQLRETURN Call::fail(Diag diag) {
    if (handle_) handle_->post(std::move(diag));
    // Pending warnings are cleared so that an error carries only its own record.
    warnings_.clear();
    return done(SQL_ERROR);
}

}  // namespace kdrv
