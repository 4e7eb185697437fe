// Start-up benchmark: runs commands many times, interleaved so that they see
// the same machine load, and reports for each the median wall time, the
// median CPU time (user + system, steadier on a busy machine) and the peak
// resident memory (the median of the runs' peaks, which address-space
// randomisation moves by some 100 KB from run to run, and the largest),
// with ratios (and the memory differences) against its baseline: the first
// case, or the case named after "<".
//
//   varnex_startup_bench RUNS NAME[<BASE]=COMMAND... (COMMAND is run by /bin/sh)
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
    std::string base;
    std::string command;
    std::vector<double> millis;
    std::vector<double> cpuMillis;
    std::vector<double> rssKb;
};

double Millis(const timeval &tv) {
    return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
}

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
    c.cpuMillis.push_back(Millis(usage.ru_utime) + Millis(usage.ru_stime));
    c.rssKb.push_back(double(usage.ru_maxrss));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS NAME[<BASE]=COMMAND...\n", argv[0]);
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
        std::string name = arg.substr(0, eq);
        std::string base;
        const size_t lt = name.find('<');
        if (lt != std::string::npos) {
            base = name.substr(lt + 1);
            name.resize(lt);
        }
        cases.push_back({name, base, arg.substr(eq + 1), {}, {}, {}});
    }
    auto baseOf = [&cases](const Case &c) -> const Case * {
        for (const Case &b : cases) {
            if (b.name == (c.base.empty() ? cases[0].name : c.base)) return &b;
        }
        return nullptr;
    };
    for (const Case &c : cases) {
        if (baseOf(c) == nullptr) {
            std::fprintf(stderr, "no case named %s\n", c.base.c_str());
            return 2;
        }
    }
    for (int r = 0; r < runs; ++r) {
        for (Case &c : cases) {
            if (!RunOnce(c)) {
                std::fprintf(stderr, "%s failed: %s\n", c.name.c_str(), c.command.c_str());
                return 1;
            }
        }
    }
    std::printf("%-24s %-16s %9s %7s %9s %7s %9s %7s %9s %7s\n", "case", "baseline", "wall ms", "ratio",
                "cpu ms", "ratio", "peak KB", "+KB", "max KB", "+KB");
    for (const Case &c : cases) {
        const Case &b = *baseOf(c);
        const double wall = Median(c.millis);
        const double cpu = Median(c.cpuMillis);
        const long rss = long(Median(c.rssKb));
        const long maxRss = long(*std::max_element(c.rssKb.begin(), c.rssKb.end()));
        std::printf("%-24s %-16s %9.2f %7.3f %9.2f %7.3f %9ld %7ld %9ld %7ld\n", c.name.c_str(),
                    b.name.c_str(), wall, wall / Median(b.millis), cpu,
                    cpu / std::max(Median(b.cpuMillis), 0.001), rss, rss - long(Median(b.rssKb)), maxRss,
                    maxRss - long(*std::max_element(b.rssKb.begin(), b.rssKb.end())));
    }
    return 0;
}
