#include "VornhaleSSH/net/EventLoopGroup.hpp"

#include <algorithm>
#include <exception>

#include <asio.hpp>
#include <openssl/crypto.h>

#include "platform/Log.hpp"

namespace vornhale::net {

// A context whose pending work can be dropped before any context of the group goes: work
// on one loop may hold objects of another's (an accepted socket, a server).
struct LoopContext : asio::io_context {
    LoopContext() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
};

struct AsioEventLoop::Impl {
    LoopContext context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread::id threadId;
    std::thread thread;
};

AsioEventLoop::AsioEventLoop() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([this] {
        Running running(this);
        for (;;) {
            try {
                impl_->context.run();
                return;
            } catch (const std::exception& e) {
                // A job's failure must not end the loop that other channels share.
                static const Logger logger("vornhale", "net");
                logger.error("A job on an event loop failed: {}", e.what());
            }
        }
    });
    impl_->threadId = impl_->thread.get_id();
}

AsioEventLoop::~AsioEventLoop() {
    halt();
    impl_->context.shutdown();
}

void AsioEventLoop::halt() {
    impl_->work.reset();
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void AsioEventLoop::dropPendingWork() { impl_->context.shutdown(); }

bool AsioEventLoop::inEventLoop() const { return std::this_thread::get_id() == impl_->threadId; }

void AsioEventLoop::execute(std::function<void()> job) { asio::post(impl_->context, std::move(job)); }

Scheduled AsioEventLoop::scheduleTask(Duration delay, std::function<void()> task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    timer->async_wait([timer, cancelled, task = std::move(task)](const asio::error_code&) {
        if (!cancelled->load()) task();
    });
    return Scheduled(cancelled);
}

asio::io_context& AsioEventLoop::context() { return impl_->context; }

EventLoopGroup::EventLoopGroup(std::size_t loops) {
    for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) loops_.push_back(std::make_unique<AsioEventLoop>());
}

EventLoopGroup::~EventLoopGroup() {
    // Every loop stops before any drops its work, and all work is dropped before any context
    // goes, so whatever a dropped job held is destroyed while every loop's services exist.
    for (auto& loop : loops_) loop->halt();
    for (auto& loop : loops_) loop->dropPendingWork();
    loops_.clear();
}

AsioEventLoop& EventLoopGroup::next() { return *loops_[nextLoop_.fetch_add(1) % loops_.size()]; }

EventLoopGroup& EventLoopGroup::shared() {
    // OpenSSL frees a thread's own state (error queue, random generators) when the thread
    // ends, but no longer once its exit-time clean-up has run. Initialised before the group
    // exists, that clean-up is registered first and so runs after the group has joined its
    // threads; otherwise a process whose first OpenSSL call ran on a loop thread leaks it.
    static const bool cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)cryptoReady;
    static EventLoopGroup group(std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency())));
    return group;
}

} // namespace vornhale::net
