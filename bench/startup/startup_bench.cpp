// Start-up benchmark: runs commands many times, interleaved so that they see
// the same machine load, and reports the median wall time and the peak
// resident memory of each, with ratios against the first (the baseline).
//
//   varnex_startup_bench RUNS NAME=COMMAND... (COMMAND is run by /bin/sh)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    std::string command;
    std::vector<double> millis;
    long maxRssKb = 0;
};

// Runs one command with its output discarded; false if it failed.
bool RunOnce(Case &c) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl("/bin/sh", "sh", "-c", ("exec " + c.command).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now();
    c.millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    c.maxRssKb = std::max(c.maxRssKb, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS NAME=COMMAND...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<Case> cases;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "bad case %s\n", arg.c_str());
            return 2;
        }
        cases.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}, 0});
    }
    for (int r = 0; r < runs; ++r) {
        for (Case &c : cases) {
            if (!RunOnce(c)) {
                std::fprintf(stderr, "%s failed: %s\n", c.name.c_str(), c.command.c_str());
                return 1;
            }
        }
    }
    const double base = Median(cases[0].millis);
    std::printf("%-28s %10s %8s %12s\n", "case", "median ms", "ratio", "peak RSS KB");
    for (const Case &c : cases) {
        const double m = Median(c.millis);
        std::printf("%-28s %10.2f %8.3f %12ld\n", c.name.c_str(), m, m / base, c.maxRssKb);
    }
    return 0;
}
