#pragma once
// A shared library opened on first use instead of at program start. The
// application program defines the functions it calls from libraries its first
// window does not need (downloads, archives, digests, the tray menu,
// notifications, the global shortcut) in small forwarding files
// (support/lazy/, framework/gtk/lazy/), so the loader maps those libraries
// only when one of them is first called. Test programs link the libraries
// directly and never see this.
//
// Each library is one object made at program start and never destroyed
// (`LazyLibrary& x = *new LazyLibrary(...)`): forwarders may still run while
// statics are being destroyed, and open_all() must see every library.
//
// Thread-safe: any thread may resolve a symbol; the library is opened once.
// When the library or a symbol cannot be found, symbol() returns nullptr and
// stderr gets one sentence naming it; each forwarder then returns the value
// its caller already takes as the call's failure.
#include <mutex>
#include <string>
#include <vector>

namespace bc {

class LazyLibrary {
  public:
    // `soname` is the file name the loader searches for (the library's
    // SONAME, e.g. "libcurl.so.4"); `purpose` completes the error sentence
    // ("... needed for downloads").
    LazyLibrary(const char* soname, const char* purpose);
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of `name` in the library, opening it on the first call;
    // nullptr when the library or the symbol is missing (said on stderr).
    void* symbol(const char* name);

    // Opens the library now. The error sentence when it cannot be opened.
    std::string open_error();

    const char* soname() const { return m_soname; }

    // Opens every library the program loads lazily and gives the sentence of
    // each one that cannot be opened (empty when all are there), for the
    // staged-program check that a start would find them.
    static std::vector<std::string> open_all();

  private:
    void open();

    const char* m_soname;
    const char* m_purpose;
    std::once_flag m_once;
    void* m_handle = nullptr;
    std::string m_error;
};

// The function `name` of `library` as a pointer of the declared type, or
// nullptr. Used once per forwarder, whose function-local static keeps it:
//   static auto* const real = bc::lazy_function<decltype(curl_easy_init)>(curl_library,
//   "curl_easy_init");
template <typename Function>
Function* lazy_function(LazyLibrary& library, const char* name) {
    return reinterpret_cast<Function*>(library.symbol(name));
}

}  // namespace bc

// In a forwarder named `name` (one of `library`'s functions): `real` is the
// library's own function, or nullptr when it cannot be had.
#define BC_LAZY_REAL(library, name) \
    static auto* const real = ::bc::lazy_function<decltype(name)>(library, #name)
