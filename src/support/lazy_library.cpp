#include "support/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace bc {

namespace {

// Every library of the program, in the order they were made (they are
// statics of the forwarding files, which live as long as the program).
std::vector<LazyLibrary*>& registry() {
    static std::vector<LazyLibrary*> libraries;
    return libraries;
}

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

void say(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    std::fflush(stderr);
}

}  // namespace

LazyLibrary::LazyLibrary(const char* soname, const char* purpose)
    : m_soname(soname), m_purpose(purpose) {
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
}

void LazyLibrary::open() {
    std::call_once(m_once, [this] {
        // Local: the library's symbols do not join the program's global
        // scope, so nothing else can bind to them by accident.
        m_handle = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (m_handle) return;
        const char* reason = dlerror();
        m_error = std::string("The library ") + m_soname + ", needed " + m_purpose +
                  ", could not be loaded: " + (reason ? reason : "unknown error") + ".";
        say(m_error);
    });
}

std::string LazyLibrary::open_error() {
    open();
    return m_error;
}

void* LazyLibrary::symbol(const char* name) {
    open();
    if (!m_handle) return nullptr;
    dlerror();
    void* address = dlsym(m_handle, name);
    if (!address) {
        const char* reason = dlerror();
        say(std::string("The library ") + m_soname + " has no function " + name + ": " +
            (reason ? reason : "unknown error") + ".");
    }
    return address;
}

std::vector<std::string> LazyLibrary::open_all() {
    std::vector<LazyLibrary*> libraries;
    {
        std::lock_guard lock(registry_mutex());
        libraries = registry();
    }
    std::vector<std::string> errors;
    for (LazyLibrary* library : libraries)
        if (auto error = library->open_error(); !error.empty()) errors.push_back(error);
    return errors;
}

}  // namespace bc
