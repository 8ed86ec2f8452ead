// What the self-update asks of the host: the code-signing verdict on a
// downloaded executable, the shell's "open" verb, and the system's Chinese
// code page for the relaunch script.
//
// Windows answers with WinVerifyTrust and the CryptoAPI chain engine. The
// Linux build has no trust provider: every file fails the check there, so an
// update can never run an unchecked executable (fail closed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qp::platform {

struct SignatureVerdict {
    bool trusted = false;
    // Why the file was refused; empty when trusted.
    std::string reason;
    // The signer's subject name when one could be read (UTF-8).
    std::string signer;
};

// All three must hold for `trusted`: WinVerifyTrust (generic verify action, no
// UI, revocation over the whole chain); the signer's chain passes the
// Authenticode chain policy; the signer's subject name equals
// `expected_publisher` exactly.
SignatureVerdict verify_code_signature(const std::filesystem::path& file, const std::string& expected_publisher);

// ShellExecuteW(nullptr, "open", file, nullptr, nullptr, SW_SHOWNORMAL).
// Throws std::runtime_error when the shell refuses (result 32 or less).
void shell_open(const std::filesystem::path& file);

// UTF-8 to GBK (code page 936). Throws std::runtime_error when a character
// has no GBK form, so no text is ever written with a substituted character.
std::string utf8_to_gbk(std::string_view utf8);

}  // namespace qp::platform
