#include "bridge/completion_port_py.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "binding/class.h"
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
            // The clock is read after every delivery: completions that arrive
            // one at a time while the pass runs would otherwise keep it going.
            if (std::chrono::steady_clock::now() < until) continue;
            {
                std::lock_guard lock(mutex_);
                // The rest goes first on the next turn.
                while (!taken.empty()) {
                    queue_.push_front(std::move(taken.back()));
                    taken.pop_back();
                }
                if (queue_.empty()) {
                    wake_pending_ = false;
                    return;
                }
            }
            // The wake stays pending: the next turn of the loop looks again.
            wake();
            return;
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

int CompletionPort::traverse(visitproc visit, void* arg) {
    // Only a database thread's push can hold the mutex meanwhile, and it never
    // waits for the interpreter lock: this cannot deadlock. A completion pushed
    // between the collector's passes only hides references it would count,
    // which keeps objects alive, never frees one in use.
    std::lock_guard lock(mutex_);
    for (const auto& completion : queue_) {
        if (const int answer = completion->traverse(visit, arg)) return answer;
    }
    return 0;
}

void CompletionPort::clear() noexcept {
    std::deque<std::unique_ptr<LoopCompletion>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    // Their Python references go here, with the lock held.
}

namespace {

// ---- The loop's reader ------------------------------------------------------------

// What add_reader is given: called by the loop for a pass, and the port's only
// owner besides the table of ports. A collected class: it shows the garbage
// collector what the queued completions hold.
struct CompletionReader {
    std::shared_ptr<CompletionPort> port;

    int gc_traverse(visitproc visit, void* arg) const { return port ? port->traverse(visit, arg) : 0; }
    void gc_clear() noexcept {
        if (port) port->clear();
    }
    // The reader goes when the loop lets go of it: remove_reader, the loop's
    // close() (which closes its selector), or the loop freed.
    void drop_fields() noexcept;
};

PyObject* reader_call(PyObject* self, PyObject*, PyObject*) noexcept {
    return guard([&]() -> PyResult<Ref> {
        if (auto& port = reinterpret_cast<Instance<CompletionReader>*>(self)->value().port) port->drain();
        return none();
    });
}

PyResult<Ref> build_reader_type() {
    return TypeSpec::for_value<CompletionReader>("CompletionReader")
        .slot(Py_tp_call, reinterpret_cast<void*>(&reader_call))
        .build();
}

ClassCell reader_class{"CompletionReader", &build_reader_type};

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

void CompletionReader::drop_fields() noexcept {
    if (!port) return;
    std::shared_ptr<CompletionPort> owned = std::move(port);
    forget_port(owned.get());
    // The release may come while an exception propagates (a frame freed on
    // its way out): closing runs Python code, so the exception is put aside
    // and restored, neither lost nor printed.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    owned->close();
    PyErr_Restore(type, value, traceback);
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

// What registering a port came to.
enum class Registration { Added, Refused, Failed };

// loop.add_reader(fd, reader) for a new port.
std::pair<Registration, std::shared_ptr<CompletionPort>> register_port(PyObject* loop) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return {Registration::Failed, nullptr};  // out of descriptors, say: asked again next time
    auto port = std::make_shared<CompletionPort>(fd);
    // Until the reader is added, its release closes a port with nothing queued.
    PyResult<Ref> reader = new_instance(reader_class, CompletionReader{port});
    if (!reader) {
        PyErr_Clear();
        return {Registration::Failed, nullptr};
    }
    Ref fd_object = Ref::steal(PyLong_FromLong(fd));
    if (!fd_object) {
        PyErr_Clear();
        return {Registration::Failed, nullptr};
    }
    Ref added =
        Ref::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd_object.get(), reader.value().get()));
    if (!added) {
        // A loop without add_reader, or one that refuses it, keeps completing
        // through call_soon_threadsafe for its whole life: asking again on
        // every call would cost a failed call each time.
        PyErr_Clear();
        return {Registration::Refused, nullptr};
    }
    return {Registration::Added, std::move(port)};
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
    auto [registration, port] = register_port(loop);
    if (registration != Registration::Failed) map[loop] = PortEntry{std::move(weak), port};
    return port;
}

}  // namespace kestrune
