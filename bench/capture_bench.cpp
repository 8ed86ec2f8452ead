// Section capture benchmark: 10 local pages with 20 child divs of 400x300 px
// each, captured in one request through the real service and Debian's
// chromium. Prints the wall time of the request and the service process's
// peak memory (VmHWM; the browser's own processes are not counted).
//
// Two runs: with the capture's fixed pauses as shipped (0.8 s per page, 0.2 s
// per div) and with them fast-forwarded, which leaves the cost of the driver,
// the pool and the browser alone.
//
//   capture_bench [rounds]      (default 3 warm rounds per run)
//   capture_bench --peer bench/capture_playwright.cjs [--chromium PATH] [rounds]
//       the fast-forwarded service beside the same capture through
//       playwright-core (bench/capture_vs_playwright.sh sets it up), both
//       browsers started first, then round by round one request each, the
//       side that goes first alternating, so both see the same load; the
//       medians, the load before and after, and the table rows with ratios
//   capture_bench --fast [--service PROGRAM] [rounds]
//       the fast-forwarded run only; PROGRAM (default: the build's quillpost)
//       is started in the service's place, e.g. a script that runs the
//       service under heaptrack or perf (it is then not the process whose
//       memory is read, so the VmHWM figures are left out)
//   capture_bench --concurrent N [--flat]
//       the fast-forwarded service only: N such requests one after another,
//       then N at once; the last answer's time of each, the failures and
//       the ratio (concurrent requests share the pool's 20 pages)
//   capture_bench --paces [--flat] [rounds]
//       the pauses a user waits for: two services in real time, one with
//       `pace = fixed` and one with `pace = events`, both browsers started
//       first, then round by round one request each, the side that goes
//       first alternating; the medians, the load and the ratio
//   --flat (with any of the above)
//       each div a flat colour with its text, instead of noise over the
//       colour that makes each piece as heavy as a real page section
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using qp::test::LocalHttpServer;
using qp::test::ServiceOptions;
using qp::test::ServiceProcess;

long status_kb(long pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}


struct Answer {
    double seconds = 0;
    std::size_t bytes = 0;
};

// Whether an answer holds every URL's every section.
bool whole(const qp::test::HttpAnswer& answer, std::size_t urls, std::size_t divs) {
    if (answer.status != 200) return false;
    const json body = json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("result")) return false;
    const json& result = body["result"];
    bool ok = result.is_array() && result.size() == urls;
    for (const auto& inner : result) ok = ok && inner.is_array() && inner.size() == divs;
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

Answer capture(const ServiceProcess& svc, const json& request, std::size_t urls, std::size_t divs) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer = svc.post_json("/press", request.dump());
    const double s = seconds_since(t0);
    if (!whole(answer, urls, divs)) {
        std::fprintf(stderr, "capture failed: %s\n", answer.body.substr(0, 300).c_str());
        std::exit(1);
    }
    return {s, answer.body.size()};
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The peer in its serving mode: one JSON line per request, read from its
// standard output, each round asked for on its standard input.
class Peer {
public:
    Peer(const std::string& script, const std::string& chromium, const json& urls) {
        std::vector<std::string> args = {"node", script, chromium, "serve"};
        for (const auto& u : urls) args.push_back(u.get<std::string>());
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("node", argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
        cold_ = line().at("cold").get<double>();
    }
    ~Peer() {
        std::fputs("quit\n", in_);
        std::fclose(in_);
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    double cold() const { return cold_; }
    json round() {
        std::fputs("round\n", in_);
        std::fflush(in_);
        return line();
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::perror(what);
        std::exit(1);
    }
    json line() {
        std::string text;
        int c;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') text += static_cast<char>(c);
        const json j = json::parse(text, nullptr, false);
        if (!j.is_object()) {
            std::fprintf(stderr, "the Playwright side failed (it printed: %s)\n", text.substr(0, 300).c_str());
            std::exit(1);
        }
        return j;
    }
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    double cold_ = 0;
};

// Round by round one run of each side, the side that goes first taking
// turns, so that both see the same load.
template <class A, class B>
void alternate(int rounds, A&& a, B&& b) {
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a();
            b();
        } else {
            b();
            a();
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string peer, chromium = "/usr/lib/chromium/chromium", service = QUILLPOST_BIN;
    int rounds = 3, concurrent = 0;
    bool fast_only = false, flat = false, paces = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--peer" && i + 1 < argc) peer = argv[++i];
        else if (a == "--chromium" && i + 1 < argc) chromium = argv[++i];
        else if (a == "--service" && i + 1 < argc) service = argv[++i];
        else if (a == "--fast") fast_only = true;
        else if (a == "--flat") flat = true;
        else if (a == "--paces") paces = true;
        else if (a == "--concurrent" && i + 1 < argc) concurrent = std::max(1, std::atoi(argv[++i]));
        else rounds = std::max(1, std::atoi(argv[i]));
    }
    constexpr int URLS = 10, DIVS = 20;
    LocalHttpServer server;
    json list = json::array();
    for (int u = 0; u < URLS; ++u) {
        std::string html = "<!doctype html><html><body style=\"margin:8px\"><div id=\"sections\">";
        for (int d = 0; d < DIVS; ++d) {
            char color[16];
            std::snprintf(color, sizeof color, "#%02x%02x%02x", (u * 25) % 256, (d * 12) % 256, 128);
            // Unless flat: noise over the colour, so each PNG is as heavy as a
            // screenshot of a real page section (some 100 KB).
            const std::string noise =
                flat ? std::string()
                     : " url(&quot;data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='400' "
                    "height='300'%3E%3Cfilter id='n'%3E%3CfeTurbulence baseFrequency='0.06' numOctaves='2' seed='" +
                    std::to_string(u * DIVS + d) +
                    "'/%3E%3C/filter%3E%3Crect width='400' height='300' filter='url(%23n)' "
                    "opacity='0.5'/%3E%3C/svg%3E&quot;)";
            html += "<div style=\"width:400px;height:300px;background:" + std::string(color) + noise + "\"><p>page " +
                    std::to_string(u) + " section " + std::to_string(d) + "</p></div>";
        }
        html += "</div></body></html>";
        const std::string path = "/bench-" + std::to_string(u) + ".html";
        server.page(path, html);
        list.push_back(server.url(path));
    }
    const json request = {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "sections"}};

    const char* kind = flat ? "flat pages" : "page-weight pages";
    if (concurrent > 0) {
        ServiceOptions o;
        o.binary = service;
        ServiceProcess svc(o);
        const std::string load_before = load_average();
        capture(svc, request, URLS, DIVS);  // the browser is up
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < concurrent; ++i) capture(svc, request, URLS, DIVS);
        const double one_after_another = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        std::vector<std::future<qp::test::HttpAnswer>> answers;
        for (int i = 0; i < concurrent; ++i)
            answers.push_back(std::async(std::launch::async, [&] { return svc.post_json("/press", request.dump()); }));
        int failures = 0;
        for (auto& a : answers) failures += whole(a.get(), URLS, DIVS) ? 0 : 1;
        const double together = seconds_since(t0);
        std::printf("capture_bench: %d requests of %d URLs x %d child divs (%s), pauses fast-forwarded; load "
                    "before %s, after %s\n",
                    concurrent, URLS, DIVS, kind, load_before.c_str(), load_average().c_str());
        std::printf("\n| Work | At once | One after another | Ratio | Aim |\n|---|---|---|---|---|\n");
        std::printf("| %d concurrent sendDrawIamge of 10 URLs, %s: last answer (%d failed) | %.2f s | %.2f s | "
                    "%.2f× | no failure, ≤ 0.5× |\n",
                    concurrent, kind, failures, together, one_after_another, together / one_after_another);
        return failures == 0 ? 0 : 1;
    }
    if (paces) {
        const auto start = [&](const char* pace) {
            ServiceOptions o;
            o.fast_sleep = false;  // the pauses are what is measured
            o.binary = service;
            o.env["QUILLPOST_PACE"] = pace;
            return std::make_unique<ServiceProcess>(o);
        };
        const auto fixed = start("fixed");
        const auto events = start("events");
        const std::string load_before = load_average();
        capture(*fixed, request, URLS, DIVS);  // both browsers are up
        capture(*events, request, URLS, DIVS);
        std::vector<double> at_fixed, at_events;
        alternate(
            rounds, [&] { at_fixed.push_back(capture(*fixed, request, URLS, DIVS).seconds); },
            [&] { at_events.push_back(capture(*events, request, URLS, DIVS).seconds); });
        const double f = median(at_fixed), e = median(at_events);
        std::printf("capture_bench: %d URLs x %d child divs of 400x300 px (%s), real-time pauses, %d rounds each, "
                    "alternating; load before %s, after %s\n",
                    URLS, DIVS, kind, rounds, load_before.c_str(), load_average().c_str());
        std::printf("\n| Work | pace = events | pace = fixed | Ratio | Aim |\n|---|---|---|---|---|\n");
        std::printf("| sendDrawIamge, 10 URLs × 20 child divs, %s, the pauses a user waits (medians of %d; best %.2f "
                    "s / %.2f s) | %.2f s | %.2f s | %.2f× | ≤ 0.5× |\n",
                    kind, rounds, *std::min_element(at_events.begin(), at_events.end()),
                    *std::min_element(at_fixed.begin(), at_fixed.end()), e, f, e / f);
        return 0;
    }
    if (!peer.empty()) {
        ServiceOptions o;
        o.binary = service;
        ServiceProcess svc(o);
        const long pid = svc.service_pid();
        const long idle_kb = status_kb(pid, "VmRSS:");
        const std::string load_before = load_average();
        const double cold = capture(svc, request, URLS, DIVS).seconds;
        Peer pw(peer, chromium, list);
        std::vector<double> ours, theirs;
        std::size_t answer_bytes = 0, peer_bytes = 0;
        alternate(
            rounds,
            [&] {
                const Answer a = capture(svc, request, URLS, DIVS);
                ours.push_back(a.seconds);
                answer_bytes = a.bytes;
            },
            [&] {
                const json a = pw.round();
                theirs.push_back(a.at("seconds").get<double>());
                peer_bytes = a.at("bytes").get<std::size_t>();
            });
        const long peak_kb = status_kb(pid, "VmHWM:");
        const double ours_median = median(ours), theirs_median = median(theirs);
        std::printf("capture_bench: %d URLs x %d child divs of 400x300 px (%s), %d rounds each, alternating; "
                    "load before %s, after %s\n",
                    URLS, DIVS, kind, rounds, load_before.c_str(), load_average().c_str());
        std::printf("%-28s first request (launches the browser) %.2f s; warm: median %.2f s, best %.2f s, worst %.2f s; "
                    "answer %zu bytes\n",
                    "Quillpost (fast-forwarded):", cold, ours_median, *std::min_element(ours.begin(), ours.end()),
                    *std::max_element(ours.begin(), ours.end()), answer_bytes);
        std::printf("%-28s first round (launches the browser) %.2f s; warm: median %.2f s, best %.2f s, worst %.2f s; "
                    "answer %zu bytes\n",
                    "playwright-core:", pw.cold(), theirs_median, *std::min_element(theirs.begin(), theirs.end()),
                    *std::max_element(theirs.begin(), theirs.end()), peer_bytes);
        std::printf("%-28s service memory before the first capture %ld kB (VmRSS), peak %ld kB (VmHWM)\n", "",
                    idle_kb, peak_kb);
        std::printf("\n| Work | Quillpost | Peer | Ratio | Aim |\n|---|---|---|---|---|\n");
        std::printf("| sendDrawIamge, 10 URLs × 20 child divs, 5 pages, %s: wall time vs Playwright (medians of %d) "
                    "| %.2f s | %.2f s | %.2f× | ≤ 0.5× |\n",
                    kind, rounds, ours_median, theirs_median, ours_median / theirs_median);
        const double answer_mb = answer_bytes / 1048576.0, peak_mb = peak_kb / 1024.0, idle_mb = idle_kb / 1024.0;
        std::printf("| %s: memory the capture adds (peak less the memory before it) vs the answer's size | %.1f MB | "
                    "%.1f MB | %.2f× | ≤ 1.5× |\n",
                    kind, peak_mb - idle_mb, answer_mb, (peak_mb - idle_mb) / answer_mb);
        std::printf("| %s: peak memory of the service vs the answer's size | %.1f MB | %.1f MB | %.2f× | |\n", kind,
                    peak_mb, answer_mb, peak_mb / answer_mb);
        return 0;
    }

    std::printf("capture_bench: %d URLs x %d child divs of 400x300 px (%s), %d warm rounds\n", URLS, DIVS, kind,
                rounds);
    // Fixed pauses as shipped, then fast-forwarded (--fast: that one only).
    const std::vector<bool> runs = fast_only ? std::vector<bool>{true} : std::vector<bool>{false, true};
    for (const bool fast : runs) {
        ServiceOptions o;
        o.fast_sleep = fast;
        o.binary = service;
        ServiceProcess svc(o);
        const long pid = svc.service_pid();
        const long idle_kb = status_kb(pid, "VmRSS:");
        const double cold = capture(svc, request, URLS, DIVS).seconds;
        double best = 1e9, total = 0;
        std::size_t answer_bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            const Answer a = capture(svc, request, URLS, DIVS);
            best = std::min(best, a.seconds);
            total += a.seconds;
            answer_bytes = a.bytes;
        }
        std::printf("%-28s first request (launches the browser) %.2f s; warm: mean %.2f s, best %.2f s\n",
                    fast ? "pauses fast-forwarded:" : "fixed pauses as shipped:", cold, total / rounds, best);
        std::printf("%-28s service memory before the first capture %ld kB (VmRSS), peak %ld kB (VmHWM), "
                    "now %ld kB (VmRSS); answer %zu bytes\n",
                    "", idle_kb, status_kb(pid, "VmHWM:"), status_kb(pid, "VmRSS:"), answer_bytes);
    }
    return 0;
}
