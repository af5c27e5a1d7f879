// Build-time generator of the application context's constant tables.
//
//   embed_context --out <file.cpp> --config <app.json> --pages <folder>
//                 [--capability <file.json>]... [--page <path under pages>]...
//
// Reads the configuration and the capability files, compresses every listed
// page file with brotli (quality 11), hashes the page kit's script and each
// HTML page's inline module script for the content security policy, picks a
// perfect-hash seed for the page paths, embeds the largest bundle PNG as the
// default window icon, and writes one C++ file with all of it. Any problem
// ends the build with a message naming the file.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/inline_script.h"
#include "context/page_hash.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path.string() + ": cannot be read.");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Failure(path.string() + ": cannot be read.");
    return bytes.str();
}

Json read_json(const fs::path& path) {
    Json value = Json::parse(read_file(path), nullptr, false);
    if (value.is_discarded()) throw Failure(path.string() + ": is not valid JSON.");
    if (!value.is_object()) throw Failure(path.string() + ": must hold a JSON object.");
    return value;
}

// ---- reading the configuration

struct Source {
    fs::path file;
    const Json& object;

    const Json& field(const char* key) const {
        auto it = object.find(key);
        if (it == object.end())
            throw Failure(file.string() + ": the key \"" + key + "\" is missing.");
        return *it;
    }
    std::string text(const char* key) const {
        const Json& v = field(key);
        if (!v.is_string()) throw Failure(file.string() + ": \"" + key + "\" must be a string.");
        return v.get<std::string>();
    }
    std::vector<std::string> texts(const char* key) const {
        const Json& v = field(key);
        std::vector<std::string> out;
        if (v.is_array())
            for (const Json& item : v)
                if (item.is_string()) out.push_back(item.get<std::string>());
        if (!v.is_array() || out.size() != v.size())
            throw Failure(file.string() + ": \"" + key + "\" must be a list of strings.");
        return out;
    }
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct Config {
    std::string product_name, version, identifier, csp, pages_folder, notices_file;
    std::vector<std::string> bundle_icons, external_programs, commands;
    std::string authors, description, package_name;
    std::string plugin_settings;
    std::vector<Capability> capabilities;
};

bool is_command_name(const std::string& name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

std::string permission_suffix(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

Config read_config(const fs::path& app_file, const std::vector<fs::path>& capability_files) {
    const Json app = read_json(app_file);
    const Source src{app_file, app};
    Config c;
    c.product_name = src.text("product_name");
    c.version = src.text("version");
    c.identifier = src.text("identifier");
    c.csp = src.text("content_security_policy");
    c.pages_folder = src.text("pages_folder");
    c.bundle_icons = src.texts("bundle_icons");
    c.notices_file = src.text("notices_file");
    c.external_programs = src.texts("external_programs");
    c.commands = src.texts("commands");
    const Json& identity = src.field("identity");
    if (!identity.is_object())
        throw Failure(app_file.string() + ": \"identity\" must be an object.");
    const Source id{app_file, identity};
    c.authors = id.text("authors");
    c.description = id.text("description");
    c.package_name = id.text("package_name");
    const Json& plugins = src.field("plugin_settings");
    if (!plugins.is_object())
        throw Failure(app_file.string() + ": \"plugin_settings\" must be an object.");
    c.plugin_settings = plugins.dump();

    std::set<std::string> permissions;
    for (const auto& command : c.commands) {
        if (!is_command_name(command))
            throw Failure(app_file.string() + ": \"" + command +
                          "\" is not a command name (lower-case letters, digits and \"_\").");
        if (!permissions.insert("allow-" + permission_suffix(command)).second)
            throw Failure(app_file.string() + ": the command \"" + command + "\" is listed twice.");
        permissions.insert("deny-" + permission_suffix(command));
    }

    for (const auto& file : capability_files) {
        const Json cap = read_json(file);
        const Source s{file, cap};
        Capability capability{s.text("identifier"), s.texts("windows"), s.texts("permissions")};
        for (const auto& window : capability.windows)
            if (window.empty()) throw Failure(file.string() + ": a window pattern is empty.");
        for (const auto& permission : capability.permissions) {
            // Stock permissions ("manifest:identifier") are resolved when the
            // context is built; the application's own are checked here.
            if (permission.find(':') == std::string::npos && !permissions.count(permission))
                throw Failure(file.string() + ": \"" + permission +
                              "\" is not a permission of the application's commands.");
        }
        c.capabilities.push_back(std::move(capability));
    }
    return c;
}

// ---- pages

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != 32)
        throw Failure("SHA-256 failed.");
    unsigned char base64[45];
    EVP_EncodeBlock(base64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), 44) + "'";
}

std::string extension_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

std::string compress(const std::string& bytes, const std::string& ext) {
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (ext == "html" || ext == "js" || ext == "css" || ext == "svg" || ext == "json" ||
        ext == "txt")
        mode = BROTLI_MODE_TEXT;
    else if (ext == "woff2")
        mode = BROTLI_MODE_FONT;
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw Failure("brotli compression failed.");
    out.resize(size);
    return out;
}

struct Page {
    std::string path;  // "/app.js"
    std::string stored;
    std::size_t size = 0;
    std::string script_hash;  // HTML pages: their inline module script
    std::string file_hash;    // the page kit's script: the whole file
};

std::vector<Page> read_pages(const fs::path& folder, std::vector<std::string> relative) {
    std::sort(relative.begin(), relative.end());
    relative.erase(std::unique(relative.begin(), relative.end()), relative.end());
    std::vector<Page> pages;
    for (const auto& rel : relative) {
        const fs::path file = folder / rel;
        const std::string bytes = read_file(file);
        Page page;
        page.path = "/" + fs::path(rel).generic_string();
        const std::string ext = extension_of(page.path);
        page.size = bytes.size();
        page.stored = compress(bytes, ext);
        if (ext == "html") {
            auto script = bc::ctx::inline_module_script(bytes);
            if (!script) throw Failure(file.string() + ": " + script.error());
            page.script_hash = sha256_source(*script);
        }
        if (page.path == "/app.js") page.file_hash = sha256_source(bytes);
        pages.push_back(std::move(page));
    }
    return pages;
}

// The PNG whose header names the largest width.
std::string largest_png(const fs::path& config_dir, const std::vector<std::string>& icons) {
    std::string best;
    std::uint32_t best_width = 0;
    for (const auto& icon : icons) {
        if (extension_of(icon) != "png") continue;
        std::string bytes = read_file(config_dir / icon);
        static const char kSignature[] = "\x89PNG\r\n\x1a\n";
        if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0 ||
            bytes.compare(12, 4, "IHDR") != 0)
            throw Failure((config_dir / icon).string() + ": is not a PNG file.");
        std::uint32_t width = 0;
        for (int i = 16; i < 20; ++i) width = (width << 8) | static_cast<unsigned char>(bytes[i]);
        if (width > best_width) {
            best_width = width;
            best = std::move(bytes);
        }
    }
    if (best.empty()) throw Failure("\"bundle_icons\" names no PNG file for the window icon.");
    return best;
}

// ---- writing C++

// A string literal: printable ASCII as it is, everything else as a
// three-digit octal escape (which never swallows the next character).
std::string literal(std::string_view bytes, std::size_t indent = 4) {
    if (bytes.empty()) return "\"\"";
    std::string out = "\"";
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        if (line >= 96) {
            out += "\"\n" + std::string(indent, ' ') + "\"";
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            line += 1;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
            line += 4;
        }
    }
    return out + "\"";
}

// A path as it may stand in a line comment.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            c == '\\')
            c = '?';
    return text;
}

std::string view_array(std::ostream& out, const std::string& name,
                       const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    out << "constexpr std::string_view " << name << "[] = {";
    for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << literal(items[i], 8);
    out << "};\n";
    return name;
}

std::string generate(const Config& config, const std::vector<Page>& pages,
                     const std::string& icon) {
    std::ostringstream out;
    out << "// Generated by tools/embed/embed_context from config/ and pages/. Do not edit.\n"
           "#include \"context/embedded.h\"\n\n"
           "namespace bc::ctx::embedded {\n\nnamespace {\n\n";

    // The page files and the perfect-hash slots over their paths.
    for (std::size_t i = 0; i < pages.size(); ++i)
        out << "// " << printable(pages[i].path) << ": " << pages[i].size << " bytes, stored "
            << pages[i].stored.size() << "\nconstexpr char kStored" << i << "[] =\n    "
            << literal(pages[i].stored) << ";\n\n";
    std::string assets = "{}";
    if (!pages.empty()) {
        out << "constexpr Asset kAssets[] = {\n";
        for (std::size_t i = 0; i < pages.size(); ++i)
            out << "    {" << literal(pages[i].path) << ", {kStored" << i << ", sizeof kStored" << i
                << " - 1}, " << pages[i].size << "},\n";
        out << "};\n\n";
        assets = "kAssets";
    }
    std::vector<std::string_view> keys;
    for (const auto& page : pages) keys.push_back(page.path);
    const bc::ctx::PerfectHash hash = bc::ctx::build_perfect_hash(keys);
    std::string slots = "{}";
    if (!hash.slots.empty()) {
        out << "constexpr std::int32_t kSlots[] = {";
        for (std::size_t i = 0; i < hash.slots.size(); ++i)
            out << (i % 16 ? " " : "\n    ") << hash.slots[i] << ",";
        out << "\n};\n\n";
        slots = "kSlots";
    }

    // Script hashes.
    std::vector<std::string> shared;
    for (const auto& page : pages)
        if (!page.file_hash.empty()) shared.push_back(page.file_hash);
    const std::string shared_hashes = view_array(out, "kSharedHashes", shared);
    std::string page_hashes = "{}";
    if (std::any_of(pages.begin(), pages.end(),
                    [](const Page& p) { return !p.script_hash.empty(); })) {
        out << "constexpr PageScriptHash kPageHashes[] = {\n";
        for (const auto& page : pages)
            if (!page.script_hash.empty())
                out << "    {" << literal(page.path) << ", " << literal(page.script_hash) << "},\n";
        out << "};\n";
        page_hashes = "kPageHashes";
    }
    out << "\nconstexpr PageTables kPageTables{\n"
        << "    .assets = " << assets << ",\n"
        << "    .slots = " << slots << ",\n"
        << "    .seed = " << hash.seed << "u,\n"
        << "    .shared_hashes = " << shared_hashes << ",\n"
        << "    .page_hashes = " << page_hashes << ",\n};\n\n";

    // The window icon.
    out << "constexpr char kIconPng[] =\n    " << literal(icon) << ";\n\n";

    // The configuration and the capabilities.
    const std::string icons = view_array(out, "kBundleIcons", config.bundle_icons);
    const std::string programs = view_array(out, "kExternalPrograms", config.external_programs);
    const std::string commands = view_array(out, "kCommands", config.commands);
    std::string capabilities = "{}";
    for (std::size_t i = 0; i < config.capabilities.size(); ++i) {
        view_array(out, "kWindows" + std::to_string(i), config.capabilities[i].windows);
        view_array(out, "kPermissions" + std::to_string(i), config.capabilities[i].permissions);
    }
    if (!config.capabilities.empty()) {
        out << "constexpr Capability kCapabilities[] = {\n";
        for (std::size_t i = 0; i < config.capabilities.size(); ++i) {
            const auto& cap = config.capabilities[i];
            out << "    {" << literal(cap.identifier) << ", "
                << (cap.windows.empty() ? "{}" : "kWindows" + std::to_string(i)) << ", "
                << (cap.permissions.empty() ? "{}" : "kPermissions" + std::to_string(i)) << "},\n";
        }
        out << "};\n";
        capabilities = "kCapabilities";
    }
    out << "\nconstexpr Configuration kConfiguration{\n"
        << "    .product_name = " << literal(config.product_name) << ",\n"
        << "    .version = " << literal(config.version) << ",\n"
        << "    .identifier = " << literal(config.identifier) << ",\n"
        << "    .content_security_policy = " << literal(config.csp, 8) << ",\n"
        << "    .pages_folder = " << literal(config.pages_folder) << ",\n"
        << "    .bundle_icons = " << icons << ",\n"
        << "    .notices_file = " << literal(config.notices_file) << ",\n"
        << "    .external_programs = " << programs << ",\n"
        << "    .plugin_settings = " << literal(config.plugin_settings, 8) << ",\n"
        << "    .authors = " << literal(config.authors) << ",\n"
        << "    .description = " << literal(config.description, 8) << ",\n"
        << "    .package_name = " << literal(config.package_name) << ",\n"
        << "    .commands = " << commands << ",\n"
        << "    .capabilities = " << capabilities << ",\n};\n\n";

    out << "}  // namespace\n\n"
           "const PageTables& page_tables() { return kPageTables; }\n"
           "const Configuration& configuration() { return kConfiguration; }\n"
           "std::string_view icon_png() { return {kIconPng, sizeof kIconPng - 1}; }\n\n"
           "}  // namespace bc::ctx::embedded\n";
    return out.str();
}

// Written through a temporary file so an interrupted build never leaves half
// a source file behind.
void write_atomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw Failure(temp.string() + ": cannot be written.");
    }
    fs::rename(temp, path, ec);
    if (ec) throw Failure(path.string() + ": cannot be written (" + ec.message() + ").");
}

int run(int argc, char** argv) {
    fs::path out_file, app_file, pages_dir;
    std::vector<fs::path> capability_files;
    std::vector<std::string> page_files;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw Failure("the option " + flag + " needs a value.");
        const std::string value = argv[++i];
        if (flag == "--out")
            out_file = value;
        else if (flag == "--config")
            app_file = value;
        else if (flag == "--pages")
            pages_dir = value;
        else if (flag == "--capability")
            capability_files.emplace_back(value);
        else if (flag == "--page")
            page_files.push_back(value);
        else
            throw Failure("unknown option " + flag + ".");
    }
    if (out_file.empty() || app_file.empty() || pages_dir.empty())
        throw Failure(
            "usage: embed_context --out <file.cpp> --config <app.json> --pages <folder> "
            "[--capability <file.json>]... [--page <path>]...");
    std::sort(capability_files.begin(), capability_files.end());

    const Config config = read_config(app_file, capability_files);
    const std::string icon = largest_png(app_file.parent_path(), config.bundle_icons);
    const std::vector<Page> pages = read_pages(pages_dir, page_files);
    write_atomically(out_file, generate(config, pages, icon));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "embed_context: " << e.what() << "\n";
        return 1;
    }
}
