/*
 * Creates an empty file under a random name in the given directory and returns its path. The
 * create call itself tests whether the name is free, so no other program can slip in between a
 * test and the creation. A taken name leads to another try, any other error ends the search at
 * once.
 */
#include <windows.h>

#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "platform/tempFile.h"
#include "platform/utf.h"

namespace qp::platform {

std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix) {
    std::random_device rd;
    DWORD err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char random[33];
        std::snprintf(random, sizeof random, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
        const std::u16string name = utf8_to_utf16(std::string(prefix) + random + std::string(suffix));
        const auto path = dir / std::wstring(name.begin(), name.end());
        // CREATE_NEW fails when the name exists, whatever it is.
        const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return path;
        }
        err = GetLastError();
        // A missing directory or denied access would fail the same way under a new name, so such
        // errors leave the loop and reach the throw.
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
    throw std::system_error(static_cast<int>(err), std::system_category(), "无法创建临时文件");
}

}  // namespace qp::platform
