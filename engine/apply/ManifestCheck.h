// Checking the game directory against a patch's manifest: the files it
// edits before the first write, the files it wrote before the commit.
#pragma once

#include "engine/UpdateError.h"
#include "engine/format/Manifest.h"
#include "platform/FileToRead.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class CGameDirectory;
class CWrittenFiles;

// What a file named in a manifest is found to be.
struct CFoundFile {
    bool bExists = false;   // a regular file (or a link to one) is there
    bool bReadable = false; // and it could be read whole
    CFileState state;       // when readable; a file whose length is not the
                            // expected one is not read, its hash left zero
};

// What each file of a build's listing is found to be: its name (as stored in
// a record: GBK, '/' or '\\' between levels) found beneath gameDir the way a
// record's name is found, and its content hashed, on up to nThreads threads.
// onFound(i) is called as file i is done: one call at a time, from whichever
// thread hashed it.
std::vector<CFoundFile> FindBuildFiles(CGameDirectory& gameDir, const std::vector<CManifestFile>& files,
                                       unsigned nThreads, const std::function<void(std::size_t)>& onFound = {});

// The manifest at the end of the patch file; std::nullopt when it has none
// that parses, or cannot be opened.
std::optional<CManifest> ReadPatchManifest(CPosixCalls& calls, const CFileToRead& file);

// Asked by the checks below on the calling thread, between files and
// between the pieces of a large file: true ends a check early. Its result
// then says nothing, and the caller ends the patch as stopped.
using StopRequested = std::function<bool()>;

// Before the patch's first write: every file an edit record of manifest
// expects (the first record of each name: a later one expects what the
// patch itself made) must have the length and hash the manifest gives. A
// file that exists but cannot be read is left to its record's own message.
// Otherwise the one message naming the first file that differs or is missing.
// The files are hashed on up to nThreads threads.
CUpdateResult CheckEditTargets(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest,
                               unsigned nThreads = 1, const StopRequested& stopRequested = {});

// Before the commit: every file a record of manifest wrote must have the
// length and hash its last record gives. A file written whole is taken as
// written noted it, the others are read. Otherwise the one message naming
// the first that differs. The files are hashed on up to nThreads threads.
CUpdateResult CheckWrittenFiles(const std::string& strPatchName, CGameDirectory& gameDir, const CManifest& manifest,
                                const CWrittenFiles& written, unsigned nThreads = 1,
                                const StopRequested& stopRequested = {});

} // namespace qd4
