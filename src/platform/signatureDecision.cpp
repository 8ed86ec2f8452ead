// The decision on an update package's signature, from the numbers Windows'
// trust provider and chain engine gave. Portable, so it is tested on every
// build: Wine's WinVerifyTrust checks the file's hash only and its chain
// engine never reaches a revocation server.
#include <cstdio>

#include "platform/updateHost.h"

namespace qp::platform {
namespace {

// CERT_TRUST_* error flags (wincrypt.h).
constexpr std::uint32_t kIsRevoked = 0x00000004;
constexpr std::uint32_t kRevocationStatusUnknown = 0x00000040;
constexpr std::uint32_t kIsOfflineRevocation = 0x01000000;
constexpr std::uint32_t kIsNotTimeValid = 0x00000001;

// Results (winerror.h).
constexpr std::uint32_t kCryptRevoked = 0x80092010;           // CRYPT_E_REVOKED
constexpr std::uint32_t kNoRevocationCheck = 0x80092012;      // CRYPT_E_NO_REVOCATION_CHECK
constexpr std::uint32_t kRevocationOffline = 0x80092013;      // CRYPT_E_REVOCATION_OFFLINE
constexpr std::uint32_t kRevocationFailure = 0x800B010E;      // CERT_E_REVOCATION_FAILURE
constexpr std::uint32_t kCertRevoked = 0x800B010C;            // CERT_E_REVOKED

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

bool revocation_unknown(std::uint32_t r) {
    return r == kNoRevocationCheck || r == kRevocationOffline || r == kRevocationFailure;
}
bool revoked(std::uint32_t r) { return r == kCryptRevoked || r == kCertRevoked; }

constexpr const char* kRevokedText = "签名证书已被吊销";
constexpr const char* kOfflineText = "无法检查签名证书的吊销状态（吊销服务器无法访问），按未吊销处理";

}  // namespace

SignatureVerdict judge_signature(const SignatureFacts& f, const std::string& expected_publisher) {
    SignatureVerdict v;
    v.signer = f.signer;
    bool offline = false;

    if (revoked(f.trust_result)) {
        v.reason = std::string(kRevokedText) + " " + hex(f.trust_result);
        return v;
    }
    if (revocation_unknown(f.trust_result)) {
        // Everything but revocation must still hold.
        if (f.trust_result_without_revocation != 0) {
            v.reason = "WinVerifyTrust 未通过 " + hex(f.trust_result_without_revocation);
            return v;
        }
        offline = true;
    } else if (f.trust_result != 0) {
        v.reason = "WinVerifyTrust 未通过 " + hex(f.trust_result);
        return v;
    }

    if (f.chain_errors & kIsRevoked) {
        v.reason = kRevokedText;
        return v;
    }
    if (f.chain_errors & (kRevocationStatusUnknown | kIsOfflineRevocation)) offline = true;
    const std::uint32_t errors = f.chain_errors & ~(kRevocationStatusUnknown | kIsOfflineRevocation);
    if (errors != 0) {
        v.reason = "证书链验证未通过 " + hex(errors);
        if ((errors & kIsNotTimeValid) && !f.timestamped) v.reason += "（证书已过期且签名没有时间戳）";
        return v;
    }

    if (revoked(f.policy_result)) {
        v.reason = std::string(kRevokedText) + " " + hex(f.policy_result);
        return v;
    }
    if (revocation_unknown(f.policy_result)) {
        offline = true;
    } else if (f.policy_result != 0) {
        v.reason = "证书链验证未通过 " + hex(f.policy_result);
        return v;
    }

    if (f.signer != expected_publisher) {
        v.reason = "签名者 \"" + f.signer + "\" 不是预期的发布者 \"" + expected_publisher + "\"";
        return v;
    }
    v.trusted = true;
    if (offline) v.warning = kOfflineText;
    return v;
}

}  // namespace qp::platform
