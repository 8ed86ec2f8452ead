// What the self-update asks of the host: the code-signing verdict on a
// downloaded executable and its file version, starting the relaunch script,
// and the system's Chinese code page for that script.
//
// Windows answers with WinVerifyTrust and the CryptoAPI chain engine. The
// Linux build has no trust provider: every file fails the check there, so an
// update can never run an unchecked executable (fail closed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qp::platform {

struct SignatureVerdict {
    bool trusted = false;
    // Why the file was refused; empty when trusted.
    std::string reason;
    // The signer's subject name when one could be read (UTF-8).
    std::string signer;
    // Set when the file is trusted although something could not be checked
    // (the revocation server could not be reached); the caller logs it.
    std::string warning;
};

// What the trust provider and the chain engine said about one file, as
// their own numbers, so the decision can be made (and tested) anywhere.
struct SignatureFacts {
    // WinVerifyTrust (generic verify action) with revocation checked over the
    // whole chain.
    std::uint32_t trust_result = 0;
    // WinVerifyTrust again without revocation checking; asked only when the
    // first call said the revocation status could not be learned.
    std::uint32_t trust_result_without_revocation = 0;
    // CERT_TRUST_* error flags of the signer's chain, built (with revocation
    // checks) at the signature's timestamp when it has one, else now.
    std::uint32_t chain_errors = 0;
    // The Authenticode chain policy's verdict on that chain, with unknown
    // revocation status ignored.
    std::uint32_t policy_result = 0;
    bool timestamped = false;
    std::string signer;  // subject name of the signer's certificate
};

// Windows' own rules for an update package: a certificate known to be revoked
// refuses it; a revocation status that could not be learned (an offline
// desktop, an unreachable server) does not, but leaves a warning; a chain
// judged at the timestamp passes after the certificate expired; any other
// chain or trust error refuses; the signer must be `expected_publisher`.
SignatureVerdict judge_signature(const SignatureFacts& facts, const std::string& expected_publisher);

// The verdict on a file: WinVerifyTrust, the signer's chain at its timestamp
// and the Authenticode policy, judged by judge_signature.
SignatureVerdict verify_code_signature(const std::filesystem::path& file, const std::string& expected_publisher);

// The file version of an executable's VS_VERSIONINFO resource as
// "major.minor.build.revision"; nothing when the file has none. The Linux
// build reads no version resources and always answers nothing.
std::optional<std::string> executable_file_version(const std::filesystem::path& file);

// Starts a batch script in a console of its own with the system's cmd.exe
// (from the system folder, not the environment's ComSpec), as
// `cmd.exe /d /c "<script>"`: /d leaves out the user's AutoRun commands,
// which would otherwise run with the service's rights. Does not wait.
// Throws std::runtime_error when it cannot be started (always off Windows).
void run_batch_script(const std::filesystem::path& script);

// UTF-8 to GBK (code page 936). Throws std::runtime_error when a character
// has no GBK form, so no text is ever written with a substituted character.
std::string utf8_to_gbk(std::string_view utf8);

}  // namespace qp::platform
