// Shared by the small Win32 test programs (the fake client, the other
// program, the install probe): UTF-8 <-> UTF-16, and the command files a test
// drops into the program's folder ("<name>.cmd" in, "<name>.result" out).
// Test tools only; not part of the product.
#pragma once

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qp::testprog {

inline std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

inline std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A reader polling for the file never sees it half written.
inline void write_file_atomically(const std::wstring& path, const std::string& text) {
    const std::wstring tmp = path + L".tmp";
    {
        std::ofstream out(tmp.c_str(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Runs each "*.cmd" file of `dir` in name order: `run(text)` gives the answer
// written to the matching ".result" file, then `after()` runs.
template <class Run, class After>
void run_command_files(const std::wstring& dir, Run run, After after) {
    WIN32_FIND_DATAW fd;
    const std::wstring pattern = dir + L"\\*.cmd";
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    do names.push_back(fd.cFileName);
    while (FindNextFileW(f, &fd));
    FindClose(f);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::wstring path = dir + L"\\" + n;
        std::stringstream ss;
        {
            std::ifstream in(path.c_str(), std::ios::binary);
            ss << in.rdbuf();
        }
        const std::string answer = run(ss.str());
        DeleteFileW(path.c_str());
        write_file_atomically(dir + L"\\" + n.substr(0, n.size() - 4) + L".result", answer);
        after();
    }
}

}  // namespace qp::testprog
