#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

// How it works.
//
// The event lives in a small shared memory object. Its fields are guarded by
// a robust, process-shared pthread mutex: a holder that dies while owning it
// hands the next locker EOWNERDEAD instead of a lock that is never released.
// Waiters sleep on a futex word that every change bumps. A process-shared
// pthread condition variable is avoided on purpose: it keeps per-waiter
// counts in the shared page, which a waiter killed inside its wait never
// gives back, and later signals can block on them.
//
// A notifier can still die between changing the state and waking the
// sleepers; sleepers therefore look again at least once a second, which
// bounds what such a crash costs without costing anything otherwise.
//
// Holders are counted by the kernel: each keeps a shared flock on the
// object. An opener that gets an exclusive flock knows nobody else holds the
// name, so whatever the object contains is left over from holders that are
// gone (a signalled stop event of an earlier run, a lock of a crashed
// process), and it initialises the event afresh. Opening and closing are
// serialised by a second lock file, the gate, so that this check and the
// initialisation, or the last holder's removal of the names, are atomic.

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x53455631; // layout version 1
constexpr long kRecheckMs = 1000;

timespec monotonicNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec after(timespec start, long milliseconds)
{
    start.tv_sec += milliseconds / 1000;
    start.tv_nsec += (milliseconds % 1000) * 1'000'000L;
    if (start.tv_nsec >= 1'000'000'000L) {
        start.tv_sec += 1;
        start.tv_nsec -= 1'000'000'000L;
    }
    return start;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps while *word still holds `seen`, until woken or the monotonic time
// `until`. Every outcome (woken, changed, timed out, interrupted) means: look
// again.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec& until)
{
    // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET, seen, &until, nullptr,
        FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::string objectNameFor(std::string_view name)
{
    // Windows names may contain '\' and '/'; a shared memory name may not.
    // The user id keeps the names of different users apart, as sessions do.
    std::string result = "/sentrel-ev-" + std::to_string(getuid()) + "-";
    for (char c : name)
        result += (c == '/' || c == '\\') ? '_' : c;
    return result;
}

// Opens (creating if needed) the gate and locks it exclusively. The last
// holder removes the gate's name while holding it; whoever was blocked on the
// removed one starts again with the current one.
UniqueFd lockGate(const std::string& gateName, int& error)
{
    for (;;) {
        UniqueFd gate(shm_open(gateName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!gate) {
            error = errno;
            return {};
        }
        int locked;
        while ((locked = flock(gate.get(), LOCK_EX)) != 0 && errno == EINTR) { }
        struct stat status { };
        if (locked != 0 || fstat(gate.get(), &status) != 0) {
            error = errno;
            return {};
        }
        if (status.st_nlink > 0)
            return gate;
    }
}

} // namespace

struct NamedEvent::Shared {
    std::uint32_t magic; // kMagic once initialised
    std::uint32_t manualReset; // fixed by the creator
    pthread_mutex_t lock; // robust, process-shared; guards the fields below
    std::uint32_t signalled;
    std::uint64_t pulses; // pulses so far; a waiter is released by those numbered after its arrival
    std::uint64_t pendingPulse; // auto reset: number of the latest pulse until a waiter takes it, else 0
    // Waiters between unlocking and looking again, so that a change with
    // nobody asleep costs no system call. One killed asleep stays counted,
    // which costs needless wake calls, nothing more.
    std::uint32_t sleepers;
    std::atomic<std::uint32_t> changes; // futex word: bumped at every change waiters must see
};

static_assert(
    std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Holds the shared mutex; wakes the sleepers after unlocking if asked to.
class NamedEvent::SharedLock {
public:
    explicit SharedLock(Shared& shared)
        : shared_(shared)
    {
        lock();
    }
    ~SharedLock()
    {
        if (locked_)
            unlock();
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    void lock()
    {
        const int result = pthread_mutex_lock(&shared_.lock);
        if (result == EOWNERDEAD) {
            // A holder died inside an operation. Each field is written by a
            // single store, so the state is whole, but the holder may have
            // died before waking the sleepers.
            pthread_mutex_consistent(&shared_.lock);
            changed();
        }
        assert((result == 0 || result == EOWNERDEAD) && "shared event mutex unusable");
        locked_ = true;
    }

    void unlock()
    {
        pthread_mutex_unlock(&shared_.lock);
        locked_ = false;
        if (std::exchange(wake_, false))
            futexWakeAll(shared_.changes);
    }

    // Tells the sleepers to look again, once the lock is released.
    void changed()
    {
        shared_.changes.fetch_add(1);
        wake_ = shared_.sleepers > 0;
    }

private:
    Shared& shared_;
    bool locked_ = false;
    bool wake_ = false;
};

void NamedEvent::unmap(Shared* shared) noexcept
{
    munmap(shared, sizeof(Shared));
}

NamedEvent::NamedEvent(
    std::string objectName, std::string gateName, UniqueFd fd, SharedMapping shared, bool alreadyExisted)
    : objectName_(std::move(objectName))
    , gateName_(std::move(gateName))
    , fd_(std::move(fd))
    , shared_(std::move(shared))
    , alreadyExisted_(alreadyExisted)
{
}

std::optional<NamedEvent> NamedEvent::open(std::string_view name, ResetMode mode, InitialState initial)
{
    // errno is set only after every local of openShared is gone, so no
    // clean-up on the way out can overwrite it.
    int error = 0;
    auto event = openShared(name, mode, initial, error);
    if (!event)
        errno = error;
    return event;
}

std::optional<NamedEvent> NamedEvent::openShared(
    std::string_view name, ResetMode mode, InitialState initial, int& error)
{
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        error = EINVAL;
        return std::nullopt;
    }
    std::string objectName = objectNameFor(name);
    std::string gateName = objectName + ".gate";
    if (gateName.size() - 1 > NAME_MAX) { // the leading '/' is not part of the file name
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    const auto fail = [&error] {
        error = errno;
        return std::nullopt;
    };

    UniqueFd gate = lockGate(gateName, error);
    if (!gate)
        return std::nullopt;
    UniqueFd fd(shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return fail();

    bool existed = false;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        if (ftruncate(fd.get(), sizeof(Shared)) != 0)
            return fail();
    } else if (errno == EWOULDBLOCK) {
        // Holders keep shared locks only, and the gate keeps other openers
        // out, so this does not block.
        existed = true;
        if (flock(fd.get(), LOCK_SH) != 0)
            return fail();
        struct stat status { };
        if (fstat(fd.get(), &status) != 0)
            return fail();
        if (status.st_size < static_cast<off_t>(sizeof(Shared))) {
            error = EPROTO;
            return std::nullopt;
        }
    } else {
        return fail();
    }

    void* address = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED)
        return fail();
    SharedMapping shared(static_cast<Shared*>(address));

    if (existed) {
        if (shared->magic != kMagic) {
            error = EPROTO;
            return std::nullopt;
        }
    } else {
        // Nobody else holds the name: start afresh, whatever is left in it.
        Shared* fresh = new (address) Shared {};
        fresh->manualReset = mode == ResetMode::Manual;
        fresh->signalled = initial == InitialState::Signalled;
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        const int result = pthread_mutex_init(&fresh->lock, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (result != 0) {
            error = result;
            return std::nullopt;
        }
        fresh->magic = kMagic;
        // From exclusive to shared, like every other holder. Not atomic, but
        // the gate keeps everyone who could step in between out.
        if (flock(fd.get(), LOCK_SH) != 0)
            return fail();
    }
    return NamedEvent(std::move(objectName), std::move(gateName), std::move(fd), std::move(shared), existed);
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept
{
    if (this != &other) {
        close();
        objectName_ = std::move(other.objectName_);
        gateName_ = std::move(other.gateName_);
        fd_ = std::move(other.fd_);
        shared_ = std::move(other.shared_);
        alreadyExisted_ = other.alreadyExisted_;
    }
    return *this;
}

NamedEvent::~NamedEvent()
{
    close();
}

void NamedEvent::close() noexcept
{
    if (!fd_)
        return;
    shared_.reset();
    // Best effort: if the names cannot be removed here, the next first opener
    // initialises the event afresh anyway.
    int ignored = 0;
    UniqueFd gate = lockGate(gateName_, ignored);
    if (gate && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        // The last holder: leave nothing behind.
        shm_unlink(objectName_.c_str());
        shm_unlink(gateName_.c_str());
    }
    fd_.reset();
}

void NamedEvent::set()
{
    assert(shared_ && "use of a moved-from NamedEvent");
    SharedLock lock(*shared_);
    shared_->signalled = 1;
    lock.changed();
}

void NamedEvent::reset()
{
    assert(shared_ && "use of a moved-from NamedEvent");
    SharedLock lock(*shared_);
    shared_->signalled = 0;
}

void NamedEvent::pulse()
{
    assert(shared_ && "use of a moved-from NamedEvent");
    SharedLock lock(*shared_);
    shared_->pulses += 1;
    if (!shared_->manualReset)
        shared_->pendingPulse = shared_->pulses;
    shared_->signalled = 0;
    lock.changed();
}

WaitResult NamedEvent::wait(std::uint32_t timeoutMs)
{
    assert(shared_ && "use of a moved-from NamedEvent");
    Shared& shared = *shared_;
    const bool limited = timeoutMs != kInfinite;
    const timespec deadline = after(monotonicNow(), limited ? timeoutMs : 0);

    SharedLock lock(shared);
    const std::uint64_t pulsesAtArrival = shared.pulses;
    for (;;) {
        if (shared.signalled) {
            if (!shared.manualReset)
                shared.signalled = 0;
            return WaitResult::Signalled;
        }
        if (shared.manualReset ? shared.pulses != pulsesAtArrival : shared.pendingPulse > pulsesAtArrival) {
            if (!shared.manualReset)
                shared.pendingPulse = 0;
            return WaitResult::Signalled;
        }
        const timespec now = monotonicNow();
        if (limited && !before(now, deadline))
            return WaitResult::Timeout;
        timespec until = after(now, kRecheckMs);
        if (limited && before(deadline, until))
            until = deadline;

        // A change after this look bumps the word and sees us counted.
        shared.sleepers += 1;
        const std::uint32_t seen = shared.changes.load();
        lock.unlock();
        futexWait(shared.changes, seen, until);
        lock.lock();
        shared.sleepers -= 1;
    }
}

} // namespace platform
