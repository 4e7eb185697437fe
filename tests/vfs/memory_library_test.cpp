// Loading a shared library from bytes in memory: through an anonymous memory
// file, through the temporary-file fallback, and the failures of both.
#include "ext/loader/memory_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace varnex {
namespace {

std::vector<char> ReadBytes(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    return names;
}

size_t OpenDescriptors() {
    return Entries("/proc/self/fd").size();
}

// Lines of /proc/self/maps that contain `text`.
std::vector<std::string> Mappings(const std::string &text) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// An offset in the middle of the loadable segment that ends last in the
// file: how much of the file lies after it (symbols, debug information)
// depends on the compiler and the build type.
size_t InsideLastSegment(const std::vector<char> &image) {
    ElfW(Ehdr) header;
    std::memcpy(&header, image.data(), sizeof header);
    size_t middle = 0, end = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, image.data() + header.e_phoff + size_t(i) * header.e_phentsize, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > end) {
            end = segment.p_offset + segment.p_filesz;
            middle = segment.p_offset + segment.p_filesz / 2;
        }
    }
    return middle;
}

int Call(void *handle, const char *symbol) {
    auto function = reinterpret_cast<int (*)()>(dlsym(handle, symbol));
    return function == nullptr ? -1 : function();
}

class MemoryLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = ReadBytes(VFS_TINY_LIBRARY);
        ASSERT_GT(image_.size(), 1000u);
        char pattern[] = "scratch-memlib-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = std::filesystem::absolute(pattern);
        descriptors_ = OpenDescriptors();
    }
    void TearDown() override {
        EXPECT_EQ(OpenDescriptors(), descriptors_) << "a descriptor was left open";
        EXPECT_TRUE(Entries(scratch_).empty()) << "a file was left behind";
        std::filesystem::remove_all(scratch_);
    }

    // Options whose temporary files, if any, go to this test's scratch folder.
    MemoryLibraryOptions Options() const {
        MemoryLibraryOptions options;
        options.temp_directory = scratch_.c_str();
        return options;
    }

    bool Load(const std::vector<char> &image, const MemoryLibraryOptions &options, LoadedLibrary *library,
              std::string *error) {
        char text[kLoadErrorSize] = "";
        bool ok = LoadLibraryFromMemory(image.data(), image.size(), "tiny", options, library, text);
        *error = text;
        return ok;
    }

    std::vector<char> image_;
    std::string scratch_;
    size_t descriptors_ = 0;
};

TEST_F(MemoryLibraryTest, LoadsThroughMemoryFile) {
    LoadedLibrary library;
    std::string error;
    ASSERT_TRUE(Load(image_, Options(), &library, &error)) << error;
    EXPECT_EQ(library.source, LibrarySource::kMemfd);
    EXPECT_EQ(Call(library.handle, "tiny_answer"), 42);
    EXPECT_FALSE(Mappings("/memfd:tiny").empty());
}

// Each load closes its descriptor, so the next load gets the same number and
// thus the same /proc path; it must still get a copy of its own.
TEST_F(MemoryLibraryTest, RepeatedLoadsGetCopiesOfTheirOwn) {
    for (bool memfd : {true, false}) {
        MemoryLibraryOptions options = Options();
        options.try_memfd = memfd;
        LoadedLibrary first, second;
        std::string error;
        ASSERT_TRUE(Load(image_, options, &first, &error)) << error;
        ASSERT_EQ(Call(first.handle, "tiny_count"), 1);
        ASSERT_TRUE(Load(image_, options, &second, &error)) << error;
        EXPECT_NE(first.handle, second.handle) << "memfd " << memfd;
        EXPECT_EQ(Call(second.handle, "tiny_count"), 1) << "memfd " << memfd;
        EXPECT_EQ(Call(first.handle, "tiny_count"), 2) << "memfd " << memfd;
    }
}

TEST_F(MemoryLibraryTest, FallsBackToAnUnlinkedTemporaryFile) {
    struct Case {
        const char *label;
        const char *fd_directory;
        bool try_memfd;
        bool from_environment;  // temporary folder from $TMPDIR
    };
    const Case cases[] = {
        {"no /proc", "/nonexistent-proc/self/fd", true, false},
        {"memfd not tried", "/proc/self/fd", false, false},
        {"folder from TMPDIR", "/proc/self/fd", false, true},
    };
    const char *saved = getenv("TMPDIR");
    std::string saved_tmpdir = saved == nullptr ? "" : saved;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        MemoryLibraryOptions options = Options();
        options.fd_directory = c.fd_directory;
        options.try_memfd = c.try_memfd;
        if (c.from_environment) {
            options.temp_directory = nullptr;
            setenv("TMPDIR", scratch_.c_str(), 1);
        }
        size_t mapped = Mappings(scratch_ + "/varnex-tiny-").size();
        LoadedLibrary library;
        std::string error;
        bool ok = Load(image_, options, &library, &error);
        if (saved == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(library.source, LibrarySource::kTempFile);
        EXPECT_EQ(Call(library.handle, "tiny_answer"), 42);
        // Mapped from the scratch folder, and already gone from it.
        std::vector<std::string> maps = Mappings(scratch_ + "/varnex-tiny-");
        ASSERT_GT(maps.size(), mapped);
        EXPECT_NE(maps.back().find("(deleted)"), std::string::npos) << maps.back();
    }
}

TEST_F(MemoryLibraryTest, BadImagesFailCleanlyBothWays) {
    std::string text;
    while (text.size() < 200)
        text += "not a shared library\n";
    struct Case {
        const char *label;
        std::vector<char> image;
        const char *message;  // regular expression
    };
    auto cut = [this](size_t size) { return std::vector<char>(image_.begin(), image_.begin() + size); };
    std::vector<char> wrong_class = image_;
    // The class of the other platform (32-bit for a 64-bit build and back).
    const bool image_is_64 = image_[EI_CLASS] == ELFCLASS64;
    wrong_class[EI_CLASS] = image_is_64 ? ELFCLASS32 : ELFCLASS64;
    const std::string wrong_class_message = std::string("couldn't load tiny: /\\S+: wrong ELF class: ") +
                                            (image_is_64 ? "ELFCLASS32" : "ELFCLASS64");
    const Case cases[] = {
        {"empty", {}, "couldn't load tiny: empty library image"},
        {"text", std::vector<char>(text.begin(), text.end()), "couldn't load tiny: not an ELF file"},
        {"cut in the ELF header", cut(20), "couldn't load tiny: not an ELF file"},
        {"cut in the program headers", cut(100),
         "couldn't load tiny: truncated or damaged image \\(program headers outside its 100 bytes\\)"},
        {"cut in a segment", cut(InsideLastSegment(image_)),
         "couldn't load tiny: truncated or damaged image \\(a segment ends past its [0-9]+ bytes\\)"},
        {"other class", wrong_class, wrong_class_message.c_str()},
    };
    for (const Case &c : cases) {
        for (bool memfd : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (memfd ? " memfd" : " temporary file"));
            MemoryLibraryOptions options = Options();
            options.try_memfd = memfd;
            LoadedLibrary library;
            std::string error;
            EXPECT_FALSE(Load(c.image, options, &library, &error));
            // A bad library is reported as such, not blamed on the fallback.
            EXPECT_TRUE(std::regex_match(error, std::regex(c.message))) << error;
        }
    }
}

// Cut short anywhere, an image loads (when only unused trailing bytes are
// gone) or fails with a message; it never brings the process down, neither
// in the loader nor while the libraries it needs are listed.
TEST_F(MemoryLibraryTest, ImagesCutAnywhereNeverCrash) {
    int loaded = 0;
    MemoryLibraryOptions options = Options();
    static bool (*const visit)(void *, const char *) = [](void *, const char *soname) {
        return strlen(soname) > 0;
    };
    options.prepare = [](void *, const unsigned char *image, size_t size, char *) {
        ForEachNeededLibrary(image, size, visit, nullptr);
        return true;
    };
    for (size_t size = 1; size < image_.size(); size += size + 600 < image_.size() ? 97 : 1) {
        std::vector<char> image(image_.begin(), image_.begin() + size);
        // Listed without the loader's checks as well.
        ForEachNeededLibrary(reinterpret_cast<const unsigned char *>(image.data()), image.size(), visit,
                             nullptr);
        LoadedLibrary library;
        std::string error;
        if (Load(image, options, &library, &error)) {
            ++loaded;
            EXPECT_EQ(Call(library.handle, "tiny_answer"), 42) << "cut at " << size;
            dlclose(library.handle);
        } else {
            EXPECT_EQ(error.rfind("couldn't load tiny: ", 0), 0u) << error;
        }
    }
    EXPECT_GT(loaded, 0);
}

TEST_F(MemoryLibraryTest, NeitherWayAvailableSaysWhy) {
    MemoryLibraryOptions options;
    options.fd_directory = "/nonexistent-proc";
    options.temp_directory = "/nonexistent-tmp";
    LoadedLibrary library;
    std::string error;
    EXPECT_FALSE(Load(image_, options, &library, &error));
    EXPECT_TRUE(std::regex_match(
        error, std::regex("couldn't load tiny: no usable memory file \\(/nonexistent-proc/[0-9]+: "
                          "No such file or directory\\); couldn't create a temporary file in "
                          "/nonexistent-tmp: No such file or directory")))
        << error;
}

}  // namespace
}  // namespace varnex
