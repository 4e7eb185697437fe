// Engine benchmark: opening a 1 MB vs a 100 MB datafile, scanning an
// integer and a string column of 1,000,000 rows, committing 100,000
// appended rows, and the peak memory of a full scan. Every figure is given
// as a ratio against a baseline measured in the same run; each phase runs
// in a child process so that its peak memory is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mk/mk.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs body in a child process; returns the child's peak resident memory
// in KiB (or -1 when it failed).
long InChild(const std::function<void()> &body) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

std::string Text(int row) {
    char buf[128];
    snprintf(buf, sizeof buf,
             "row %09d of the benchmark table, some text to make each string about ninety bytes", row);
    return buf;
}

// A datafile with view t {i:I, s:S} of the given number of rows.
void MakeFile(const std::string &path, int rows) {
    unlink(path.c_str());
    c4_Storage s(path.c_str(), 1);
    s.SetStructure("t", "i:I,s:S");
    c4_View t = s.View("t");
    t.SetSize(rows);
    for (int r = 0; r < rows; ++r) {
        t.SetInt(r, 0, r);
        t.SetString(r, 1, Text(r));
    }
    if (!s.Commit()) {
        fprintf(stderr, "commit failed: %s\n", s.Error().c_str());
        _exit(1);
    }
}

long FileSize(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

// Anonymous (heap) resident memory of this process in KiB: file pages
// mapped from the datafile are not in it.
long AnonKiB() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "RssAnon:", 8) == 0) kib = atol(line + 8);
    }
    if (f != nullptr) fclose(f);
    return kib;
}

// Average seconds to open a file and read one row (first or middle).
double OpenAndReadOne(const std::string &path, int repeat, bool middle) {
    long sink = 0;
    double start = Now();
    for (int k = 0; k < repeat; ++k) {
        c4_Storage s(path.c_str(), 0);
        c4_View t = s.View("t");
        int row = middle ? t.GetSize() / 2 : 0;
        sink += t.GetInt(row, 0) + long(t.GetString(row, 1).size());
    }
    double took = (Now() - start) / repeat;
    if (sink == 42) printf(" ");
    return took;
}

}  // namespace

int main() {
    char dir[] = "/tmp/mk-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string small = std::string(dir) + "/small.mk";
    const std::string large = std::string(dir) + "/large.mk";
    const int kLargeRows = 1000000;

    if (InChild([&] { MakeFile(small, 10000); }) < 0 || InChild([&] { MakeFile(large, kLargeRows); }) < 0) {
        fprintf(stderr, "could not build the benchmark files\n");
        return 1;
    }
    long smallSize = FileSize(small);
    long largeSize = FileSize(large);
    printf("files: %.1f MB and %.1f MB\n", smallSize / 1e6, largeSize / 1e6);

    // Opening costs the root description, not the data.
    InChild([&] {
        OpenAndReadOne(small, 20, false);
        for (bool middle : {false, true}) {
            double a = OpenAndReadOne(small, 200, middle);
            double b = OpenAndReadOne(large, 200, middle);
            printf("open + read the %s row: 1 MB %.1f us, 100 MB %.1f us, ratio 100 MB / 1 MB = %.2f\n",
                   middle ? "middle" : "first", a * 1e6, b * 1e6, b / a);
        }
    });

    // Full scans against the same values held in plain vectors.
    long scanRss = InChild([&] {
        c4_Storage s(large.c_str(), 0);
        c4_View t = s.View("t");
        int rows = t.GetSize();
        double start = Now();
        long sum = 0;
        for (int r = 0; r < rows; ++r)
            sum += t.GetInt(r, 0);
        double ints = Now() - start;
        start = Now();
        long bytes = 0;
        for (int r = 0; r < rows; ++r)
            bytes += long(t.GetString(r, 1).size());
        double strings = Now() - start;
        printf("scan of %d rows: integers %.1f ms, strings %.1f ms (sums %ld %ld)\n", rows, ints * 1e3,
               strings * 1e3, sum, bytes);
        std::vector<int> plainInts(rows);
        std::vector<std::string> plainStrings(rows);
        for (int r = 0; r < rows; ++r) {
            plainInts[r] = r;
            plainStrings[r] = Text(r);
        }
        start = Now();
        long sum2 = 0;
        for (int r = 0; r < rows; ++r)
            sum2 += plainInts[r];
        double ints2 = Now() - start;
        start = Now();
        long bytes2 = 0;
        for (int r = 0; r < rows; ++r)
            bytes2 += long(plainStrings[r].size());
        double strings2 = Now() - start;
        printf("  ratio to a std::vector scan: integers %.1f, strings %.1f (%ld %ld)\n", ints / ints2,
               strings / strings2, sum2, bytes2);
    });
    long scanOnlyRss = InChild([&] {
        long anonBefore = AnonKiB();
        c4_Storage s(large.c_str(), 0);
        c4_View t = s.View("t");
        long sum = 0;
        for (int r = 0; r < t.GetSize(); ++r)
            sum += t.GetInt(r, 0) + long(t.GetString(r, 1).size());
        long anon = AnonKiB() - anonBefore;
        printf(
            "scanning the %.0f MB file: heap (anonymous) memory grew by %.2f MB, ratio to the file size "
            "%.4f%s\n",
            largeSize / 1e6, anon / 1024.0, anon * 1024.0 / largeSize, sum == 42 ? " " : "");
    });
    printf("  peak resident set incl. the file's mapped (page cache) pages: %.1f MB, ratio %.2f\n",
           scanOnlyRss / 1024.0, scanOnlyRss * 1024.0 / largeSize);
    (void)scanRss;

    // Commit of 100,000 appended rows against writing the same bytes with
    // stdio and one fsync.
    InChild([&] {
        const std::string path = std::string(dir) + "/append.mk";
        MakeFile(path, 1000);
        c4_Storage s(path.c_str(), 1);
        c4_View t = s.View("t");
        int base = t.GetSize();
        t.SetSize(base + 100000);
        for (int r = 0; r < 100000; ++r) {
            t.SetInt(base + r, 0, r);
            t.SetString(base + r, 1, Text(r));
        }
        long before = FileSize(path);
        double start = Now();
        if (!s.Commit()) _exit(1);
        double commit = Now() - start;
        long written = FileSize(path) - before;
        std::vector<char> bytes(written, 'x');
        const std::string plain = std::string(dir) + "/plain.bin";
        start = Now();
        FILE *f = fopen(plain.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fflush(f);
        fsync(fileno(f));
        fclose(f);
        double baseline = Now() - start;
        printf(
            "commit of 100000 appended rows (%.1f MB written): %.1f ms, ratio to a plain write + fsync "
            "%.1f\n",
            written / 1e6, commit * 1e3, commit / baseline);
    });

    std::string cleanup = std::string("rm -rf ") + dir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
