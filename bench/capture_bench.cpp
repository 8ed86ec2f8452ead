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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pageServer.h"
#include "support/serviceProcess.h"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using qp::test::PageServer;
using qp::test::ServiceOptions;
using qp::test::ServiceProcess;

long status_kb(long pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The service's pid: the process whose executable is the test copy.
long service_pid(const ServiceProcess& svc) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.parent_path() == svc.dir()) return std::stol(name);
    }
    return -1;
}

double capture(const ServiceProcess& svc, const json& request, std::size_t urls, std::size_t divs) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer = svc.post_json("/press", request.dump());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const json body = json::parse(answer.body);
    const json& result = body["result"];
    bool ok = result.is_array() && result.size() == urls;
    for (const auto& inner : result) ok = ok && inner.is_array() && inner.size() == divs;
    if (!ok) {
        std::fprintf(stderr, "capture failed: %s\n", answer.body.substr(0, 300).c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    constexpr int URLS = 10, DIVS = 20;
    PageServer server;
    json list = json::array();
    for (int u = 0; u < URLS; ++u) {
        std::string html = "<!doctype html><html><body style=\"margin:8px\"><div id=\"sections\">";
        for (int d = 0; d < DIVS; ++d) {
            char color[16];
            std::snprintf(color, sizeof color, "#%02x%02x%02x", (u * 25) % 256, (d * 12) % 256, 128);
            html += "<div style=\"width:400px;height:300px;background:" + std::string(color) +
                    "\"><p>page " + std::to_string(u) + " section " + std::to_string(d) + "</p></div>";
        }
        html += "</div></body></html>";
        const std::string path = "/bench-" + std::to_string(u) + ".html";
        server.page(path, html);
        list.push_back(server.url(path));
    }
    const json request = {{"key", "sendDrawIamge"}, {"urlList", list}, {"screenId", "sections"}};

    std::printf("capture_bench: %d URLs x %d child divs of 400x300 px, %d warm rounds\n", URLS, DIVS, rounds);
    for (const bool fast : {false, true}) {
        ServiceOptions o;
        o.fast_sleep = fast;
        ServiceProcess svc(o);
        const long pid = service_pid(svc);
        const double cold = capture(svc, request, URLS, DIVS);
        double best = 1e9, total = 0;
        for (int r = 0; r < rounds; ++r) {
            const double s = capture(svc, request, URLS, DIVS);
            best = std::min(best, s);
            total += s;
        }
        std::printf("%-28s first request (launches the browser) %.2f s; warm: mean %.2f s, best %.2f s\n",
                    fast ? "pauses fast-forwarded:" : "fixed pauses as shipped:", cold, total / rounds, best);
        std::printf("%-28s service peak memory %ld kB (VmHWM), now %ld kB (VmRSS)\n", "", status_kb(pid, "VmHWM:"),
                    status_kb(pid, "VmRSS:"));
    }
    return 0;
}
