// The send journal and the locked-screen rule, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <map>
#include <optional>
#include <set>

#include "platform/desktop.h"
#include "service/sendJournal.h"
#include "wecom/lockedScreen.h"

namespace {
using nlohmann::json;
using qp::platform::InputDesktopFacts;

// Keys may go out when the session is not known to be locked and the desktop is called Default in
// either letter case. A known lock or an unreadable name gives the locked message, and another
// name on an unlocked session gives the secure-desktop one. Winlogon with an unknown lock state
// counts as locked.
TEST(LockedScreenRule, OnlyTheUnlockedDefaultDesktopTakesKeys) {
    const std::string locked = qp::wecom::LOCKED_SCREEN_MESSAGE, secure = qp::wecom::SECURE_DESKTOP_MESSAGE;
    struct Case {
        const char* name;
        // The rows fill these facts by position, lock state first and desktop name second, so
        // reordering the struct's members would change what the rows mean.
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
    // In these rows 0 and 1 carry a meaning and the version decides which: 0 is locked on 10.0 and
    // 6.2 but unlocked on 6.1. Other values, here -1 and 7, must come back as unknown.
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
    // Builds the facts from raw flags and version and sets no lock state itself, so the rows below
    // pass only if locked_screen_refusal works the state out from those numbers.
    const auto facts = [](long flags, unsigned major, unsigned minor, const char* desktop, bool prompt) {
        InputDesktopFacts f;
        f.session_flags = flags;
        f.os_major = major;
        f.os_minor = minor;
        f.desktop_name = desktop;
        f.elevation_prompt = prompt;
        return f;
    };
    // A known lock outranks the prompt: flags 0 on 10.0 mean locked, so the locked message stands
    // even with a prompt running. With flags -1 the state is unknown and the prompt process
    // decides between the two messages.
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

TEST(SendJournal, SummaryKeepsOnlyAShortPreviewAndCounts) {
    // Ten Chinese characters and twenty letters make the 30 that the preview keeps. The emoji adds
    // one and the tail 22, so the length is 53 in characters; in UTF-8 bytes it would be 76.
    const std::string long_text = "一二三四五六七八九十abcdefghijklmnopqrst👋XYZ-the-rest-is-secret";
    const json composite = {{"key", "sendMessage"}, {"text", long_text},
                            {"imgList", {"a", "b", "c"}}, {"urlList", {"http://x/1"}}};
    const auto s = qp::service::summarize_request("sendMessage", composite);
    EXPECT_EQ(s["text_length"], 53);
    EXPECT_EQ(s["text_preview"], "一二三四五六七八九十abcdefghijklmnopqrst");
    EXPECT_EQ(s["pictures"], 3);
    EXPECT_EQ(s["files"], 1);
    // Searches the whole serialised summary, so the tail of the text may not leak through another
    // field either.
    EXPECT_EQ(s.dump().find("secret"), std::string::npos);

    const json custom = {{"customizeMessageList",
                          {{{"key", "text"}, {"value", "hi"}}, {{"key", "img"}, {"value", "x"}},
                           {{"key", "url"}, {"value", "u"}}, {{"key", "img"}, {"value", "y"}}, "junk"}}};
    // The list form is counted item by item: the text entry supplies the preview, two img entries
    // make 2 pictures and one url entry makes 1 file. The bare string is passed over without an
    // exception.
    const auto c = qp::service::summarize_request("sendCustomizeMessage", custom);
    EXPECT_EQ(c["text_preview"], "hi");
    EXPECT_EQ(c["pictures"], 2);
    EXPECT_EQ(c["files"], 1);

    // A text that is not a string counts as length 0 and must not throw.
    const auto odd = qp::service::summarize_request("sendText", json{{"text", 42}});
    EXPECT_EQ(odd["text_length"], 0);
}

TEST(SendJournal, KeepsTheNewestTwoHundredNewestFirst) {
    qp::service::SendJournal journal;
    std::vector<std::string> ids;
    // 205 sends into 200 places push out n0 to n4, which leaves n204 at index 0 and n5 at index
    // 199.
    for (int i = 0; i < 205; ++i) {
        auto r = journal.begin("sendText", json{{"text", "n" + std::to_string(i)}}, "local");
        qp::net::HttpResponse ok;
        ok.status = 200;
        // The record's id is read from the last header of the answer, so a header appended after
        // it would break this lookup.
        ids.push_back(r->answer(ok).headers.back().second);
    }
    const auto sends = journal.to_json()["sends"];
    // Has to stop the test on a short list, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(sends.size(), qp::service::SEND_JOURNAL_SIZE);
    EXPECT_EQ(sends[0]["id"], ids.back());
    EXPECT_EQ(sends[0]["asked"]["text_preview"], "n204");
    EXPECT_EQ(sends[199]["asked"]["text_preview"], "n5");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "ids are unique";

    // The next run's journal starts over, but not at the same ids.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    qp::service::SendJournal next_run;
    qp::net::HttpResponse ok;
    // The first id of a fresh journal is compared with all 205 earlier ones, so numbering that
    // merely restarts would fail here.
    const std::string first = next_run.begin("sendText", json{{"text", "x"}}, "local")->answer(ok).headers.back().second;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 0) << first;
}

// Without an Origin header the caller is local. A valid origin is normalised: scheme and host in
// lower case, the port kept and the trailing slash dropped. An empty value, a byte that is not
// UTF-8 and an overlong host all end up as one fixed label, so raw input of that kind is not
// passed on as the caller's name.
TEST(SendJournal, CallerIsTheOriginOrLocal) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string caller;
    } cases[] = {
        {{}, "local"},
        // A page in a sandbox or a file sends "null": it went through consent as such.
        {{{"origin", "null"}}, "null"},
        {{{"origin", "HTTP://Intranet.Example:8080/"}}, "http://intranet.example:8080"},
        {{{"origin", ""}}, "(无效的来源)"},
        {{{"origin", "http://bad\xff"}}, "(无效的来源)"},
        {{{"origin", "http://" + std::string(5000, 'a')}}, "(无效的来源)"},
    };
    for (const auto& c : cases) {
        qp::net::HttpRequest req;
        req.headers = c.headers;
        EXPECT_EQ(qp::service::caller_of(req), c.caller);
    }
}

}  // namespace
