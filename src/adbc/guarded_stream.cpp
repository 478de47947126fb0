/*
 * Wraps one inner Arrow stream so that it can be handed to an ADBC client and still fail in a
 * defined way after its owner closes it or cancels it. export_guarded puts a heap-allocated
 * shared_ptr to the guard in the client's stream and points that stream's callbacks at Access.
 * Each callback (except release) locks the guard's mutex, checks the closed and cancelled state,
 * then forwards to the inner stream. Any failure goes through fail, which keeps a status, a
 * message and an AdbcError that guarded_stream_error later hands out. close and cancel may come
 * from the owner on another thread while the client reads.
 */
#include "adbc/guarded_stream.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "adbc/driver_error.h"
#include "arrow_read/arrow_c_stream.h"

namespace kestrune::adbc {

struct ResultGuard::Access {
    // Returns `code` unchanged so that callers can write `return fail(...)`. The message and the
    // error are stored together, and error_.message points into message_, so the pointer stays
    // valid until the next failure.
    static int fail(ResultGuard& g, int code, AdbcStatusCode status, std::string message,
                    std::string_view sqlstate = {}, int32_t vendor_code = 0) {
        g.message_ = driver_message(message);
        g.status_ = status;
        // A fresh AdbcError clears the SQLSTATE bytes of an earlier failure. Without this, a
        // failure with no SQLSTATE would carry the previous one.
        g.error_ = AdbcError{};
        g.error_.message = g.message_.data();
        g.error_.vendor_code = vendor_code;
        if (!sqlstate.empty())
            std::memcpy(g.error_.sqlstate, sqlstate.data(),
                        std::min(sqlstate.size(), sizeof g.error_.sqlstate));
        // The error belongs to the stream: its release frees nothing.
        g.error_.release = [](AdbcError* e) { e->release = nullptr; };
        return code;
    }

    // The inner stream's failure, as its own error when it is one of ours.
    static int inner_failed(ResultGuard& g, int code) {
        // Cancellation is checked first, so a fetch that was broken off by cancel reports
        // ECANCELED and CANCELLED rather than whatever the inner stream answered.
        if (g.cancelled_.load()) return fail(g, ECANCELED, ADBC_STATUS_CANCELLED, "la consulta se cancelo");
        ArrowArrayStream* inner = g.inner_.get();
        if (const EngineError* own = own_stream_error(inner)) {
            return fail(g, code, status_of(*own), format_engine_error(*own), sqlstate_of(*own),
                        own->native_error());
        }
        // Any other inner failure becomes IO, with the inner stream's own text, or the text for
        // its errno code when it gives none.
        const char* text = inner->get_last_error(inner);
        return fail(g, code, ADBC_STATUS_IO, text != nullptr ? text : std::strerror(code));
    }

    // Whether the result can be read; otherwise the failure is recorded.
    static int check(ResultGuard& g) {
        // A closed result wins over a cancelled one, so after close the reason given to close is
        // the message.
        if (!g.gone_.empty()) return fail(g, EINVAL, ADBC_STATUS_INVALID_STATE, g.gone_);
        if (g.cancelled_.load()) return fail(g, ECANCELED, ADBC_STATUS_CANCELLED, "la consulta se cancelo");
        return 0;
    }

    static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
        // The client stream's private_data holds a shared_ptr, so the guard outlives the owner's
        // own reference for as long as this stream is unreleased.
        ResultGuard& g = **static_cast<std::shared_ptr<ResultGuard>*>(stream->private_data);
        std::lock_guard lock(g.mutex_);
        if (int code = check(g)) return code;
        ArrowArrayStream* inner = g.inner_.get();
        const int code = inner->get_schema(inner, out);
        return code == 0 ? 0 : inner_failed(g, code);
    }

    static int get_next(ArrowArrayStream* stream, ArrowArray* out) {
        ResultGuard& g = **static_cast<std::shared_ptr<ResultGuard>*>(stream->private_data);
        std::lock_guard lock(g.mutex_);
        // This comes before check, so once the end was reached, get_next keeps answering
        // end-of-stream (0 and a released array) even after close or cancel.
        if (g.ended_.load()) {
            out->release = nullptr;
            return 0;
        }
        if (int code = check(g)) return code;
        ArrowArrayStream* inner = g.inner_.get();
        const int code = inner->get_next(inner, out);
        if (code != 0) return inner_failed(g, code);
        // At the end the inner stream has let its statement and connection
        // go already; it stays for get_schema.
        if (out->release == nullptr) g.ended_.store(true);
        return 0;
    }

    static const char* get_last_error(ArrowArrayStream* stream) {
        ResultGuard& g = **static_cast<std::shared_ptr<ResultGuard>*>(stream->private_data);
        std::lock_guard lock(g.mutex_);
        // The pointer stays valid until the next failure or until the guard goes.
        return g.status_ == ADBC_STATUS_OK ? nullptr : g.message_.c_str();
    }

    static void release(ArrowArrayStream* stream) {
        auto* holder = static_cast<std::shared_ptr<ResultGuard>*>(stream->private_data);
        (*holder)->close("el stream ya se libero");
        delete holder;
        // A null release marks the stream as released, as the Arrow C stream interface requires.
        stream->release = nullptr;
        stream->private_data = nullptr;
    }

    static const AdbcError* error(ArrowArrayStream* stream, AdbcStatusCode* status) {
        ResultGuard& g = **static_cast<std::shared_ptr<ResultGuard>*>(stream->private_data);
        std::lock_guard lock(g.mutex_);
        if (g.status_ == ADBC_STATUS_OK) return nullptr;
        // status is optional; it is written only when the caller passes somewhere to put it.
        if (status != nullptr) *status = g.status_;
        return &g.error_;
    }
};

ResultGuard::ResultGuard(OwnedArrowStream inner, StatementCanceller canceller)
    : inner_(std::move(inner)), canceller_(std::move(canceller)) {}

// This is idempotent: the first reason wins, and later calls return at once.
void ResultGuard::close(const std::string& reason) noexcept {
    std::lock_guard lock(mutex_);
    if (!gone_.empty()) return;
    try {
        gone_.assign(reason.data(), reason.size());
    } catch (...) {
        // If copying the reason throws, a one-character reason still leaves gone_ non-empty, so
        // the result reads as closed without letting the exception escape a noexcept function.
        gone_.assign(1, '-');
    }
    // Replacing inner_ releases the inner stream here, under the lock, rather than when the last
    // shared_ptr goes.
    inner_ = OwnedArrowStream();
}

bool ResultGuard::cancel() noexcept {
    // No lock: a get_next that is fetching holds it, and the cancel is what
    // has to reach that fetch.
    if (ended_.load() || cancelled_.exchange(true)) return false;
    canceller_.cancel();
    return true;
}

bool ResultGuard::live() noexcept {
    std::lock_guard lock(mutex_);
    return gone_.empty() && !ended_.load() && !cancelled_.load();
}

void export_guarded(std::shared_ptr<ResultGuard> guard, ArrowArrayStream* out) {
    out->private_data = new std::shared_ptr<ResultGuard>(std::move(guard));
    out->get_schema = &ResultGuard::Access::get_schema;
    out->get_next = &ResultGuard::Access::get_next;
    out->get_last_error = &ResultGuard::Access::get_last_error;
    out->release = &ResultGuard::Access::release;
}

// Streams are recognised by their release callback, so a stream that was already released, or a
// foreign one, yields null.
const AdbcError* guarded_stream_error(ArrowArrayStream* stream, AdbcStatusCode* status) noexcept {
    if (stream == nullptr || stream->release != &ResultGuard::Access::release ||
        stream->private_data == nullptr)
        return nullptr;
    return ResultGuard::Access::error(stream, status);
}

}  // namespace kestrune::adbc
