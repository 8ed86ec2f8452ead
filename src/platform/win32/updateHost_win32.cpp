// The self-update's host facilities on Windows: the Authenticode verdict on a
// downloaded executable, the shell's open verb and code page 936.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <memory>
#include <string>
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

// WinVerifyTrust, generic verify action, no UI. With revocation, over the
// whole chain; the provider's state is kept open so the signer's data (its
// verification time: the timestamp's when the signature carries one) can be
// read afterwards. Closes the state in its destructor.
struct TrustCall {
    WINTRUST_FILE_INFO fi{};
    WINTRUST_DATA wd{};
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = 0;
    TrustCall(const std::wstring& file, bool revocation) {
        fi.cbStruct = sizeof(fi);
        fi.pcwszFilePath = file.c_str();
        wd.cbStruct = sizeof(wd);
        wd.dwUIChoice = WTD_UI_NONE;
        wd.fdwRevocationChecks = revocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
        wd.dwUnionChoice = WTD_CHOICE_FILE;
        wd.pFile = &fi;
        wd.dwStateAction = WTD_STATEACTION_VERIFY;
        wd.dwProvFlags = revocation ? WTD_REVOCATION_CHECK_CHAIN : WTD_REVOCATION_CHECK_NONE;
        result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    }
    TrustCall(const TrustCall&) = delete;
    TrustCall& operator=(const TrustCall&) = delete;
    ~TrustCall() {
        wd.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    }
    // The time the provider verified the signer at, and whether a timestamp
    // (a counter-signature) set it. Nothing when the provider kept no data.
    bool signer_time(FILETIME& at, bool& timestamped) const {
        CRYPT_PROVIDER_DATA* prov = wd.hWVTStateData ? WTHelperProvDataFromStateData(wd.hWVTStateData) : nullptr;
        CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
        if (!sgnr) return false;
        at = sgnr->sftVerifyAsOf;
        timestamped = sgnr->csCounterSigners > 0;
        return at.dwLowDateTime != 0 || at.dwHighDateTime != 0;
    }
};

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

// The signer's chain, built by the chain engine at `at` with revocation
// checks (the root left out), and the Authenticode policy's verdict on it with
// unknown revocation status ignored: judge_signature decides what those mean.
void chain_facts(const SignerCert& s, const FILETIME* at, SignatureFacts& f) {
    static char code_signing_oid[] = szOID_PKIX_KP_CODE_SIGNING;
    LPSTR usages[] = {code_signing_oid};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, s.cert, const_cast<FILETIME*>(at), s.store, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain)) {
        f.policy_result = GetLastError() ? GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
        return;
    }
    f.chain_errors = chain->TrustStatus.dwErrorStatus;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status))
        f.policy_result = GetLastError() ? GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
    else
        f.policy_result = status.dwError;
    CertFreeCertificateChain(chain);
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
    try {
        const std::wstring path = file.wstring();
        SignatureFacts facts;
        TrustCall trust(path, true);
        facts.trust_result = static_cast<std::uint32_t>(trust.result);
        FILETIME at{};
        bool have_time = trust.signer_time(at, facts.timestamped);
        if (facts.trust_result == static_cast<DWORD>(CERT_E_REVOCATION_FAILURE) ||
            facts.trust_result == static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE) ||
            facts.trust_result == static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK)) {
            // The revocation server could not be asked: is everything else right?
            TrustCall again(path, false);
            facts.trust_result_without_revocation = static_cast<std::uint32_t>(again.result);
            if (!have_time) have_time = again.signer_time(at, facts.timestamped);
        }
        const bool trust_ok = facts.trust_result == 0 || facts.trust_result_without_revocation == 0;
        if (trust_ok) {
            SignerCert signer;
            read_signer(path, signer);
            facts.signer = subject_name(signer);
            // Without the provider's time (it kept no signer data) the chain is
            // judged now, as it would be for a signature without a timestamp.
            chain_facts(signer, have_time ? &at : nullptr, facts);
        }
        return judge_signature(facts, expected_publisher);
    } catch (const std::exception& e) {
        SignatureVerdict v;
        v.reason = e.what();
        return v;
    }
}

void run_batch_script(const std::filesystem::path& script) {
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw std::runtime_error("无法取得系统目录: " + std::to_string(GetLastError()));
    const std::wstring cmd = std::wstring(system_dir) + L"\\cmd.exe";
    // cmd /c takes the rest of the line; the script's path is quoted whole
    // (a Windows path never holds a double quote).
    std::wstring line = L"\"" + cmd + L"\" /d /c \"\"" + script.wstring() + L"\"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                        &pi))
        throw std::runtime_error("无法启动 cmd.exe 运行启动脚本，错误代码: " + std::to_string(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

std::optional<std::string> executable_file_version(const std::filesystem::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
        len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
        return std::nullopt;
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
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
