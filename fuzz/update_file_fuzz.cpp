// The update.json reader on arbitrary bytes: it must never crash, and
// whatever it gives (the default record for unreadable bytes), the saved
// text reads back to the same record and saves to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace bc::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const UpdateFile record = parse_update_record(text).value_or(UpdateFile{});
    if (record.channel != "stable" && record.channel != "beta") std::abort();

    const std::string saved = format_update_record(record);
    if (saved.empty() || saved.back() != '\n' || saved[saved.size() - 2] != '}') std::abort();
    const auto again = parse_update_record(saved);
    if (!again || !(*again == record)) std::abort();
    if (format_update_record(*again) != saved) std::abort();
    return 0;
}
