#pragma once
// A minisign key pair made at run time with the minisign program (`minisign -G -W`: no
// password), and signatures made with it, for tests and benchmarks. Header-only, like
// local_tools.h.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local_tools.h"
#include "support/base64.h"

namespace bc::test {

class MinisignKey {
  public:
    enum class Kind { Prehashed, Legacy };

    // Makes "<name>.pub" and "<name>.sec" in `dir`, which must exist; ok() tells whether the
    // minisign program did.
    explicit MinisignKey(std::filesystem::path dir, const std::string& name = "key")
        : m_dir(std::move(dir)),
          m_public(m_dir / (name + ".pub")),
          m_secret(m_dir / (name + ".sec")) {
        m_ok = run({"minisign", "-G", "-W", "-p", m_public.string(), "-s", m_secret.string()}) == 0;
        if (m_ok) m_pubkey = base64::encode(read_all(m_public));
    }
    MinisignKey(const MinisignKey&) = delete;
    MinisignKey& operator=(const MinisignKey&) = delete;

    bool ok() const { return m_ok; }
    const std::filesystem::path& public_file() const { return m_public; }
    const std::filesystem::path& secret_file() const { return m_secret; }
    // Base64 of the public-key file: the form of the updater's "pubkey" setting.
    const std::string& pubkey() const { return m_pubkey; }

    // Signs `file` into the signature file `signature`; a non-empty `trusted_comment` replaces
    // minisign's own. True when the minisign program succeeded.
    bool sign_file(const std::filesystem::path& file, const std::filesystem::path& signature,
                   Kind kind = Kind::Prehashed, const std::string& trusted_comment = {}) const {
        std::vector<std::string> args = {"minisign", "-S"};
        if (kind == Kind::Legacy) args.push_back("-l");
        args.insert(args.end(), {"-s", m_secret.string()});
        if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
        args.insert(args.end(), {"-m", file.string(), "-x", signature.string()});
        return run(args) == 0;
    }

    // Base64 of the signature file of `bytes` (the form release documents carry), or "" when
    // the minisign program failed. Each call signs a file of its own, so threads may share a key.
    std::string sign(std::string_view bytes, Kind kind = Kind::Prehashed) const {
        const std::filesystem::path message = m_dir / ("message-" + std::to_string(m_count++));
        write_all(message, bytes);
        const std::filesystem::path signature = message.string() + ".minisig";
        if (!sign_file(message, signature, kind)) return {};
        return base64::encode(read_all(signature));
    }

  private:
    std::filesystem::path m_dir;
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
    bool m_ok = false;
    std::string m_pubkey;
    mutable std::atomic<int> m_count{0};
};

}  // namespace bc::test
