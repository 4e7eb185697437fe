// Helpers shared by the engine tests: scratch files, file bytes, memory
// streams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mk/mk.h"

namespace mktest {

// A fresh directory per test, removed afterwards.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mktest-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

inline std::string ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef MK_FIXTURES
// The Metakit fixture files (*.mk), in name order: new ones are picked up
// without code changes.
inline std::vector<std::filesystem::path> FixtureFiles() {
    std::vector<std::filesystem::path> found;
    for (const auto &e : std::filesystem::directory_iterator(MK_FIXTURES)) {
        if (e.path().extension() == ".mk") found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}
#endif

inline void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string FromHex(const std::string &hex) {
    std::string out;
    std::string digits;
    for (char c : hex) {
        if (isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string FixturePath(const std::string &name) {
    return std::string(MK_FIXTURES) + "/" + name;
}

// A stream over a string; reads stop after `limit` bytes when given, and
// each read returns at most `chunk` bytes.
class StringStream : public c4_Stream {
public:
    explicit StringStream(std::string data = "", size_t chunk = 1 << 20)
        : data_(std::move(data)), chunk_(chunk) {}
    int Read(void *buf, int len) override {
        size_t n = std::min({size_t(len), data_.size() - pos_, chunk_});
        memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return int(n);
    }
    bool Write(const void *buf, int len) override {
        data_.append(static_cast<const char *>(buf), len);
        return true;
    }
    const std::string &data() const { return data_; }
    size_t consumed() const { return pos_; }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace mktest
