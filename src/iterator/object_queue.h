#pragma once
// The bounded lock-free queue every iterator with background work embeds.
// Many producers and consumers on any runtime threads; push waits while the
// queue is full until a pop frees a slot, receive while it is empty until a
// push: each on a semaphore the other side signals.

#include <atomic>
#include <cstdint>
#include <memory>

#include "object/dataobject.h"
#include "zentho/thread/sync.h"

class ObjectQueue {
public:
    static constexpr uint64_t CAPACITY = 16384;
    static constexpr uint64_t MASK = CAPACITY - 1;
    static constexpr int SHIFT = 14;

    ObjectQueue();
    ~ObjectQueue();  // destroys what is still queued

    void push(IDataObject* obj);
    // Non-blocking: null when empty.
    IDataObject* pop();
    // Blocks the calling coroutine until an object arrives.
    IDataObject* receive();
    // Destroys every queued object; logs how many.
    void clear_queue();

    bool empty() const { return m_head.load() == m_tail.load(); }

private:
    std::atomic<uint64_t> m_head{0};
    std::atomic<uint64_t> m_tail{0};
    std::unique_ptr<std::atomic<uint64_t>[]> m_turns;
    std::unique_ptr<IDataObject*[]> m_items;
    zentho::Semaphore m_sem;
    std::atomic<uint64_t> m_idle{0};
    // producers waiting on a full queue, and the units pops give them
    std::atomic<uint64_t> m_full{0};
    zentho::Semaphore m_space;
};

