// The outbox: how fast an asynchronous send is accepted (stored durably, then
// answered 202), what 10,000 queued sends add to the service's memory, and how
// long a start takes over a journal of 100,000 records. Beside each, the peer
// figure of the same run: a request the service answers from a handler
// without storing anything (an unknown action, 400), and a start over an
// empty journal.
//
//   build/linux/bench/outbox_bench [accepts] [records]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journalStore.h"
#include "support/serviceProcess.h"

namespace {
using namespace qp::test;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

long rss_kb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Figures {
    double p50_ms, p99_ms, max_ms;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99), ms.back()};
}

// Posts `n` bodies one after another, each on a fresh connection; the
// latency of each from connect to the whole answer.
std::vector<double> post_all(const ServiceProcess& s, int n, const std::string& body, int expect) {
    std::vector<double> ms;
    ms.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = clock_type::now();
        const auto a = http_request(s.port(), "POST", "/press", body, "application/json");
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (a.status != expect) {
            std::fprintf(stderr, "answer %d: %s\n", a.status, a.body.c_str());
            std::exit(1);
        }
    }
    return ms;
}

double start_ms(const fs::path& data) {
    ServiceOptions o;
    o.env["XDG_DATA_HOME"] = data.string();
    const auto t0 = clock_type::now();
    ServiceProcess s(o);  // returns at the first 200 of /health
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int accepts = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int records = argc > 2 ? std::atoi(argv[2]) : 100'000;
    const fs::path root = fs::temp_directory_path() / ("qp_outbox_bench_" + std::to_string(std::random_device{}()));

    {
        // The session stays locked: every accepted send stays queued.
        ServiceOptions o;
        o.env["XDG_DATA_HOME"] = (root / "accept").string();
        o.env["QUILLPOST_SIM_SCENE"] = R"({"session_locked": true, "input_desktop": null})";
        o.settings_file = "max_queued_sends = " + std::to_string(accepts) + "\n";
        ServiceProcess s(o);
        const long pid = s.service_pid();
        const std::string text(1024, 'x');
        const std::string async_body = nlohmann::json({{"key", "sendText"}, {"text", text}, {"async", true}}).dump();
        const std::string peer_body = nlohmann::json({{"key", "noSuchAction"}, {"text", text}}).dump();
        post_all(s, 200, peer_body, 400);  // warm-up
        const auto peer = figures(post_all(s, accepts, peer_body, 400));
        const long rss_before = rss_kb(pid);
        const auto async = figures(post_all(s, accepts, async_body, 202));
        const long rss_after = rss_kb(pid);
        std::printf("%-44s %10s %10s %10s\n", "request (one fresh connection each)", "p50 ms", "p99 ms", "max ms");
        std::printf("%-44s %10.3f %10.3f %10.3f\n", "unknown action, nothing stored (peer)", peer.p50_ms, peer.p99_ms,
                    peer.max_ms);
        std::printf("%-44s %10.3f %10.3f %10.3f\n", "async sendText 1 KB, stored, 202", async.p50_ms, async.p99_ms,
                    async.max_ms);
        std::printf("RSS before the %d accepts: %.1f MB; after: %.1f MB; added: %.1f MB\n", accepts, rss_before / 1024.0,
                    rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
        std::uintmax_t db = 0;
        for (const auto& e : fs::directory_iterator(root / "accept" / "Quillpost"))
            if (e.is_regular_file()) db += e.file_size();
        std::printf("journal files on disk: %.1f MB\n", db / 1048576.0);
    }
    {
        const fs::path empty = root / "empty", full = root / "full";
        fs::create_directories(empty / "Quillpost");
        fs::create_directories(full / "Quillpost");
        {
            qp::journal::JournalStore store(full / "Quillpost" / qp::journal::JOURNAL_FILE_NAME);
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            for (int i = 0; i < records; ++i) {
                qp::journal::StoredSend s;
                s.id = "seed-" + std::to_string(i);
                s.action = "sendText";
                s.caller = "local";
                s.state = "sent";
                s.accepted_ms = now - (records - i);
                s.started_ms = s.accepted_ms;
                s.ended_ms = s.accepted_ms;
                s.asked = R"({"text_length":40,"text_preview":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十","pictures":0,"files":0})";
                s.steps = R"([{"name":"desktop_wait","outcome":"ok","at_ms":0},{"name":"paste","outcome":"read","at_ms":310,"item":1,"kind":"text"},{"name":"enter","outcome":"ok","at_ms":620}])";
                s.answer_status = 200;
                s.answer_body = R"({"status":"success","key":"sendText","id":"seed","result":null})";
                store.insert(s, nullptr, nullptr);
                store.finish(s);
            }
        }
        std::vector<double> e, f;
        for (int round = 0; round < 5; ++round) {
            e.push_back(start_ms(empty));
            f.push_back(start_ms(full));
        }
        std::sort(e.begin(), e.end());
        std::sort(f.begin(), f.end());
        std::printf("start to the first /health (median of 5): empty journal %.0f ms, %d records %.0f ms\n", e[2],
                    records, f[2]);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
