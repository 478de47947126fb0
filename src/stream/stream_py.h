// What the stream classes share at the Python edge. Every asynchronous
// stream class is one AsyncStream over a kind that holds only what is its
// own; the blocking twins are made the same way over BlockingStream
// (blocking/blocking_stream_py.h). A kind of asynchronous stream gives:
//
//   using Message = ...;          its pipe's messages (stream/stream_pipe.h)
//   struct Own { ... };           what its objects keep besides the pipe
//   static constexpr AsyncStreamInfo kInfo{...};
//   static auto receiver(const Own&);  callable(consumer): the consumer's step
//   static auto converter(const EngineOptions&, const Own&);  its delivery to Python
//   static std::array<PyMethodDef, N> methods();    its own, beside those shared
//   static std::array<PyGetSetDef, N> attributes();
//
// and, for an opening whose body resolves to a value with a `pipe`,
// `static Own own_of(Opened&)`; for a stream that reports its progress,
// `static uint64_t delivered_rows(PyObject* item)`.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "bridge/bridge_py.h"
#include "config/engine_options.h"
#include "engine/call_limit_py.h"
#include "engine/progress_py.h"
#include "rows/values_py.h"
#include "runtime/fork.h"
#include "stream/stream_feed_py.h"
#include "stream/stream_pipe.h"

namespace kestrune {

// Lock held. The pending StopAsyncIteration an awaitable ends with.
binding::PyResult<binding::Ref> stop_async_iteration();

// An awaitable body that resolves to `value` (made on the caller's thread).
asio::awaitable<binding::PyResult<binding::Ref>> resolve_to(binding::Ref value);

// The docstring of aclose() of every asynchronous stream.
inline constexpr const char kStreamAcloseDoc[] =
    "aclose($self)\n--\n\nCorta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n"
    "-- para eso esta `cancel()`) y cierra el canal si no esta en uso.";

// What a stream class's type object says of it.
struct AsyncStreamInfo {
    const char* name;
    const char* timeout_method;  // the method a step's timeout error names
    const char* doc;
    const char* cancel;  // cancel()'s docstring
};

// The columns of a stream whose columns are known from its opening, and their names.
template <class Column>
struct StreamColumns {
    std::shared_ptr<const std::vector<Column>> columns;
    std::vector<std::string> column_names;
};

// The `progress` of a stream: the rows delivered so far, told on the
// caller's thread (the loop's for an asynchronous stream) as batches reach
// it, with the total unknown, at most once every kProgressPeriod; at the end
// of the data once more, with the total. Nothing of ours is locked while the
// callable runs. A callable that raises ends the stream as cancel() does;
// the batch being delivered still reaches the caller, and the stream's next
// step raises the exception.
class StreamProgress {
public:
    StreamProgress(SharedProgress report, std::function<void()> cancel,
                   std::shared_ptr<const std::atomic<bool>> cancelled)
        : report_(std::move(report)), cancel_(std::move(cancel)), cancelled_(std::move(cancelled)) {}

    // Lock held, on the caller's thread: a batch of `rows` reached the caller.
    void delivered(uint64_t rows) {
        report_->count()->add(rows);
        report_->report(false);
        stop_if_raised();
    }
    // Lock held, on the caller's thread: the stream ended (reported once,
    // and only when the data did, not a cancel or a close).
    void ended() {
        if (cancelled_->load() || std::exchange(ended_, true)) return;
        report_->report(true);
        stop_if_raised();
    }
    // The callable's exception, handed once to the step that raises it.
    binding::Ref take_raised() noexcept { return std::move(raised_); }

    int traverse(visitproc visit, void* arg) const {
        if (int answer = report_->traverse(visit, arg)) return answer;
        return binding::visit_refs(visit, arg, raised_);
    }
    void clear() noexcept {
        report_->clear();
        raised_.reset();
    }

private:
    void stop_if_raised() {
        std::optional<binding::PyError> raised = report_->take_raised();
        if (!raised) return;
        raised_ = std::move(*raised).into_object();
        cancel_();
    }

    SharedProgress report_;
    std::function<void()> cancel_;
    std::shared_ptr<const std::atomic<bool>> cancelled_;
    binding::Ref raised_;
    bool ended_ = false;  // told once, however often the ended stream is stepped
};

// The progress of a stream over `pipe`, or none when no report was asked for.
template <class Message>
std::shared_ptr<StreamProgress> stream_progress(SharedProgress report, const StreamPipe<Message>& pipe) {
    if (!report) return nullptr;
    const auto& consumer = pipe.consumer();
    return std::make_shared<StreamProgress>(
        std::move(report), pipe.canceller(),
        std::shared_ptr<const std::atomic<bool>>(consumer, &consumer->cancelled));
}

// A static table: the entries of `parts` in order, then `end`.
template <class T, std::size_t... N>
std::array<T, (N + ... + 0) + 1> joined_table(T end, const std::array<T, N>&... parts) {
    std::array<T, (N + ... + 0) + 1> table{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), table.begin() + at), at += N), ...);
    table[at] = end;
    return table;
}

// __aiter__, __iter__ and __enter__: the stream itself (shared borrow).
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_self(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    return binding::Ref::borrow(self);
}

// A getter of what a kind keeps: Get(const V&) under a shared borrow.
template <class V, binding::ClassCell& Cell, auto Get>
binding::PyResult<binding::Ref> stream_getter(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    return Get(**me);
}

// columns: the names of the columns the stream delivers (shared borrow),
// kept in the value or in what it keeps of its own.
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_columns(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    if constexpr (requires { (*me)->own.column_names; })
        return column_names_to_python((*me)->own.column_names);
    else
        return column_names_to_python((*me)->column_names);
}

// The type object of a stream class whose objects hold Value, over Kind:
// `methods` (a static table), the kind's attributes and info, and the two
// slots that make it an iterator (__iter__ and __next__, or __aiter__ and
// __anext__).
template <class Value, class Kind>
binding::PyResult<binding::Ref> build_stream_type(PyMethodDef* methods, std::pair<int, void*> iter,
                                                  std::pair<int, void*> next) {
    static auto attributes = joined_table(binding::kAttributesEnd, Kind::attributes());
    return binding::TypeSpec::for_value<Value>(Kind::kInfo.name)
        .doc(Kind::kInfo.doc)
        .methods(methods)
        .attributes(attributes.data())
        .slot(iter.first, iter.second)
        .slot(next.first, next.second)
        .build();
}

// The base of a kind over one query: its pipe's messages, and its columns,
// known from the opening.
template <class PipeMessage, class Column>
struct QueryStreamKind {
    using Message = PipeMessage;
    using Own = StreamColumns<Column>;
};

template <class Kind, binding::ClassCell& Cell>
class AsyncStream {
public:
    using Message = typename Kind::Message;
    using Own = typename Kind::Own;

    // The value inside a stream object.
    struct Value {
        EngineOptions options;  // a copy taken when the stream was opened
        Own own;
        // Freeing the stream without a close asks its producer to cancel.
        StreamPipe<Message> pipe;
        // Hands the outcomes of the consumer's steps to the awaitables of __anext__.
        binding::Ref feed;
        std::shared_ptr<StreamProgress> progress;  // none unless asked for
        ProcessStamp origin{};                     // see binding/class.h

        int gc_traverse(visitproc visit, void* arg) const {
            if (int answer = binding::visit_refs(visit, arg, feed)) return answer;
            return progress ? progress->traverse(visit, arg) : 0;
        }
        void gc_clear() noexcept {
            feed.reset();
            if (progress) progress->clear();
        }
    };

    // Lock held. The stream object over a running producer. Its feed's
    // receives wait without a limit: query_timeout bounds each awaitable's
    // own wait instead, so a late batch is kept, and so is the end.
    // With a `report`, the stream tells it of the rows that reach the caller
    // (a kind that counts them gives `delivered_rows(item)`).
    static binding::PyResult<binding::Ref> make(EngineOptions options, Own own, StreamPipe<Message> pipe,
                                                SharedProgress report = {}) {
        StartReceive start = [consumer = pipe.consumer(), receive = Kind::receiver(own),
                              convert = Kind::converter(options, own)](LoopBinding loop, binding::Ref sink) {
            return spawn_to_sink(std::move(loop), std::move(sink), receive(consumer), convert);
        };
        std::shared_ptr<StreamProgress> progress = stream_progress(std::move(report), pipe);
        binding::PyResult<binding::Ref> feed = new_stream_feed(std::move(start), reached_of(progress));
        if (!feed) return feed;
        return binding::new_instance(Cell, Value{std::move(options), std::move(own), std::move(pipe),
                                                 std::move(feed).value(), std::move(progress)});
    }

    // Lock held, at delivery: the opened stream becomes its object. An
    // opening whose awaitable was cancelled is dropped unconverted, which
    // cancels its producer like any stream freed without a close.
    struct Builder {
        EngineOptions options;
        SharedProgress report;

        template <class Opened>
        binding::PyResult<binding::Ref> operator()(Opened& opened) {
            return make(options, Kind::own_of(opened), std::move(opened.pipe), report);
        }
    };

    // The tail of an engine method that opens a stream: `body`, bounded by
    // `limit`, resolves to the stream object.
    template <class Opened>
    static binding::PyResult<binding::Ref> open(EngineOptions options, asio::awaitable<Result<Opened>> body,
                                                CallLimit limit, SharedProgress report = {}) {
        return start_operation(bounded(std::move(body), std::move(limit)),
                               Builder{std::move(options), std::move(report)});
    }

    static binding::PyResult<binding::Ref> build_type() {
        static auto methods = joined_table(
            binding::kMethodsEnd,
            std::array{
                binding::method_noargs<&cancel>("cancel", Kind::kInfo.cancel),
                binding::method_noargs<&aclose>("aclose", kStreamAcloseDoc),
                binding::method_noargs<&aenter>("__aenter__", "__aenter__($self)\n--\n\n"),
                binding::method_kw<kAexit, &aexit>(
                    "__aexit__",
                    "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
            },
            Kind::methods());
        return build_stream_type<Value, Kind>(methods.data(),
                                              {Py_am_aiter, binding::unary_slot<&stream_self<Value, Cell>>()},
                                              {Py_am_anext, binding::unary_slot<&anext>()});
    }

private:
    inline static const binding::Signature kAexit{
        std::string(Kind::kInfo.name) + ".__aexit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

    // Lock held, on the loop's thread: what reaches the caller, told to the progress.
    static OutcomeReached reached_of(const std::shared_ptr<StreamProgress>& progress) {
        if (!progress) return {};
        return [progress = std::weak_ptr<StreamProgress>(progress)](bool ok, PyObject* item) {
            std::shared_ptr<StreamProgress> told = progress.lock();
            if (!told) return;
            if (ok) {
                if constexpr (requires { Kind::delivered_rows(item); })
                    told->delivered(Kind::delivered_rows(item));
            } else if (PyErr_GivenExceptionMatches(item, PyExc_StopAsyncIteration)) {
                told->ended();
            }
        };
    }

    static binding::PyResult<binding::Ref> anext(PyObject* self) {
        auto me = binding::borrow_exclusive<Value>(self, Cell);
        if (!me) return std::move(me).error();
        Value& v = **me;
        if (v.progress) {
            if (binding::Ref raised = v.progress->take_raised()) return failed_stream_step(std::move(raised));
        }
        if (v.pipe.consumer()->cancelled.load()) return ended_stream_step();
        return next_from_feed(v.feed.get(), v.options.query_timeout, Kind::kInfo.timeout_method);
    }

    // cancel(): shared borrow; never waits. A stream inherited through
    // fork() is left be: its producer and connection are the parent's.
    static binding::PyResult<binding::Ref> cancel(PyObject* self) {
        auto me = binding::borrow_shared_anywhere<Value>(self, Cell);
        if (!me) return std::move(me).error();
        if ((*me)->origin.here()) (*me)->pipe.cancel();
        return binding::none();
    }

    // aclose() and __aexit__: exclusive borrow; the stream is closed during
    // the call itself (also when no loop runs and the call raises), or only
    // in name after a fork as cancel(); the awaitable resolves to None.
    static binding::PyResult<binding::Ref> aclose(PyObject* self) {
        auto me = binding::borrow_exclusive_anywhere<Value>(self, Cell);
        if (!me) return std::move(me).error();
        if ((*me)->origin.here()) (*me)->pipe.close();
        return start_operation(resolve_to(binding::none()));
    }

    static binding::PyResult<binding::Ref> aexit(PyObject* self, const binding::Args&) {
        return aclose(self);
    }

    // __aenter__: an awaitable that resolves to the stream itself.
    static binding::PyResult<binding::Ref> aenter(PyObject* self) {
        binding::Ref stream;
        {
            auto me = binding::borrow_shared<Value>(self, Cell);
            if (!me) return std::move(me).error();
            stream = binding::Ref::borrow(self);
        }
        return start_operation(resolve_to(std::move(stream)));
    }
};

}  // namespace kestrune
