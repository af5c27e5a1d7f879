#pragma once
// Another X client that holds a key combination (XGrabKey on the root
// window), so the program's own grab of it fails.
#include <string>

namespace bc::e2e {

class KeyHolder {
  public:
    // Holds Ctrl+Shift+Space on `display` until destroyed; throws when the
    // display cannot be opened or the grab fails.
    explicit KeyHolder(const std::string& display);
    ~KeyHolder();
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

  private:
    void* m_display = nullptr;
};

}  // namespace bc::e2e
