// libFuzzer target for the loader: the input is opened as a datafile and
// loaded as a stream image; every value is read and the storage saved.
// Nothing may crash, read out of bounds, hang or allocate without bound.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mk/mk.h"

namespace {

class NullStream : public c4_Stream {
public:
    int Read(void *, int) override { return 0; }
    bool Write(const void *, int) override { return true; }
};

class BytesStream : public c4_Stream {
public:
    BytesStream(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    int Read(void *buf, int len) override {
        size_t n = std::min(size_t(len), size_ - pos_);
        memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return int(n);
    }
    bool Write(const void *, int) override { return false; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Reads every value, up to a budget of values (a damaged file may declare
// billions of default rows).
void Walk(const c4_View &view, long *budget) {
    for (int r = 0; r < view.GetSize() && *budget > 0; ++r) {
        for (int p = 0; p < view.NumProperties() && --*budget > 0; ++p) {
            switch (view.Property(p).type) {
                case 'I':
                    view.GetInt(r, p);
                    break;
                case 'L':
                    view.GetLong(r, p);
                    break;
                case 'F':
                case 'D':
                    view.GetDouble(r, p);
                    break;
                case 'S':
                    view.GetString(r, p);
                    break;
                case 'B':
                    view.GetBytes(r, p);
                    break;
                case 'V':
                    Walk(view.GetSubview(r, p), budget);
                    break;
            }
            view.ItemSize(r, p);
        }
    }
}

void WalkStorage(c4_Storage &s) {
    long budget = 200000;
    for (const std::string &name : s.ViewNames())
        Walk(s.View(name), &budget);
    NullStream out;
    if (budget > 0) s.SaveTo(out);
}

std::string ScratchFile() {
    char name[64];
    snprintf(name, sizeof name, "/tmp/mk-fuzz-%d.mk", int(getpid()));
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = ScratchFile();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    {
        std::string why;
        c4_Storage::EndOfData(path.c_str(), &why);
        c4_Storage s(path.c_str(), 0);
        WalkStorage(s);
    }
    {
        c4_Storage s;
        BytesStream in(data, size);
        if (s.LoadFrom(in)) WalkStorage(s);
    }
    return 0;
}
