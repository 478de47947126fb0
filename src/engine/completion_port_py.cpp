#include "engine/completion_port_py.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "binding/python_section.h"

namespace kestrune {

using namespace binding;

namespace {

// One pass delivers for at most this long; what is left waits for the next
// turn of the loop, so that the loop's other callbacks and timers are not
// held up by a large burst.
constexpr std::chrono::microseconds kPassBudget{4000};

}  // namespace

CompletionPort::~CompletionPort() {
    if (!origin_.here()) {
        // Whatever the parent had queued stays unreleased, like its other state.
        (void)new std::deque<std::unique_ptr<LoopCompletion>>(std::move(queue_));
        return;
    }
    ::close(event_fd_);
}

bool CompletionPort::push(std::unique_ptr<LoopCompletion>& completion) {
    bool wake_now = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(completion));
        wake_now = !std::exchange(wake_pending_, true);
    }
    if (wake_now) wake();
    return true;
}

void CompletionPort::wake() noexcept {
    const uint64_t one = 1;
    // Only EAGAIN can fail here (the counter is full), and then the loop is
    // woken already.
    while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CompletionPort::drain() noexcept {
    if (!origin_.here()) return;
    uint64_t count = 0;
    while (::read(event_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    const auto until = std::chrono::steady_clock::now() + kPassBudget;
    std::deque<std::unique_ptr<LoopCompletion>> taken;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                wake_pending_ = false;
                return;
            }
            taken.swap(queue_);
        }
        while (!taken.empty()) {
            std::unique_ptr<LoopCompletion> next = std::move(taken.front());
            taken.pop_front();
            next->deliver_on_loop();
            next.reset();
            if (!taken.empty() && std::chrono::steady_clock::now() >= until) {
                // The rest goes first on the next turn; the wake stays pending.
                {
                    std::lock_guard lock(mutex_);
                    while (!taken.empty()) {
                        queue_.push_front(std::move(taken.back()));
                        taken.pop_back();
                    }
                }
                wake();
                return;
            }
        }
    }
}

void CompletionPort::close() noexcept {
    if (!origin_.here()) return;
    std::deque<std::unique_ptr<LoopCompletion>> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(queue_);
    }
    if (python_going_away()) {
        // Their Python references are no longer ours to release.
        for (auto& completion : left) (void)completion.release();
        return;
    }
    for (auto& completion : left) {
        completion->deliver_off_loop();
        completion.reset();
    }
}

namespace {

// ---- The loop's reader ------------------------------------------------------------

constexpr const char* kPortCapsule = "kestrune.completion_port";

std::shared_ptr<CompletionPort>* port_in(PyObject* capsule) noexcept {
    return static_cast<std::shared_ptr<CompletionPort>*>(PyCapsule_GetPointer(capsule, kPortCapsule));
}

PyObject* reader_entry(PyObject* capsule, PyObject*) noexcept {
    return guard([&]() -> PyResult<Ref> {
        if (auto* port = port_in(capsule)) {
            (*port)->drain();
        } else {
            PyErr_Clear();
        }
        return none();
    });
}

PyMethodDef g_reader_def = {"kestrune_completions", reinterpret_cast<PyCFunction>(&reader_entry), METH_NOARGS,
                            nullptr};

// ---- Ports by loop ------------------------------------------------------------------

// A loop's entry: a weak reference that tells whether the address still
// names the same loop, and its port (null for a loop that cannot have one).
struct PortEntry {
    Ref loop;  // a weak reference
    std::shared_ptr<CompletionPort> port;
};

// Touched only with the lock held. Never destroyed: a reader can be dropped
// while the interpreter is going away.
std::unordered_map<PyObject*, PortEntry>& ports() {
    static auto* const map = new std::unordered_map<PyObject*, PortEntry>;
    return *map;
}

bool names_loop(const PortEntry& entry, PyObject* loop) noexcept {
    return PyWeakref_GetObject(entry.loop.get()) == loop;
}

void forget_port(const CompletionPort* port) noexcept {
    auto& map = ports();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.port.get() == port) {
            map.erase(it);
            return;
        }
    }
}

// The capsule goes when the loop lets go of the reader: remove_reader, the
// loop's close() (which closes its selector) or the loop freed.
void capsule_destructor(PyObject* capsule) noexcept {
    HeldGil held;
    auto* port = port_in(capsule);
    if (!port) {
        PyErr_Clear();
        return;
    }
    std::shared_ptr<CompletionPort> owned = std::move(*port);
    delete port;
    forget_port(owned.get());
    owned->close();
}

// Entries of loops that are gone; their addresses may be reused.
void sweep_dead_entries() noexcept {
    auto& map = ports();
    for (auto it = map.begin(); it != map.end();) {
        if (PyWeakref_GetObject(it->second.loop.get()) == Py_None)
            it = map.erase(it);
        else
            ++it;
    }
}

// loop.add_reader(fd, reader) for a new port; null when the loop refuses.
std::shared_ptr<CompletionPort> register_port(PyObject* loop) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto port = std::make_shared<CompletionPort>(fd);
    auto* owned = new std::shared_ptr<CompletionPort>(port);
    // The capsule's end is the reader's end; until the reader is added it
    // closes a port with nothing queued.
    Ref capsule = Ref::steal(PyCapsule_New(owned, kPortCapsule, &capsule_destructor));
    if (!capsule) {
        delete owned;
        PyErr_Clear();
        return nullptr;
    }
    Ref reader = Ref::steal(PyCFunction_NewEx(&g_reader_def, capsule.get(), nullptr));
    if (!reader) {
        PyErr_Clear();
        return nullptr;
    }
    Ref fd_object = Ref::steal(PyLong_FromLong(fd));
    Ref added = fd_object
                    ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd_object.get(), reader.get()))
                    : Ref{};
    if (!added) {
        // A loop without add_reader (or one that refuses it): the port is
        // closed with nothing queued when the reader goes below.
        PyErr_Clear();
        return nullptr;
    }
    return port;
}

}  // namespace

std::shared_ptr<CompletionPort> completion_port_for(PyObject* loop, bool may_register) {
    auto& map = ports();
    if (auto it = map.find(loop); it != map.end()) {
        if (names_loop(it->second, loop)) {
            // A loop the parent of this forked child used: a reader added here
            // would change the epoll set the child shares with the parent.
            if (it->second.port && !it->second.port->made_here()) return nullptr;
            return it->second.port;
        }
        map.erase(it);
    }
    if (!may_register) return nullptr;
    Ref weak = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weak) {
        PyErr_Clear();
        return nullptr;
    }
    sweep_dead_entries();
    std::shared_ptr<CompletionPort> port = register_port(loop);
    map[loop] = PortEntry{std::move(weak), port};
    return port;
}

}  // namespace kestrune
