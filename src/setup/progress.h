#pragma once
// The one install progress line of the process: the last line of the install
// that runs or ran last, empty at start. The setup page polls it.
//
// Threads: any. Its mutex is held only to copy or replace the text.
#include <mutex>
#include <string>

namespace bc::setup {

class InstallProgress {
  public:
    std::string get() const {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void set(std::string text) {
        {
            std::lock_guard lock(m_mutex);
            m_text.swap(text);
        }
        // The old text is freed here, after the lock is let go.
    }

  private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

extern InstallProgress INSTALL_PROGRESS;

void set_install_progress(std::string text);

// The answer of the command `install_progress`: a copy of the current line.
std::string install_progress();

}  // namespace bc::setup
