// Writing a kit's payload database: the files of a tree are read (host
// files in chunks, compressed by a pool of threads while the next are read;
// files of a base kit as they are stored) and written in payload order,
// each directory's columns as soon as its files are all there, then the
// dirs view and the database's end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/wrap/host_scan.h"
#include "tools/wrap/output_file.h"
#include "tools/wrap/tree.h"
#include "trust/manifest.h"

class DeflatePool;

// The small files of a scan, read and compressed by the pool's workers in
// batches while the scan goes on: each file's bytes go into hostBytes (by
// Finish) and its compression into hostDeflate, which WritePayload takes
// as it would have compressed the file itself.
class EarlyReader : public SmallFileReader {
public:
    explicit EarlyReader(DeflatePool *pool);
    void Take(const TreeFile &file, int fd) override;
    void Finish() override;

private:
    DeflatePool *pool_;
    int maxOpen_;
    std::vector<std::pair<const TreeFile *, std::shared_ptr<ChunkTask>>> taken_;
};

// Appends the payload database of the tree to out, compressing on pool.
// With progress, a wrap that takes a while shows its progress on standard
// error. False with a message. With contents, also the SHA-256 of every
// file's uncompressed bytes by its path in the kit, hashed as the bytes go
// by (a signed kit's manifest needs them; no second pass over the files).
bool WritePayload(const TreeDir &root, OutputFile *out, DeflatePool *pool, bool progress, std::string *error,
                  std::map<std::string, trust::Hash> *contents = nullptr);
