// Package: compression command zlib.
//
// zlib adler32|crc32 data ?start?       continuable checksums, signed results
// zlib compress|deflate data ?level?    one-shot, zlib format or raw deflate
// zlib decompress|inflate data ?size?   one-shot, output room doubled as needed
// zlib sdecompress|sinflate name ?n?    creates the stream decompressor `name`
//                                       with the subcommands fill and drain
//
// Loading the package replaces an existing `zlib` command (Tcl 8.6 has one in
// its core). The old command is kept as a hidden command and still serves its
// own subcommands gzip, gunzip, stream and push, so scripts written for the
// core command keep working.
#pragma once

#include <tcl.h>

// Creates the command ::zlib in `interp` and provides package zlib 1.1 unless
// the interpreter already provides a zlib package. Loading again is harmless.
extern "C" int Zlib_Init(Tcl_Interp *interp);
