// Times the payload marker search on files of several sizes, with and
// without a marker, as ratios against a baseline measured in the same run:
// open the file, read its last 4,096 bytes, close it. A marker at the end
// should cost about the baseline whatever the file's size.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/file_io.h"
#include "storage/payload_marker.h"
#include "storage/tail_offset.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes size bytes of a repeating 1 MiB pattern and returns the path; the process exits if the
// file cannot be opened.
std::string WriteFile(const std::string &dir, const char *name, long size, bool marker) {
    const std::string path = dir + "/" + name;
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) {
        // 131 is odd, so every run of 256 consecutive bytes holds each byte value once.
        chunk[i] = static_cast<char>((i * 131 + 7) % 256);
    }
    // A marker file keeps its last kPayloadMarkerSize bytes for the marker, so its total length is
    // still size.
    const long body = marker ? size - kPayloadMarkerSize : size;
    for (long written = 0; written < body;) {
        // Writes whole chunks until the last one, which may be partial: a 1 MiB marker file writes
        // a single chunk, shortened by kPayloadMarkerSize.
        const long n = std::min<long>(body - written, static_cast<long>(chunk.size()));
        std::fwrite(chunk.data(), 1, static_cast<size_t>(n), out);
        written += n;
    }
    if (marker) {
        unsigned char bytes[kPayloadMarkerSize];
        AssemblePayloadMarker(bytes);
        std::fwrite(bytes, 1, sizeof bytes, out);
    }
    std::fclose(out);
    return path;
}

// Median seconds of one call of op over several rounds.
template <typename Op>
double Median(Op op) {
    // Takes 15 rounds of 200 calls each, and the median is the 8th smallest per-call time, so up
    // to seven disturbed rounds leave it unchanged.
    constexpr int kRounds = 15, kCalls = 200;
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; r++) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kCalls; i++) {
            op();
        }
        // The round's time is divided by kCalls to give the mean time of one call.
        rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kCalls);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[kRounds / 2];
}

// The baseline operation: it opens, reads and closes the file just as Search does, so the printed
// ratio isolates the search itself.
void ReadLast4096(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    char buffer[4096];
    std::fseek(file, -4096, SEEK_END);
    // A short read ends the process rather than timing work that was not done.
    if (std::fread(buffer, 1, sizeof buffer, file) != sizeof buffer) {
        std::exit(1);
    }
    std::fclose(file);
}

// Opened as the database's file strategy opens it.
int32_t Search(const std::string &path) {
    FILE *file = FileIO::Posix()->Open(path.c_str(), "rb");
    // The returned value is printed as "tail" next to the timing.
    const int32_t tail = ComputeTailOffset(file);
    FileIO::Posix()->Close(file);
    return tail;
}

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "varnex-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it is given dir's own buffer.
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    struct File {
        const char *name;
        long size;
        bool marker;
        std::string path;
    };
    std::vector<File> files = {
        {"marker-1m", 1L << 20, true, ""},
        {"marker-64m", 64L << 20, true, ""},
        {"plain-64m", 64L << 20, false, ""},
    };
    for (File &f : files) {
        f.path = WriteFile(dir, f.name, f.size, f.marker);
    }

    // files[1] is the 64 MiB marker file, so reordering the list changes which file the baseline
    // reads.
    const double baseline = Median([&] { ReadLast4096(files[1].path); });
    std::printf("baseline: open, read the last 4,096 bytes, close (64 MiB file): %.2f us\n", baseline * 1e6);
    for (const File &f : files) {
        int32_t tail = 0;
        // The result is captured inside the lambda, so the value printed is the one from the last
        // call.
        const double t = Median([&] { tail = Search(f.path); });
        std::printf("search, %-34s tail %2d: %6.2fx baseline\n",
                    (std::string(f.marker ? "marker at the end of " : "no marker in ") +
                     std::to_string(f.size >> 20) + " MiB")
                        .c_str(),
                    tail, t / baseline);
    }
    for (const File &f : files) {
        unlink(f.path.c_str());
    }
    // rmdir only succeeds on an empty directory, which is why the files are unlinked first.
    rmdir(dir.c_str());
    return 0;
}
