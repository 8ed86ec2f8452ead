// Starts a stand-in browser the way the capture starts a real one and lets
// the test end it, or end itself abruptly, to see that the child goes too.
//
//   browser_job_probe stand-in                 sleeps until ended
//   browser_job_probe parent <this exe>        starts a stand-in, prints
//       "child <pid>", then obeys lines on stdin: "kill" (ends it through the
//       platform layer and prints "alive 0|1"), "exit" (ends this process at
//       once, without any clean-up, as the tray's quit does)
//   browser_job_probe alive <pid>              prints "alive 0|1"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/browserProcess.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stand-in") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "alive" && argc > 2) {
        std::printf("alive %d\n", qp::platform::process_exists(std::atol(argv[2])) ? 1 : 0);
        return 0;
    }
    if (mode == "parent" && argc > 2) {
        boost::asio::io_context io;
        qp::platform::BrowserLaunchOptions opts;
        opts.executable = argv[2];
        opts.arguments = {"stand-in"};
        auto child = qp::platform::launch_browser(io.get_executor(), opts);
        std::printf("child %ld\n", child->pid());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("kill", 0) == 0) {
                child->kill();
                std::printf("alive %d\n", qp::platform::process_exists(child->pid()) ? 1 : 0);
                std::fflush(stdout);
            } else if (line.rfind("exit", 0) == 0) {
                std::_Exit(0);
            }
        }
        std::_Exit(0);
    }
    std::fprintf(stderr, "usage: browser_job_probe stand-in | parent <exe> | alive <pid>\n");
    return 2;
}
