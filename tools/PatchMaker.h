// Making the patch file that takes one game tree to another.
#pragma once

#include "tools/TreeDiff.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qd4::tool {

struct CMakeOptions {
    std::string strOldDir;
    std::string strNewDir;
    int nBuild = 0;        // 1..65535; the patch produces version 2.0.nBuild
    std::string strOutput; // the patch file to write
    int nBlockSize = 9;    // bzip2's block size, 1..9 (times 100 000 bytes)
    bool bManifest = true; // a manifest block after the compressed stream
    // Threads that compress, hash and compare side by side; 0 is one per
    // core. The patch's bytes are the same for every count.
    unsigned nThreads = 0;
};

struct CMakeProgress {
    std::size_t nFilesDone = 0;
    std::size_t nFiles = 0;
    std::uint64_t nBytesDone = 0;
    std::uint64_t nBytes = 0;
};

struct CMakeSummary {
    std::size_t nNew = 0;       // ADDF records of files only in the new tree
    std::size_t nReplaced = 0;  // ADDF records of changed files
    std::size_t nModified = 0;  // MODI records
    std::size_t nUnchanged = 0; // files left out
    std::uint64_t nBodyBytes = 0; // the body before compression, trailer included
    std::uint64_t nFileBytes = 0; // the patch file as written
    std::uint64_t nManifestBytes = 0; // of which the manifest block
    // What the patch cannot carry (files to delete, empty directories) and
    // names that the game's platform will match to others.
    std::vector<std::string> warnings;
};

// Writes the patch of build nBuild that takes a tree equal to strOldDir to
// one equal to strNewDir: ADDF for new files and for changed files whose edit
// list would not be clearly smaller, MODI for the others, unchanged files left
// out, records sorted by their stored name so that equal trees give equal
// bytes. The file appears at strOutput only when whole.
// Throws CMakeError, naming the file at fault, for a tree the format cannot
// carry (a name GBK cannot hold, a symbolic link, a record of 2 GiB or more,
// a file where the other tree has a directory, two names that differ only in
// case), for an output inside either tree, and for failed reads and writes;
// strOutput is then left as it was. onProgress is called as files
// are compared and written. With options.bManifest the stream is followed
// by a manifest (engine/format/Manifest.h) of every record and of the whole
// new tree; the records are the same either way.
CMakeSummary MakePatch(const CMakeOptions& options,
                       const std::function<void(const CMakeProgress&)>& onProgress = {});

} // namespace qd4::tool
