// The self-update's host facilities on Windows: the Authenticode verdict on a
// downloaded executable, the shell's open verb and code page 936.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/updateHost.h"
#include "platform/utf.h"

namespace qp::platform {
namespace {

std::string narrow(const std::wstring& w) { return utf16_to_utf8(std::u16string(w.begin(), w.end())); }

std::string hex(DWORD v) {
    char buf[16];
    wsprintfA(buf, "0x%08lX", static_cast<unsigned long>(v));
    return buf;
}

// 1. WinVerifyTrust, generic verify action, no UI, revocation over the chain.
LONG win_verify_trust(const std::wstring& file) {
    WINTRUST_FILE_INFO fi{};
    fi.cbStruct = sizeof(fi);
    fi.pcwszFilePath = file.c_str();
    WINTRUST_DATA wd{};
    wd.cbStruct = sizeof(wd);
    wd.dwUIChoice = WTD_UI_NONE;
    wd.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    wd.dwStateAction = WTD_STATEACTION_VERIFY;
    wd.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG r = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    wd.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    return r;
}

struct SignerCert {
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    SignerCert() = default;
    SignerCert(const SignerCert&) = delete;
    SignerCert& operator=(const SignerCert&) = delete;
    ~SignerCert() {
        if (cert) CertFreeCertificateContext(cert);
        if (msg) CryptMsgClose(msg);
        if (store) CertCloseStore(store, 0);
    }
};

// The embedded signature's signer certificate, found by issuer and serial.
void read_signer(const std::wstring& file, SignerCert& out) {
    DWORD encoding = 0, content = 0, format = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &out.store, &out.msg,
                          nullptr))
        throw std::runtime_error("读取签名失败 " + hex(GetLastError()));
    DWORD size = 0;
    if (!CryptMsgGetParam(out.msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0)
        throw std::runtime_error("读取签名者信息失败 " + hex(GetLastError()));
    std::vector<BYTE> buf(size);
    if (!CryptMsgGetParam(out.msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size))
        throw std::runtime_error("读取签名者信息失败 " + hex(GetLastError()));
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
    CERT_INFO wanted{};
    wanted.Issuer = info->Issuer;
    wanted.SerialNumber = info->SerialNumber;
    out.cert = CertFindCertificateInStore(out.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                          CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (!out.cert) throw std::runtime_error("找不到签名者证书 " + hex(GetLastError()));
}

// 2. The signer's chain, built by the chain engine and judged by the
// Authenticode policy (untrusted root, expiry, wrong usage all fail here).
DWORD authenticode_chain_status(const SignerCert& s) {
    static char code_signing_oid[] = szOID_PKIX_KP_CODE_SIGNING;
    LPSTR usages[] = {code_signing_oid};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, s.cert, nullptr, s.store, &para, 0, nullptr, &chain))
        return GetLastError() ? GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    DWORD result = 0;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status))
        result = GetLastError() ? GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
    else
        result = status.dwError;
    // The engine's own summary too: a chain that does not end in a trusted
    // root must fail even if a policy provider is lenient about it.
    if (result == 0 && (chain->TrustStatus.dwErrorStatus &
                        (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_PARTIAL_CHAIN |
                         CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED)))
        result = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    CertFreeCertificateChain(chain);
    return result;
}

// 3. The signer's subject name (its common name, or the best display name).
std::string subject_name(const SignerCert& s) {
    const DWORD n = CertGetNameStringW(s.cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(n, L'\0');
    CertGetNameStringW(s.cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);
    return narrow(name);
}

}  // namespace

SignatureVerdict verify_code_signature(const std::filesystem::path& file, const std::string& expected_publisher) {
    SignatureVerdict v;
    try {
        const std::wstring path = file.wstring();
        const LONG trust = win_verify_trust(path);
        if (trust != 0) {
            v.reason = "WinVerifyTrust 未通过 " + hex(static_cast<DWORD>(trust));
            return v;
        }
        SignerCert signer;
        read_signer(path, signer);
        v.signer = subject_name(signer);
        const DWORD chain = authenticode_chain_status(signer);
        if (chain != 0) {
            v.reason = "证书链验证未通过 " + hex(chain);
            return v;
        }
        if (v.signer != expected_publisher) {
            v.reason = "签名者 \"" + v.signer + "\" 不是预期的发布者 \"" + expected_publisher + "\"";
            return v;
        }
        v.trusted = true;
    } catch (const std::exception& e) {
        v.trusted = false;
        v.reason = e.what();
    }
    return v;
}

void shell_open(const std::filesystem::path& file) {
    // The shell may hand the verb to COM: initialise it on this thread (a
    // request or job thread) for the call, as the shell asks of its callers.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE r = ShellExecuteW(nullptr, L"open", file.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    const auto code = reinterpret_cast<INT_PTR>(r);
    if (code <= 32) throw std::runtime_error("ShellExecuteW 返回错误代码: " + std::to_string(code));
}

std::string utf8_to_gbk(std::string_view utf8) {
    if (utf8.empty()) return {};
    const std::u16string w16 = utf8_to_utf16(utf8);
    const std::wstring w(w16.begin(), w16.end());
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, &used_default);
    if (n <= 0 || used_default) throw std::runtime_error("文本含有GBK无法表示的字符");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        &used_default);
    if (used_default) throw std::runtime_error("文本含有GBK无法表示的字符");
    return out;
}

}  // namespace qp::platform
