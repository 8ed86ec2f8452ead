// The locked-screen rule on the input desktop's facts, in process.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/desktop.h"
#include "wecom/lockedScreen.h"

namespace {
using qp::platform::InputDesktopFacts;

TEST(LockedScreenRule, OnlyTheUnlockedDefaultDesktopTakesKeys) {
    const std::string locked = qp::wecom::LOCKED_SCREEN_MESSAGE, secure = qp::wecom::SECURE_DESKTOP_MESSAGE;
    struct Case {
        const char* name;
        InputDesktopFacts facts;
        std::string refusal;  // "" = keys may go out
    } cases[] = {
        {"unlocked, own desktop", {false, "Default"}, ""},
        {"lock state unknown (Wine), own desktop", {std::nullopt, "Default"}, ""},
        {"desktop name in another case", {false, "default"}, ""},
        {"session locked although Default is reported", {true, "Default"}, locked},
        {"input desktop cannot be opened", {false, std::nullopt}, locked},
        {"nothing known at all", {std::nullopt, std::nullopt}, locked},
        {"Winlogon on a locked session", {true, "Winlogon"}, locked},
        {"Winlogon, lock state unknown", {std::nullopt, "Winlogon"}, locked},
        {"Winlogon on an unlocked session: elevation prompt", {false, "Winlogon"}, secure},
        {"screen saver", {false, "Screen-saver"}, secure},
        {"a desktop of some other program", {false, "Sandbox"}, secure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = qp::wecom::locked_screen_refusal(c.facts);
        EXPECT_EQ(r.value_or(""), c.refusal);
    }
}

// The session's raw lock flags mean the opposite on Windows 7 / Server 2008
// R2; the elevation prompt's own process tells its secure desktop from the
// lock screen when the lock state is not known.
TEST(LockedScreenRule, RawSessionFlagsAndTheElevationPrompt) {
    using qp::wecom::session_locked_from_flags;
    struct Flags {
        long flags;
        unsigned major, minor;
        std::optional<bool> locked;
    } flag_cases[] = {
        {0, 10, 0, true},  {1, 10, 0, false}, {0, 6, 2, true},   {1, 6, 3, false},
        {0, 6, 1, false},  {1, 6, 1, true},   {-1, 10, 0, std::nullopt}, {-1, 6, 1, std::nullopt},
        {7, 10, 0, std::nullopt},
    };
    for (const auto& c : flag_cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(session_locked_from_flags(c.flags, c.major, c.minor), c.locked);
    }

    const std::string locked = qp::wecom::LOCKED_SCREEN_MESSAGE, secure = qp::wecom::SECURE_DESKTOP_MESSAGE;
    const auto facts = [](long flags, unsigned major, unsigned minor, const char* desktop, bool prompt) {
        InputDesktopFacts f;
        f.session_flags = flags;
        f.os_major = major;
        f.os_minor = minor;
        f.desktop_name = desktop;
        f.elevation_prompt = prompt;
        return f;
    };
    struct Case {
        const char* name;
        InputDesktopFacts facts;
        std::string refusal;
    } cases[] = {
        {"Windows 7 reports 0 for an unlocked session", facts(0, 6, 1, "Default", false), ""},
        {"Windows 7 reports 1 for a locked one", facts(1, 6, 1, "Default", false), locked},
        {"Windows 10, unlocked", facts(1, 10, 0, "Default", false), ""},
        {"Windows 7 elevation prompt", facts(0, 6, 1, "Winlogon", false), secure},
        {"Windows 10 elevation prompt", facts(1, 10, 0, "Winlogon", true), secure},
        {"lock state unknown, prompt process running", facts(-1, 10, 0, "Winlogon", true), secure},
        {"lock state unknown, no prompt", facts(-1, 10, 0, "Winlogon", false), locked},
        {"locked with a prompt pending", facts(0, 10, 0, "Winlogon", true), locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qp::wecom::locked_screen_refusal(c.facts).value_or(""), c.refusal);
    }
}

}  // namespace
