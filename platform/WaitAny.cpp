#include "platform/WaitAny.h"

#include <array>
#include <cassert>
#include <chrono>
#include <condition_variable>

namespace platform {

namespace {

std::mutex& stateMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

// One blocked call of waitAny; lives on the waiting thread's stack.
struct Waitable::WaitBlock {
    std::thread::id thread;
    std::condition_variable wake;
    WaitEntry* entries = nullptr; // one per listed object
    std::size_t count = 0;
    std::optional<std::size_t> satisfiedBy; // set by the object that was taken for this wait
};

// A blocked call's place in one object's queue of waiters.
struct Waitable::WaitEntry {
    WaitBlock* block = nullptr;
    Waitable* object = nullptr;
    std::size_t index = 0;
    WaitEntry* previous = nullptr;
    WaitEntry* next = nullptr;
};

Waitable::~Waitable()
{
    [[maybe_unused]] auto lock = lockState();
    assert(firstWaiter_ == nullptr && "a Waitable was destroyed while threads were blocked on it");
}

std::unique_lock<std::mutex> Waitable::lockState()
{
    return std::unique_lock(stateMutex());
}

std::size_t Waitable::waiterCount() const
{
    auto lock = lockState();
    std::size_t count = 0;
    for (const WaitEntry* entry = firstWaiter_; entry; entry = entry->next)
        ++count;
    return count;
}

void Waitable::append(WaitEntry& entry)
{
    entry.previous = lastWaiter_;
    entry.next = nullptr;
    (lastWaiter_ ? lastWaiter_->next : firstWaiter_) = &entry;
    lastWaiter_ = &entry;
}

void Waitable::remove(WaitEntry& entry)
{
    (entry.previous ? entry.previous->next : firstWaiter_) = entry.next;
    (entry.next ? entry.next->previous : lastWaiter_) = entry.previous;
    entry.previous = entry.next = nullptr;
}

void Waitable::satisfy(WaitEntry& entry)
{
    WaitBlock& block = *entry.block;
    entry.object->acquireFor(block.thread);
    block.satisfiedBy = entry.index;
    for (std::size_t i = 0; i < block.count; ++i)
        block.entries[i].object->remove(block.entries[i]);
    // Still under the state lock: the block lives on the waiter's stack and
    // may be gone as soon as the lock is released.
    block.wake.notify_one();
}

void Waitable::releaseWaiters()
{
    WaitEntry* entry = firstWaiter_;
    while (entry) {
        // satisfy() unlinks the entry (and its siblings, which sit in other
        // objects' queues), so step on first.
        WaitEntry* next = entry->next;
        if (isReadyFor(entry->block->thread))
            satisfy(*entry);
        entry = next;
    }
}

WaitResult Waitable::waitOn(std::uint32_t timeoutMs)
{
    Waitable* self = this;
    return waitAny(std::span<Waitable* const>(&self, 1), timeoutMs) ? WaitResult::Signalled : WaitResult::Timeout;
}

std::optional<std::size_t> waitAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs)
{
    assert(!objects.empty() && objects.size() <= kMaxWaitObjects);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto self = std::this_thread::get_id();

    auto lock = Waitable::lockState();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        assert(objects[i] != nullptr);
        for (std::size_t j = 0; j < i; ++j)
            assert(objects[j] != objects[i] && "waitAny lists an object twice");
        if (objects[i]->isReadyFor(self)) {
            objects[i]->acquireFor(self);
            return i;
        }
    }
    if (timeoutMs == 0)
        return std::nullopt;

    std::array<Waitable::WaitEntry, kMaxWaitObjects> entries;
    Waitable::WaitBlock block;
    block.thread = self;
    block.entries = entries.data();
    block.count = objects.size();
    for (std::size_t i = 0; i < objects.size(); ++i) {
        entries[i].block = &block;
        entries[i].object = objects[i];
        entries[i].index = i;
        objects[i]->append(entries[i]);
    }

    while (!block.satisfiedBy) {
        if (timeoutMs == kInfinite) {
            block.wake.wait(lock);
        } else if (block.wake.wait_until(lock, deadline) == std::cv_status::timeout && !block.satisfiedBy) {
            for (std::size_t i = 0; i < block.count; ++i)
                entries[i].object->remove(entries[i]);
            return std::nullopt;
        }
    }
    // Whoever satisfied the wait has already taken us out of every queue.
    return block.satisfiedBy;
}

} // namespace platform
