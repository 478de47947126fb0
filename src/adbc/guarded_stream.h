// A result handed to an ADBC client as an ArrowArrayStream, behind a guard
// that its owner (the statement that ran it, or the connection for metadata)
// closes when it goes. ADBC leaves a stream that outlives its owner
// undefined; here such a stream fails cleanly: its get_next answers EINVAL
// with a message naming what is gone, and AdbcErrorFromArrayStream gives
// INVALID_STATE. A failed batch keeps its error whole (status, SQLSTATE,
// native code) for AdbcErrorFromArrayStream.
#pragma once

#include <adbc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "arrow/arrow_owner.h"
#include "core/held_checkout.h"

namespace kestrune::adbc {

class ResultGuard {
public:
    // `inner`: the result's own stream; `canceller`: its statement, when it
    // runs on the server while it is read.
    explicit ResultGuard(OwnedArrowStream inner, StatementCanceller canceller = {});

    // Releases the inner stream (a statement freed, its connection back in
    // the pool); from then on the stream fails with `reason`. Waits for a
    // get_next that is running.
    void close(const std::string& reason) noexcept;

    // Sends one SQLCancel to the result's statement (it reaches a fetch that
    // is running, from any thread) and makes every later get_next answer
    // ECANCELED. False when the result has ended or was closed already.
    bool cancel() noexcept;

    // Whether the result can still be read (neither closed nor at its end).
    bool live() noexcept;

    struct Access;

private:
    std::mutex mutex_;
    OwnedArrowStream inner_;
    StatementCanceller canceller_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> ended_{false};
    std::string gone_;  // why the result can no longer be read; empty while it can
    // The last failure, as AdbcErrorFromArrayStream hands it out.
    std::string message_;
    AdbcStatusCode status_ = ADBC_STATUS_OK;
    AdbcError error_{};
};

// Moves a stream that reads through `guard` into `out`.
void export_guarded(std::shared_ptr<ResultGuard> guard, ArrowArrayStream* out);

// For a stream export_guarded made, the failure of its last call (null when
// there was none) and its status; null for any other stream.
const AdbcError* guarded_stream_error(ArrowArrayStream* stream, AdbcStatusCode* status) noexcept;

}  // namespace kestrune::adbc
