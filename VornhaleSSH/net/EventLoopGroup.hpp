#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "VornhaleSSH/net/EventLoop.hpp"

namespace asio {
class io_context;
}

namespace vornhale::net {

// An event loop on its own thread, running one asio context.
class AsioEventLoop final : public EventLoop {
public:
    AsioEventLoop();
    ~AsioEventLoop() override;  // stops the loop and joins its thread
    AsioEventLoop(const AsioEventLoop&) = delete;
    AsioEventLoop& operator=(const AsioEventLoop&) = delete;

    bool inEventLoop() const override;
    void execute(std::function<void()> job) override;
    TimePoint now() const override { return Clock::now(); }
    using EventLoop::scheduleTask;
    Scheduled scheduleTask(Duration delay, std::function<void()> task) override;

    asio::io_context& context();
    // Stops the loop and joins its thread; the work still queued stays until it is dropped.
    void halt();
    // Destroys the work still queued without running it (once halted).
    void dropPendingWork();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fixed set of loops handed out in turn.
class EventLoopGroup {
public:
    explicit EventLoopGroup(std::size_t loops);
    ~EventLoopGroup();  // joins every loop's thread
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    AsioEventLoop& next();
    std::size_t size() const { return loops_.size(); }

    // The process-wide group of min(4, hardware threads) loops, made on first use and
    // joined at exit.
    static EventLoopGroup& shared();

private:
    std::vector<std::unique_ptr<AsioEventLoop>> loops_;
    std::atomic<std::size_t> nextLoop_{0};
};

} // namespace vornhale::net
