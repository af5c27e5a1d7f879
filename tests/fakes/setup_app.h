#pragma once
// An application handle for the install command alone: it runs the async
// runtime's tasks and the blocking pool's work each on a thread of its own
// and records which of the two was asked for, on which thread. Everything
// the install command never touches ends the test program.
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/app.h"

namespace bc::setup::testing {

class FakeApp final : public fw::App {
  public:
    struct Spawned {
        bool blocking;
        std::thread::id caller;
    };

    ~FakeApp() override { join(); }

    // Waits for every thread started so far, and those they started.
    void join() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            if (threads.empty()) return;
            for (std::thread& thread : threads) thread.join();
        }
    }
    std::vector<Spawned> spawned() const {
        std::lock_guard lock(m_mutex);
        return m_spawned;
    }

    void spawn(std::function<void()> fn) override { start(false, std::move(fn)); }
    void spawn_blocking(std::function<void()> fn) override { start(true, std::move(fn)); }

    const ctx::AppContext& context() const override { std::abort(); }
    fw::Clock& clock() override { return m_clock; }
    bool on_loop_thread() const override { return false; }
    void post(std::function<void()>) override { std::abort(); }
    Result<std::shared_ptr<fw::Window>> create_window(fw::WindowOptions) override { std::abort(); }
    std::shared_ptr<fw::Window> window(const std::string&) override { return nullptr; }
    void restart() override { std::abort(); }
    Result<std::filesystem::path> app_data_dir() override { return fail("no data folder"); }
    Result<std::filesystem::path> resource_dir() override { return fail("no resource folder"); }
    std::vector<std::string> args() const override { return {}; }
    fw::SettingsStore& settings() override { std::abort(); }
    Result<> open_url(const std::string&) override { std::abort(); }
    Result<> open_path(const std::filesystem::path&) override { std::abort(); }
    Result<> show_notification(const fw::Notification&) override { std::abort(); }
    Result<> add_remote_grant(const ctx::RemoteGrant&) override { std::abort(); }

  private:
    void run_event(fw::RunEvent&) override { std::abort(); }
    void end_loop(int) override { std::abort(); }
    void start(bool blocking, std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        m_spawned.push_back({blocking, std::this_thread::get_id()});
        m_threads.emplace_back(std::move(fn));
    }

    mutable std::mutex m_mutex;
    std::vector<Spawned> m_spawned;
    std::vector<std::thread> m_threads;
    fw::RealClock m_clock;
};

// The answer a page gets for one command call.
struct Answer {
    bool resolved = false;
    fw::Json value;
    std::string error;
};

// Makes an invocation whose answer lands in the returned future.
inline std::pair<fw::Invocation, std::future<Answer>> invocation(const std::string& command,
                                                                 fw::Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    fw::Invocation call;
    call.command = command;
    call.args = std::move(args);
    call.window_label = "main";
    call.origin = "app://pages.invalid";
    call.resolve = [promise](fw::Json value) {
        promise->set_value(Answer{true, std::move(value), {}});
    };
    call.reject = [promise](std::string error) {
        promise->set_value(Answer{false, {}, std::move(error)});
    };
    return {std::move(call), promise->get_future()};
}

}  // namespace bc::setup::testing
