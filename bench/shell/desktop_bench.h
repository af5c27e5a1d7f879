#pragma once
// Shared pieces of the desktop shell's benchmarks: the program and its
// baseline started the same way on a private desktop, a watch on the screen
// for the splash's logo, the memory of a process tree, and figures.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace bc::bench {

using Clock = std::chrono::steady_clock;

// The plain program (its launcher, as users start it), the stand-in service
// beside it, the baseline program and the page files it serves.
std::filesystem::path app_program();
std::filesystem::path standin_program();
std::filesystem::path minimal_webview_program();
std::filesystem::path pages_dir();

// The environment every program gets, ours and the baseline alike: the
// desktop's, a fresh home with its XDG folders, and the stand-in's choices.
proc::EnvVars program_env(const e2e::Desktop& desktop, const std::filesystem::path& home,
                          const proc::EnvVars& extra);

// A program started on the desktop with a fresh home of its own. Dropping it
// kills the program and waits until its whole process tree is gone.
class Launched {
  public:
    Launched(const e2e::Desktop& desktop, std::vector<std::string> argv,
             const proc::EnvVars& extra);
    ~Launched();
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    pid_t pid() const { return m_pid; }
    Clock::time_point started() const { return m_started; }
    const std::filesystem::path& home() const { return m_home; }

  private:
    std::filesystem::path m_home;
    std::optional<proc::Child> m_child;
    pid_t m_pid = -1;
    Clock::time_point m_started;
};

// Reads a square in the middle of the screen straight from the X server and
// counts the pixels close to one colour (each channel within `tolerance`).
// The square holds the splash's logo of a centred window.
class ScreenWatch {
  public:
    explicit ScreenWatch(const std::string& display, int side = 400);
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    long count(std::uint32_t rgb, int tolerance = 10);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The logo's accent colour (light scheme) and how many of its pixels mean
// "the logo is on the screen" (the tile covers about 2,000).
inline constexpr std::uint32_t kAccent = 0x5d52b0;
inline constexpr long kLogoPixels = 800;

// Polls the screen every few milliseconds until the logo is shown; gives the
// moment it was first seen.
std::optional<Clock::time_point> wait_for_logo(ScreenWatch& screen,
                                               std::chrono::milliseconds limit);
// Waits until the screen shows no logo any more (the last program is gone).
bool wait_for_clear_screen(ScreenWatch& screen, std::chrono::milliseconds limit);

// One process of a tree and its memory, in KiB.
struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    long pss_kib = 0;
    long rss_kib = 0;
};
// `root` and every process below it, except the subtrees whose program is
// `left_out` (the service, which is not part of the shell).
std::vector<ProcessMemory> tree_memory(pid_t root, const std::filesystem::path& left_out);
// Every process below `root`.
std::vector<pid_t> descendants(pid_t root);

// Figures.
double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);
// Prints "label: ours X, baseline Y, ratio Z (goal: ...)".
void print_ratio(const std::string& label, double ours, double baseline, const std::string& unit,
                 const std::string& goal);
std::string fixed(double value, int decimals);

// Runs `body`; a thrown error is printed and gives exit code 1.
int guarded_main(const std::function<int()>& body);

// Starts the program whose splash is measured, once the screen shows no logo
// any more: ours (its service silent, so it stays on the splash) or the
// minimal web view on the same page.
std::unique_ptr<Launched> launch_splash(const e2e::Desktop& desktop, ScreenWatch& screen,
                                        bool ours);

}  // namespace bc::bench
