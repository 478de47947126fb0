// What the blocking stream classes share: each is one BlockingStream over a
// kind that holds only what is its own, as the asynchronous ones are
// AsyncStreams (stream/stream_py.h). A kind of blocking stream gives:
//
//   struct State { ... };                          what its objects hold
//   static constexpr BlockingStreamSpec kInfo{...};
//   static PyResult<Ref> next(State&);              the next item; an empty Ref ends
//   static void close(State&);                      ends it without reading the rest
//   static std::array<PyMethodDef, N> methods();    its own, beside those shared
//   static std::array<PyGetSetDef, N> attributes();
//
// and, for a stream that can be cancelled, `static void cancel(const State&)`;
// for one that reports its progress, a `progress` in its state
// (stream/stream_py.h) and `static uint64_t delivered_rows(PyObject* item)`.
//
// A stream over a held checkout waits for each step with
// blocking_stream_step, the lock released; one over a producer waits for
// its pipe's next delivery.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/binding.h"
#include "blocking/held_step.h"
#include "engine/wait_unlocked_py.h"
#include "exceptions/exceptions_py.h"
#include "stream/stream_py.h"

namespace kestrune {

// One step of a stream that holds its checkout between steps: the
// producer's step `step(held)` (returning StepOutput<Result<Payload>>,
// stream/stream_pipe.h) runs in one job of the engine's runtime while the
// interpreter lock is released. Nothing (an empty optional) once the stream
// holds no checkout: after its end, a close, or a step that failed or did
// not complete (its job released the checkout itself, and its error was
// raised). A failed step releases the checkout and raises; the last one
// releases it too and gives its payload; any other gives the checkout back
// to `slot` for the next step.
template <class Cursor, class Step>
auto blocking_stream_step(Runtime& rt, HeldCheckout<Cursor>& slot, Step step)
    -> binding::PyResult<std::optional<typename detail::ResultValue<
        decltype(std::declval<Step&>()(std::declval<HeldCheckout<Cursor>&>()).message)>::type>> {
    using Payload = typename detail::ResultValue<
        decltype(std::declval<Step&>()(std::declval<HeldCheckout<Cursor>&>()).message)>::type;
    if (!slot) return std::optional<Payload>();
    auto outcome = wait_unlocked(rt, run_held_step(rt, std::move(slot), std::move(step)));
    if (!outcome) return std::move(outcome).error();
    auto& [held, output] = outcome.value();
    if (!output.message) {
        binding::PyError error = to_python_exception(std::move(output.message).error());
        held.release();
        return error;
    }
    if (output.last)
        held.release();
    else
        slot = std::move(held);
    return std::optional<Payload>(std::move(output.message).value());
}

// What a blocking stream class's type object says of it.
struct BlockingStreamSpec {
    const char* name;
    const char* doc;
    const char* close;             // close()'s docstring
    const char* cancel = nullptr;  // cancel()'s, for a kind that has one
    bool context_manager = true;   // __enter__ and __exit__
};

template <class Kind, binding::ClassCell& Cell>
class BlockingStream {
public:
    // The value inside a stream object.
    struct Value : Kind::State {
        ProcessStamp origin{};  // see binding/class.h
    };

    static binding::PyResult<binding::Ref> build_type() {
        static auto methods = joined_table(
            binding::kMethodsEnd, std::array{binding::method_noargs<&close>("close", Kind::kInfo.close)},
            cancel_methods(), with_methods(), Kind::methods());
        return build_stream_type<Value, Kind>(methods.data(),
                                              {Py_tp_iter, binding::unary_slot<&stream_self<Value, Cell>>()},
                                              {Py_tp_iternext, binding::unary_slot<&next>()});
    }

private:
    static constexpr bool kCancels = requires(const Value& v) { Kind::cancel(v); };

    inline static const binding::Signature kExit{
        std::string(Kind::kInfo.name) + ".__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

    // An empty Ref ends the iteration. The borrow stays taken while the
    // lock is released, so a second thread gets "Already borrowed" at once.
    // A kind that reports its progress (a `progress` of its own and
    // `delivered_rows(item)`) tells it once the stream is no longer borrowed,
    // so that the callable may use the stream.
    static binding::PyResult<binding::Ref> next(PyObject* self) {
        std::shared_ptr<StreamProgress> progress;
        binding::PyResult<binding::Ref> item = [&]() -> binding::PyResult<binding::Ref> {
            auto me = binding::borrow_exclusive<Value>(self, Cell);
            if (!me) return std::move(me).error();
            if constexpr (requires { (*me)->progress; }) progress = (*me)->progress;
            return Kind::next(**me);
        }();
        if constexpr (requires(PyObject * batch) { Kind::delivered_rows(batch); }) {
            if (progress && item) {
                if (item.value())
                    progress->delivered(Kind::delivered_rows(item.value().get()));
                else
                    progress->ended();
            }
        }
        return item;
    }

    // close(), __exit__: in name only for a stream inherited through fork():
    // its statement and connection are the parent's.
    static binding::PyResult<binding::Ref> close(PyObject* self) {
        auto me = binding::borrow_exclusive_anywhere<Value>(self, Cell);
        if (!me) return std::move(me).error();
        if ((*me)->origin.here()) Kind::close(**me);
        return binding::none();
    }

    static binding::PyResult<binding::Ref> exit(PyObject* self, const binding::Args&) { return close(self); }

    // cancel(): shared borrow; never waits; in name only after a fork.
    static binding::PyResult<binding::Ref> cancel(PyObject* self) {
        auto me = binding::borrow_shared_anywhere<Value>(self, Cell);
        if (!me) return std::move(me).error();
        if ((*me)->origin.here()) Kind::cancel(**me);
        return binding::none();
    }

    static auto cancel_methods() {
        if constexpr (kCancels)
            return std::array{binding::method_noargs<&cancel>("cancel", Kind::kInfo.cancel)};
        else
            return std::array<PyMethodDef, 0>{};
    }

    static auto with_methods() {
        if constexpr (Kind::kInfo.context_manager) {
            return std::array{
                binding::method_noargs<&stream_self<Value, Cell>>("__enter__", "__enter__($self)\n--\n\n"),
                binding::method_kw<kExit, &exit>(
                    "__exit__", "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
            };
        } else {
            return std::array<PyMethodDef, 0>{};
        }
    }
};

}  // namespace kestrune
