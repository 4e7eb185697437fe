// An independent, strict reader of datafiles, written from the format notes
// (not from the engine): it checks the rules real Metakit depends on when
// it reads a file (column sizes that give a width, L and D at 8 bytes per
// row, sizes columns that add up, subview columns consumed exactly, columns
// inside the database and not overlapping, tails and header) and returns
// the values as a Tcl list, so that what the engine wrote can be compared
// with what the engine (or a model of it) holds.
#pragma once

#include <string>

class c4_Storage;

namespace mkformat {

// Where the database lies in its file (absolute offsets) and the length its
// header holds.
struct Extent {
    long long base = 0;
    long long end = 0;
    long long headerLength = 0;
};

// Reads the database at the end of the file at path (with the columns of an
// aside storage file when asidePath is not empty). On success *out is the
// list {description {view rows view rows ...}}: rows is a list of rows, a
// row the list of its values in layout order: I and L as decimal numbers, F
// and D as Tcl prints the double, S and B as hex of the stored bytes (S
// without its 00), a subview as its rows. False with *error naming the first
// rule broken.
bool ReadStrict(const std::string &path, const std::string &asidePath, std::string *out, std::string *error,
                Extent *extent = nullptr);

// The same list built from an open storage through the engine's API
// (stored properties and views only).
std::string StorageValues(const c4_Storage &storage);

}  // namespace mkformat
