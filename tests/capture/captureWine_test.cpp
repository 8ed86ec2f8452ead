// The Windows build's browser processes under Wine: a stand-in browser started
// through the platform layer ends when the service ends it, and also when the
// service itself ends abruptly (the job object closes with the last handle).
#include <gtest/gtest.h>

#include <string>

#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {

fs::path job_probe_exe() { return windows_build_dir() / "tests/capture/windows/browser_job_probe.exe"; }

bool alive_under_wine(WineSession& session, const std::string& pid) {
    auto p = session.start(job_probe_exe(), {"alive", pid}, {}, {}, true);
    const auto line = p->read_line(30s);
    p->wait(30s);
    return !line || *line != "alive 0";
}

TEST(BrowserProcessUnderWine, AStandInChildEndsWithKillAndWithItsParentsAbruptEnd) {
    ASSERT_TRUE(fs::exists(job_probe_exe())) << job_probe_exe() << " is missing: build the Windows tree first";
    WineSession session;
    const std::string exe = WineSession::windows_path(job_probe_exe());
    for (const std::string how : {"kill", "exit"}) {
        SCOPED_TRACE(how);
        auto parent = session.start(job_probe_exe(), {"parent", exe}, {}, {}, true);
        const auto started = parent->read_line(30s);
        ASSERT_TRUE(started && started->rfind("child ", 0) == 0) << started.value_or("(no line)");
        const std::string pid = started->substr(6);
        EXPECT_TRUE(alive_under_wine(session, pid)) << "the stand-in runs";
        parent->write_line(how);
        if (how == "kill") {
            EXPECT_EQ(parent->read_line(30s).value_or("(no line)"), "alive 0");
            parent->write_line("exit");
        }
        EXPECT_EQ(parent->wait(30s), 0);
        EXPECT_TRUE(eventually([&] { return !alive_under_wine(session, pid); }, 30s))
            << "the stand-in outlived its parent";
    }
}

}  // namespace
}  // namespace qp::wine
