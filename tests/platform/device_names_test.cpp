#include <gtest/gtest.h>

#include "platform/deviceNames.h"

namespace {

TEST(WindowsDeviceNames, AnyCaseAnyExtensionAnyTrailingBlanks) {
    for (const char* name : {"CON", "con", "Con.txt", "NUL", "nul.jpg", "nul.tar.gz", "AUX", "prn.log", "COM1",
                             "com9.txt", "COM0", "LPT1", "lpt9.dat", "LPT0", "CON .txt", "NUL  ", "COM\xC2\xB9",
                             "lpt\xC2\xB3.x", "CONIN$", "conout$.log"})
        EXPECT_TRUE(qp::platform::is_windows_device_name(name)) << name;
    for (const char* name : {"", "CONSOLE", "CONS", "COM", "COM10", "LPT", "LPT10", "NULL.txt", "a.con", "xcon",
                             "_CON", "COMA", "picture.jpg", ".CON", "AUXILIARY"})
        EXPECT_FALSE(qp::platform::is_windows_device_name(name)) << name;
}

}  // namespace
