// The updater's release-document reader and its RFC 3339 reader on arbitrary bytes: no crash,
// and a document that reads gives a web address and a version that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/release_document.h"
#include "support/semver.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bc::fw::is_rfc3339_date_time(bytes) && size < 20) std::abort();

    const auto document = bc::fw::read_release_document(bytes, "linux-x86_64");
    if (!document) return 0;
    const auto address = bc::url::parse(document->url);
    if (!address || (address->scheme != "http" && address->scheme != "https")) std::abort();
    const std::string_view text = document->version_text;
    const auto again = bc::semver::parse(text.substr(text.find_first_not_of('v')));
    if (!again || bc::semver::compare(*again, document->version) != 0) std::abort();
    return 0;
}
