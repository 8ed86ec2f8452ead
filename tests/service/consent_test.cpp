// The trust settings (file text, environment, origin syntax) and the origin
// consent's decisions: who is allowed without asking, one box at a time and
// an open question refusing further requests at once, an unanswered box
// counting as a denial that is not remembered but keeps the origin out for a
// while, opaque origins never asked about, and answers kept in a file that a hostile
// program of the user may have written.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/desktopLock.h"
#include "platform/keys.h"
#include "service/origins.h"
#include "service/settings.h"
#include "platform/sim/simPresence.h"
#include "service/jobs.h"
#include "service/originConsent.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "update/update.h"

namespace qp {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qp::test::TempFolder;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

service::Settings defaults() {
    service::Settings s;
    s.publisher = "Quillpost";
    s.update_url = "http://built.in/v3/robot/weixin/plugin/update";
    s.sls_endpoint = "logs.example";
    return s;
}

// --- origin syntax ----------------------------------------------------------

TEST(OriginSyntax, CanonicalFormOrRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTPS://Crm.Example.COM", "https://crm.example.com"},
        {"https://crm.example.com/", "https://crm.example.com"},
        {"null", "null"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
        {" NULL ", "null"},
        // a scheme's default port is no port; another scheme's is kept
        {"https://crm.example.com:443", "https://crm.example.com"},
        {"http://crm.example.com:80/", "http://crm.example.com"},
        {"http://crm.example.com:443", "http://crm.example.com:443"},
        {"https://[::1]:443", "https://[::1]"},
        {"http://a.example:08080", "http://a.example:8080"},
        {"http://a.example:65536", ""},
        // not origins: refused, so they are never shown in a box
        {"", ""},
        {"crm.example.com", ""},
        {"http://", ""},
        {"http://a.example/path", ""},
        {"http://user@a.example", ""},
        {"http://a.example:", ""},
        {"http://a.example:123456", ""},
        {"http://a.example?x=1", ""},
        {"http://a b.example", ""},
        {"http://a.example\n允许", ""},
        {"http://[::1", ""},
        {"1http://a.example", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(service::normalise_origin(in), want) << '"' << in << '"';
    EXPECT_EQ(service::normalise_origin("http://" + std::string(300, 'a') + ".example"), "");
}

// --- settings file ----------------------------------------------------------

TEST(SettingsFile, ValuesCommentsAndProblems) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const service::Settings&)> check;
        std::size_t problems;
    };
    const std::vector<Case> cases = {
        {"every key, with a byte-order mark, a section, comments and quotes",
         "\xEF\xBB\xBF; settings\r\n[quillpost]\r\n# comment\r\npublisher = Acme Signing Ltd\r\n"
         "update_url = https://updates.example/v3/robot/weixin/plugin/update\r\n"
         "sls_endpoint=http://127.0.0.1:9\r\nbrowser = \"C:\\Program Files\\Chromium\\chrome.exe\"\r\n"
         "allowed_origins = https://crm.example, http://LOCALHOST:8080/ null\r\n",
         [](const service::Settings& s) {
             EXPECT_EQ(s.publisher, "Acme Signing Ltd");
             EXPECT_EQ(s.update_url, "https://updates.example/v3/robot/weixin/plugin/update");
             EXPECT_EQ(s.sls_endpoint, "http://127.0.0.1:9");
             EXPECT_EQ(s.browser, "C:\\Program Files\\Chromium\\chrome.exe");
             EXPECT_EQ(s.allowed_origins,
                       (std::vector<std::string>{"https://crm.example", "http://localhost:8080", "null"}));
             EXPECT_FALSE(s.any_origin);
         },
         0},
        {"an empty update address switches the checks off",
         "update_url =\n",
         [](const service::Settings& s) { EXPECT_EQ(s.update_url, ""); }, 0},
        {"a star allows every origin", "allowed_origins = *\n",
         [](const service::Settings& s) { EXPECT_TRUE(s.any_origin); }, 0},
        {"an empty publisher cannot unpin the signer", "publisher =\n",
         [](const service::Settings& s) { EXPECT_EQ(s.publisher, "Quillpost"); }, 1},
        {"an update address that is not http(s) is ignored", "update_url = file:///C:/x.exe\n",
         [](const service::Settings& s) { EXPECT_EQ(s.update_url, "http://built.in/v3/robot/weixin/plugin/update"); },
         1},
        {"unknown names and lines without '=' are reported",
         "colour = blue\njust some words\npublisher = P\n",
         [](const service::Settings& s) { EXPECT_EQ(s.publisher, "P"); }, 2},
        {"the listening port", "port = 5123\n",
         [](const service::Settings& s) { EXPECT_EQ(s.port, std::optional<unsigned short>(5123)); }, 0},
        {"ports that are not ports are reported and leave the built-in one",
         "port = 0\nport = 70000\nport = 80x\nport = -1\n",
         [](const service::Settings& s) { EXPECT_FALSE(s.port.has_value()); }, 4},
        {"the bodies' shared budget, in bytes", "max_buffered_bytes = 1048576\n",
         [](const service::Settings& s) { EXPECT_EQ(s.max_buffered_bytes, 1048576u); }, 0},
        {"budgets below 1 MB, above 4 GB or not a number leave the built-in 256 MB",
         "max_buffered_bytes = 1048575\nmax_buffered_bytes = 4294967297\nmax_buffered_bytes = 256MB\n"
         "max_buffered_bytes = 99999999999999999999\n",
         [](const service::Settings& s) { EXPECT_EQ(s.max_buffered_bytes, 256u << 20); }, 4},
        {"chat window classes: trimmed, kept as written, repeats dropped",
         "chat_window_classes = ConvWnd ,  Other Class,ConvWnd,,\n",
         [](const service::Settings& s) {
             EXPECT_EQ(s.chat_window_classes, (std::vector<std::string>{"ConvWnd", "Other Class"}));
         },
         0},
        {"too many or too long chat window classes leave the list as it was",
         "chat_window_classes = A\nchat_window_classes = " + std::string(257, 'x') + "\nchat_window_classes = " +
             [] {
                 std::string many;
                 for (int i = 0; i < 33; ++i) many += "C" + std::to_string(i) + ",";
                 return many;
             }() +
             "\n",
         [](const service::Settings& s) { EXPECT_EQ(s.chat_window_classes, std::vector<std::string>{"A"}); }, 2},
        {"off keeps every error record on the machine, in any letter case; the host stays as it was",
         "sls_endpoint = OFF\n",
         [](const service::Settings& s) {
             EXPECT_FALSE(s.remote_errors);
             EXPECT_EQ(s.sls_endpoint, "logs.example");
         },
         0},
        {"an empty log address is refused and reporting stays on", "sls_endpoint =\n",
         [](const service::Settings& s) {
             EXPECT_TRUE(s.remote_errors);
             EXPECT_EQ(s.sls_endpoint, "logs.example");
         },
         1},
        {"a later address turns reporting back on", "sls_endpoint = off\nsls_endpoint = http://127.0.0.1:9\n",
         [](const service::Settings& s) {
             EXPECT_TRUE(s.remote_errors);
             EXPECT_EQ(s.sls_endpoint, "http://127.0.0.1:9");
         },
         0},
        {"the start-up test record left out", "startup_test_record = False\n",
         [](const service::Settings& s) { EXPECT_FALSE(s.startup_test_record); }, 0},
        {"the start-up test record: anything but a yes or no is reported and leaves it on",
         "startup_test_record = nein\nstartup_test_record =\n",
         [](const service::Settings& s) { EXPECT_TRUE(s.startup_test_record); }, 2},
        {"alerts: a webhook, minutes and a count", "alert_webhook = https://hooks.example/send?key=abc\n"
         "alert_after_minutes = 45\nalert_failures = 3\n",
         [](const service::Settings& s) {
             EXPECT_EQ(s.alert_webhook, "https://hooks.example/send?key=abc");
             EXPECT_EQ(s.alert_after_minutes, std::chrono::minutes(45));
             EXPECT_EQ(s.alert_failures, 3u);
         },
         0},
        {"alerts: addresses that are not http(s), minutes and counts out of range are refused",
         "alert_webhook = https://hooks.example/ok\nalert_webhook = file:///C:/x\nalert_webhook = https://\n"
         "alert_webhook = http:///path\nalert_after_minutes = 0\nalert_after_minutes = 10081\n"
         "alert_after_minutes = 5m\nalert_failures = 0\n",
         [](const service::Settings& s) {
             EXPECT_EQ(s.alert_webhook, "https://hooks.example/ok");
             EXPECT_EQ(s.alert_after_minutes, std::chrono::minutes(30));
             EXPECT_EQ(s.alert_failures, 5u);
         },
         7},
        {"origins that are not origins are dropped, the rest kept",
         "allowed_origins = https://ok.example, not-an-origin, http://x/y\n",
         [](const service::Settings& s) {
             EXPECT_EQ(s.allowed_origins, std::vector<std::string>{"https://ok.example"});
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service::Settings s = defaults();
        service::apply_settings_text(s, c.text);
        c.check(s);
        EXPECT_EQ(s.problems.size(), c.problems);
    }
}

TEST(SettingsFile, FileBesideDefaultsAndEnvironmentOverride) {
    TempFolder dir;
    const fs::path file = dir.path / service::SETTINGS_FILE_NAME;

    // No file: the built-in values, and it says which file it looked for.
    unsetenv("QUILLPOST_PUBLISHER");
    unsetenv("QUILLPOST_UPDATE_URL");
    service::Settings s = service::load_settings(file, defaults());
    EXPECT_FALSE(s.file_read);
    EXPECT_EQ(s.file, file);
    EXPECT_EQ(s.publisher, "Quillpost");

    write(file, "publisher = From File\nupdate_url = http://file.example/u\n");
    s = service::load_settings(file, defaults());
    EXPECT_TRUE(s.file_read);
    EXPECT_EQ(s.publisher, "From File");

    // This build is not the Windows one: the environment overrides the file.
    setenv("QUILLPOST_PUBLISHER", "From Environment", 1);
    setenv("QUILLPOST_UPDATE_URL", "", 1);
    s = service::load_settings(file, defaults());
    unsetenv("QUILLPOST_PUBLISHER");
    unsetenv("QUILLPOST_UPDATE_URL");
    EXPECT_EQ(s.publisher, "From Environment");
    EXPECT_EQ(s.update_url, "");
    EXPECT_EQ(s.from_environment, (std::vector<std::string>{"QUILLPOST_PUBLISHER", "QUILLPOST_UPDATE_URL"}));

    // A file too large to be a settings file is not read at all.
    write(file, "publisher = Big\n" + std::string(70 * 1024, ';'));
    s = service::load_settings(file, defaults());
    EXPECT_FALSE(s.file_read);
    EXPECT_EQ(s.publisher, "Quillpost");
    EXPECT_EQ(s.problems.size(), 1u);
}

// --- no update address ----------------------------------------------------------

TEST(UpdateAddress, NoneConfiguredSkipsEveryCheckWithOneInfoLine) {
    auto& capture = test::log_capture();
    capture.clear();
    int clients = 0;
    update::UpdateHost h;
    h.update_url = "";
    h.make_client = [&] {
        ++clients;
        return net::make_http_client();
    };
    platform::ScopedRuntime runtime;
    runtime.set(update::host_slot(), std::move(h));
    for (int i = 0; i < 3; ++i) service::auto_check_update_task();  // the start-up check, then two at 23:00
    EXPECT_EQ(clients, 0);
    int info = 0;
    for (const auto& r : capture.records()) {
        EXPECT_NE(r.level, "ERROR") << r.message;
        EXPECT_NE(r.level, "WARNING") << r.message;
        if (r.level == "INFO" && r.message.find("跳过自动检查更新") != std::string::npos) ++info;
    }
    EXPECT_EQ(info, 1);
}

// --- consent ------------------------------------------------------------------

// A consent box a test answers by hand; counts how often it was shown.
class ScriptedBox {
public:
    service::OriginConsent::Ask ask() {
        return [this](const std::string& origin, std::chrono::milliseconds) -> std::optional<bool> {
            std::unique_lock lk(m_);
            asked_.push_back(origin);
            cv_.notify_all();
            cv_.wait(lk, [&] { return answer_.has_value(); });
            return answer_;
        };
    }
    void answer(bool yes) {
        std::lock_guard lk(m_);
        answer_ = yes;
        cv_.notify_all();
    }
    bool wait_asked(std::size_t n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, 10s, [&] { return asked_.size() >= n; });
    }
    std::vector<std::string> asked() {
        std::lock_guard lk(m_);
        return asked_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> asked_;
    std::optional<bool> answer_;
};

service::OriginConsent::Config config(const fs::path& memory, service::OriginConsent::Ask ask) {
    service::OriginConsent::Config c;
    c.allowed = {"https://crm.example"};
    c.own = {"http://127.0.0.1:5000", "http://localhost:5000"};
    c.memory_file = memory;
    c.ask = std::move(ask);
    return c;
}

TEST(OriginConsent, AllowedWithoutAskingOrRefusedWithoutAsking) {
    TempFolder dir;
    int asked = 0;
    service::OriginConsent consent(config(dir.path / "m.json", [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(true);
    }));
    const std::pair<const char*, bool> cases[] = {
        {"https://crm.example", true},      // listed in the settings
        {"HTTPS://CRM.EXAMPLE/", true},     // same origin, other spelling
        {"http://127.0.0.1:5000", true},    // the service's own pages
        {"http://localhost:5000", true},
        {"http://127.0.0.1:5001", true},    // not listed: asked (and this box says yes)
        {"HTTPS://crm.example:443", true},  // the default port is the same origin
        {"not an origin", false},           // never shown to the user
        {"http://a.example/\r\nx", false},
        {"null", false},                    // opaque: every sandboxed frame would share the answer
        {" Null ", false},
    };
    for (const auto& [origin, want] : cases) EXPECT_EQ(consent.allows(origin), want) << origin;
    EXPECT_EQ(asked, 1);

    // Only the settings file can let opaque origins in.
    service::OriginConsent::Config with_null = config({}, [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(false);
    });
    with_null.allowed.push_back("null");
    EXPECT_TRUE(service::OriginConsent(with_null).allows("NULL"));

    service::OriginConsent::Config any = config({}, [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(false);
    });
    any.any_origin = true;
    EXPECT_TRUE(service::OriginConsent(any).allows("http://anything.example"));
    EXPECT_EQ(asked, 1);
}

TEST(OriginConsent, OneBoxAtATimeAndAnOpenQuestionRefusesAtOnce) {
    TempFolder dir;
    ScriptedBox box;
    service::OriginConsent consent(config(dir.path / "m.json", box.ask()));
    std::atomic<int> slots_left{0};
    const auto leave_slot = [&] { ++slots_left; };
    auto first = std::async(std::launch::async, [&] { return consent.decide("http://page.example:81", leave_slot); });
    ASSERT_TRUE(box.wait_asked(1));
    EXPECT_EQ(slots_left, 1);  // waiting for a person costs the request no handler slot
    // More requests of that origin are refused at once while its question is open.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(consent.decide("http://page.example:81", leave_slot), service::OriginConsent::Verdict::waiting);
    // Another origin's question waits until the box is free.
    auto other = std::async(std::launch::async, [&] { return consent.decide("http://other.example", leave_slot); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slots_left < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(box.asked().size(), 1u);
    EXPECT_EQ(consent.decide("http://other.example"), service::OriginConsent::Verdict::waiting);
    box.answer(true);
    EXPECT_EQ(first.get(), service::OriginConsent::Verdict::allowed);
    EXPECT_EQ(other.get(), service::OriginConsent::Verdict::allowed);
    EXPECT_EQ(box.asked(), (std::vector<std::string>{"http://page.example:81", "http://other.example"}));
    EXPECT_TRUE(consent.allows("http://page.example:81"));
    EXPECT_EQ(box.asked().size(), 2u);
}

// The box is shown only while no action holds the desktop, and lets go of
// the desktop once it is on the screen, so sends go on while it waits.
TEST(ConsentBox, ShownOnlyWhileNoActionHoldsTheDesktop) {
    auto& desktop = platform::desktop_lock();
    std::atomic<int> shown{0};
    const auto ask = service::ask_while_desktop_is_free(
        [&](const std::string&, std::chrono::milliseconds, const std::function<void()>& on_screen) {
            ++shown;
            on_screen();
            // A send that starts while the box waits gets the desktop.
            const auto wait = desktop.lock_within(2s, [] { return false; });
            EXPECT_EQ(wait, platform::FairMutex::Wait::granted);
            if (wait == platform::FairMutex::Wait::granted) desktop.unlock();
            return std::optional<bool>(true);
        });
    desktop.lock();  // a send in progress
    auto answer = std::async(std::launch::async, [&] { return ask("http://page.example", 10s); });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(shown, 0) << "not shown while the send holds the desktop";
    desktop.unlock();
    EXPECT_EQ(answer.get(), std::optional<bool>(true));
    EXPECT_EQ(shown, 1);

    // The desktop never comes free within the time limit: no box, no answer.
    desktop.lock();
    EXPECT_EQ(ask("http://page.example", 200ms), std::nullopt);
    desktop.unlock();
    EXPECT_EQ(shown, 1);
}

// A send's Enter landing on the box's default button (拒绝) is no one's
// answer: an answer within a second of a key the service typed is not
// taken, the box is shown again, and only the person's answer is remembered.
TEST(ConsentBox, AnAnswerRightAfterOurKeyIsNotTheUsers) {
    struct NullKeyboard final : platform::Keyboard {
        std::size_t send(std::span<const platform::KeyEvent> e) override { return e.size(); }
        bool is_down(std::uint16_t) override { return false; }
    } keyboard;
    TempFolder dir;
    std::vector<bool> answers_shown;
    const auto box = [&](const std::string&, std::chrono::milliseconds, const std::function<void()>& on_screen) {
        on_screen();
        if (answers_shown.empty()) {
            // The send types Enter into the box: 拒绝.
            platform::type_keys(keyboard, platform::key_events(platform::Key::Enter), "enter");
            answers_shown.push_back(false);
            return std::optional<bool>(false);
        }
        std::this_thread::sleep_for(service::CONSENT_KEY_QUIET + 100ms);  // the person reads, then clicks
        answers_shown.push_back(true);
        return std::optional<bool>(true);
    };
    service::OriginConsent consent(config(dir.path / "m.json", service::ask_while_desktop_is_free(box)));
    EXPECT_TRUE(consent.allows("http://new.example"));
    EXPECT_EQ(answers_shown, (std::vector<bool>{false, true}));
    const auto memory = nlohmann::json::parse(qp::test::read_file(dir.path / "m.json"));
    EXPECT_EQ(memory["allowed"], nlohmann::json::array({"http://new.example"}));
    EXPECT_EQ(memory["denied"], nlohmann::json::array());
}

TEST(OriginConsent, NoAnswerDeniesWithoutAskingAgainUntilTheQuietPeriodEnds) {
    TempFolder dir;
    int asked = 0;
    std::optional<bool> next;  // nothing: the box timed out
    auto c = config(dir.path / "m.json", [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return next;
    });
    c.quiet = 300ms;
    service::OriginConsent consent(c);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(consent.allows("http://late.example"));
    EXPECT_FALSE(fs::exists(dir.path / "m.json"));
    next = true;
    EXPECT_FALSE(consent.allows("http://late.example"));
    EXPECT_EQ(asked, 1);
    while (!consent.allows("http://late.example") && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(asked, 2);

    // A box that cannot be shown at all is a denial too.
    service::OriginConsent broken(config({}, [](const std::string&, std::chrono::milliseconds) -> std::optional<bool> {
        throw std::runtime_error("no desktop");
    }));
    EXPECT_FALSE(broken.allows("http://late.example"));
}

// A page that keeps making new origins (subdomains) gets few boxes: after
// one nobody answered none at all for the quiet period, whatever the origin,
// and never more than five in an hour. The clock is the test's own: each box
// takes the time it stayed up, each request comes ten seconds after the last.
TEST(OriginConsent, BoxesAreFewWhateverTheOrigin) {
    using std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::optional<bool> answer;  // what each box gets: nothing, or a denial
        std::chrono::seconds box_up;  // how long a box stays on the desktop
        std::chrono::minutes span;
        int boxes;
        std::chrono::seconds longest_retry;  // the largest Retry-After told
    };
    const Case cases[] = {
        {"nobody answers: one box in ten minutes", std::nullopt, 60s, 10min, 1, 600s},
        {"every box denied: five in an hour", false, 5s, 60min, 5, 3600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        steady_clock::time_point t = steady_clock::now();
        int boxes = 0;
        auto cfg = config(dir.path / "m.json", [&](const std::string&, std::chrono::milliseconds) {
            ++boxes;
            t += c.box_up;
            return c.answer;
        });
        cfg.now = [&] { return t; };
        service::OriginConsent consent(cfg);
        const auto start = t;
        int n = 0;
        std::chrono::seconds longest{0};
        for (; t - start < c.span; t += 10s, ++n) {
            std::chrono::seconds retry{0};
            const auto v = consent.decide("https://s" + std::to_string(n) + ".evil.example", {}, &retry);
            EXPECT_NE(v, service::OriginConsent::Verdict::allowed);
            if (v == service::OriginConsent::Verdict::waiting) {
                EXPECT_GT(retry.count(), 0) << n;
                longest = std::max(longest, retry);
            }
        }
        EXPECT_GE(n, 50) << "fresh origins asked";
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_LE(longest, c.longest_retry);
        EXPECT_GE(longest, c.longest_retry - 90s) << "told to come back when a box may be shown";
        // Once the period is over a fresh origin is asked again.
        t += c.longest_retry;
        consent.decide("https://later.evil.example", {});
        EXPECT_EQ(boxes, c.boxes + 1);
    }
}

TEST(OriginConsent, AnswersAreRememberedInTheFileAcrossRuns) {
    TempFolder dir;
    const fs::path memory = dir.path / "Quillpost" / service::CONSENT_FILE_NAME;  // folder made on first save
    {
        std::map<std::string, bool> answers = {{"http://yes.example", true}, {"http://no.example", false}};
        service::OriginConsent consent(config(memory, [&](const std::string& o, std::chrono::milliseconds) {
            return std::optional<bool>(answers.at(o));
        }));
        EXPECT_TRUE(consent.allows("http://yes.example"));
        EXPECT_FALSE(consent.allows("http://no.example"));
    }
    const auto saved = nlohmann::json::parse(qp::test::read_file(memory));
    EXPECT_EQ(saved["allowed"], nlohmann::json::array({"http://yes.example"}));
    EXPECT_EQ(saved["denied"], nlohmann::json::array({"http://no.example"}));
    for (const auto& e : fs::directory_iterator(memory.parent_path()))
        EXPECT_EQ(e.path().filename(), service::CONSENT_FILE_NAME) << "a temporary file was left behind";

    int asked = 0;
    service::OriginConsent next_run(config(memory, [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(true);
    }));
    EXPECT_TRUE(next_run.allows("http://yes.example"));
    EXPECT_FALSE(next_run.allows("http://no.example"));
    EXPECT_EQ(asked, 0);
    const auto listing = next_run.listing();
    EXPECT_EQ(listing.allowed.size(), 2u);  // the settings' one and the user's one
    EXPECT_EQ(listing.denied, std::vector<std::string>{"http://no.example"});
}

TEST(OriginConsent, HostileOrBrokenMemoryFilesGrantNothing) {
    TempFolder dir;
    const fs::path memory = dir.path / "m.json";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{\"allowed\": [\"http://evil.example\""},
        {"entries that are not origins", R"({"allowed": [5, {"o": 1}, "http://evil.example/path", "*"]})"},
        {"past the size limit", "{\"pad\": \"" + std::string(300000, 'x') + "\", \"allowed\": [\"http://evil.example\"]}"},
        {"nested deeper than the lists", R"({"allowed": [["http://evil.example"]], "x": {"allowed": ["http://evil.example"]}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write(memory, text);
        int asked = 0;
        service::OriginConsent consent(config(memory, [&](const std::string&, std::chrono::milliseconds) {
            ++asked;
            return std::optional<bool>(false);
        }));
        EXPECT_FALSE(consent.allows("http://evil.example"));
        EXPECT_EQ(asked, 1);
    }

    // A remembered opaque origin is ignored with a warning.
    write(memory, R"({"allowed": ["null", "http://ok.example"]})");
    test::log_capture().clear();
    service::OriginConsent remembered(config(memory, [](const std::string&, std::chrono::milliseconds) {
        return std::optional<bool>(true);
    }));
    EXPECT_FALSE(remembered.allows("null"));
    EXPECT_TRUE(remembered.allows("http://ok.example"));
    EXPECT_TRUE(test::logged_prefix("WARNING", "⚠️ 来源授权记录中的 null 来源已忽略"));

    // The answer still counts for this run when the file cannot be written.
    write(dir.path / "blocker", "a file where the folder should be");
    int asked = 0;
    service::OriginConsent consent(config(dir.path / "blocker" / "m.json", [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(true);
    }));
    EXPECT_TRUE(consent.allows("http://ok.example"));
    EXPECT_TRUE(consent.allows("http://ok.example"));
    EXPECT_EQ(asked, 1);
}

// A file grown past the size limit keeps the entries that lie whole within
// the limit, and a WARNING says how many were read.
TEST(OriginConsent, AnOversizedMemoryFileKeepsItsFirstEntries) {
    TempFolder dir;
    const fs::path memory = dir.path / "m.json";
    std::string text = R"({"allowed": ["http://a.example", "http://b.example"], "denied": ["http://c.example"], "allowed2": [)";
    while (text.size() < 300000) text += "\"http://pad.example\", ";
    text += "\"http://pad.example\"]}";
    write(memory, text);
    int asked = 0;
    service::OriginConsent consent(config(memory, [&](const std::string&, std::chrono::milliseconds) {
        ++asked;
        return std::optional<bool>(false);
    }));
    EXPECT_TRUE(consent.allows("http://a.example"));
    EXPECT_TRUE(consent.allows("http://b.example"));
    EXPECT_FALSE(consent.allows("http://c.example"));
    EXPECT_EQ(asked, 0) << "the kept entries answer without a box";
    EXPECT_FALSE(consent.allows("http://pad.example")) << "only allowed and denied count";
    EXPECT_EQ(asked, 1);
}

// --- the simulated desktop's question box -------------------------------------

TEST(SimQuestionBox, AnsweredThroughTheApiOrTimedOut) {
    platform::sim::SimPresence presence;
    auto asked = std::async(std::launch::async, [&] {
        return presence.ask("鹊邮", service::consent_question("http://a.example"), "允许", "拒绝", 30s);
    });
    // Wait until the box is open, then press "拒绝".
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (presence.state()["questions"].empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const auto q = presence.state()["questions"].at(0);
    EXPECT_EQ(q["text"], "允许 http://a.example 通过鹊邮发送消息吗？");
    EXPECT_EQ(q["state"], "open");
    EXPECT_EQ(presence.answer_question({{"id", q["id"]}, {"answer", false}}).status, 200);
    EXPECT_EQ(asked.get(), std::optional<bool>(false));
    EXPECT_EQ(presence.answer_question({{"id", q["id"]}, {"answer", true}}).status, 409);  // already closed
    EXPECT_EQ(presence.answer_question({{"answer", "yes"}}).status, 400);

    // Nobody answers: the box goes and the caller learns there was no answer.
    EXPECT_EQ(presence.ask("鹊邮", "?", "允许", "拒绝", 20ms), std::nullopt);
    EXPECT_EQ(presence.state()["questions"].at(1)["state"], "timed_out");
}

}  // namespace
}  // namespace qp
