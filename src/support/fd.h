#pragma once
// File descriptors: an owner that closes its descriptor, a write that writes
// every byte, and the system's text for an error number.
//
// Threads: the free functions may be called from any thread; an Fd belongs to
// one owner at a time.
#include <string>
#include <string_view>

namespace bc::proc {

// The system's text for an errno value.
std::string os_error_text(int err);

// An owned file descriptor, closed when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int m_fd = -1;
};

// Writes all of `bytes`, going on after short writes and interruptions.
// Gives 0 once every byte is written, else the error number of the write that
// failed (EIO for one that wrote nothing without saying why).
int write_all(int fd, std::string_view bytes);

}  // namespace bc::proc
