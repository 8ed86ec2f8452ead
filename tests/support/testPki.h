// A test CA made with openssl and code-signing certificates it issues, for
// the tests that sign Windows programs and packages with osslsigncode.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace qp::test {

// Runs a shell command, its output discarded; throws when it fails.
inline void run_quietly(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd);
}

// A CA (ca.pem, ca.der, ca.key in `dir`) and the certificates it issued.
struct Pki {
    std::filesystem::path dir;
    Pki(const std::filesystem::path& d, const std::string& ca_name) : dir(d) {
        std::filesystem::create_directories(dir);
        const std::string q = "'" + dir.string() + "/";
        run_quietly("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q + "ca.key' -out " + q +
                    "ca.pem' -days 30 -subj '/CN=" + ca_name +
                    "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
        run_quietly("openssl x509 -in " + q + "ca.pem' -outform DER -out " + q + "ca.der'");
        std::ofstream(dir / "leaf.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                           "extendedKeyUsage=codeSigning\n";
    }
    // Issues a code-signing certificate for `signer`: <tag>.pem and <tag>.key
    // in `dir`; returns the path without the extension.
    std::string issue(const std::string& signer) const {
        const std::string q = "'" + dir.string() + "/";
        const std::string tag = std::to_string(std::hash<std::string>{}(signer));
        run_quietly("openssl req -newkey rsa:2048 -nodes -keyout " + q + tag + ".key' -out " + q + tag +
                    ".csr' -subj '/CN=" + signer + "'");
        run_quietly("openssl x509 -req -in " + q + tag + ".csr' -CA " + q + "ca.pem' -CAkey " + q +
                    "ca.key' -CAcreateserial -out " + q + tag + ".pem' -days 30 -extfile " + q + "leaf.ext'");
        return (dir / tag).string();
    }
    // Signs `in` as `signer` into `out`.
    void sign(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& signer) const {
        const std::string cert = issue(signer);
        run_quietly("osslsigncode sign -certs '" + cert + ".pem' -key '" + cert + ".key' -h sha256 -n Quillpost -in '" +
                    in.string() + "' -out '" + out.string() + "'");
    }
    // The certificate of `signer` with its key as a PKCS#12 file protected by
    // `password`; the password is written to `<pfx>.pass`.
    std::filesystem::path pfx(const std::string& signer, const std::string& password) const {
        const std::string cert = issue(signer);
        const std::filesystem::path out = cert + ".pfx";
        std::ofstream(out.string() + ".pass") << password;
        run_quietly("openssl pkcs12 -export -in '" + cert + ".pem' -inkey '" + cert + ".key' -out '" + out.string() +
                    "' -passout 'file:" + out.string() + ".pass'");
        return out;
    }
};

}  // namespace qp::test
