// The application object outlives every thread that holds it. Meant for the
// sanitizer build: a thread touching a destroyed application is a
// heap-use-after-free there.
#include "framework/app_lifetime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "context/app_context.h"
#include "fakes/shell_app.h"
#include "framework/headless/headless_app.h"
#include "shell/state.h"
#include "support/loopback_socket.h"
#include "support/test_files.h"
#include "update/record.h"
#include "update/schedule.h"
#include "update/updates.h"

namespace bc {
namespace {

using namespace std::chrono_literals;
using shell::testing::wait_until;

// A release place that takes each connection and answers none: the first is
// held open until released, later ones are closed at once.
class SilentServer {
  public:
    SilentServer()
        : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          m_port(test::bind_loopback(m_listener.get())) {
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        release();
        ::shutdown(m_listener.get(), SHUT_RDWR);
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted; }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    void serve() {
        for (;;) {
            proc::Fd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            if (++m_accepted == 1) {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_released; });
            }
        }
    }

    proc::Fd m_listener;
    uint16_t m_port;
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::thread m_thread;
};

std::shared_ptr<const ctx::AppContext> context_with_release_key() {
    ctx::AppContext context = shell::testing::generated_context();
    context.config.plugin_settings["updater"]["pubkey"] = "a key the check never gets to use";
    return std::make_shared<const ctx::AppContext>(std::move(context));
}

TEST(AppLifetimeTest, TheScheduleAndACheckThatOutliveTheRunStillFindTheApplication) {
    // Kept when the test ends: the threads that outlive the run may still write into it.
    const auto data_dir = test::make_temp_dir("brindle-lifetime");
    SilentServer server;
    ::setenv("BRINDLECOVE_UPDATE_URL",
             ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    auto clock = std::make_shared<fw::ManualClock>();
    shell::testing::keep_until_exit(clock);

    {
        // As the program's entry builds it.
        fw::HeadlessOptions options;
        options.data_dir = data_dir;
        options.clock = clock;
        fw::HeadlessApp& app = fw::keep_for_process(
            std::make_unique<fw::HeadlessApp>(context_with_release_key(), fw::Builder{}, options));
        app.manage(std::make_shared<update::Updates>());
        app.manage(std::make_shared<shell::State>(data_dir, shell::RuntimeCommand{}));
        app.call([&] { update::update_startup(app); });

        // The schedule's first check is under way and waits for its list.
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(update::kFirstCheckDelay);
        ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));

        app.exit(0);
        ASSERT_EQ(app.wait_for_exit(5s), 0);
    }  // the run is over; the threads are not

    // The check ends and records its failure through the application.
    server.release();
    ASSERT_TRUE(
        wait_until([&] { return update::load_update_file(data_dir).last_check.has_value(); }));
    // The schedule sees a channel change and starts another check.
    ASSERT_TRUE(update::change_update_file(
        data_dir, [](update::UpdateFile& record) { record.channel = "beta"; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(update::kScheduleTick);
    EXPECT_TRUE(wait_until([&] { return server.accepted() == 2; }));
    ::unsetenv("BRINDLECOVE_UPDATE_URL");
}

}  // namespace
}  // namespace bc
