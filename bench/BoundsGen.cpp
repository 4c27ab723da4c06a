// Writes the patches that bench/bounds.sh times: shapes that cost the
// program far more than their size would suggest if a bound slipped.
//
//   edits-ascending   one-byte edits of a 32 MiB file, in rising order
//   edits-pingpong    the same edits, alternating between two places 2 MiB
//                     apart, so that each one lands far from the last
//   folders-make      one new file under 2,000 new nested folders
//   folders-undo      the same, then an invalid record: the patch is undone
//
// Each lies in DIR/SHAPE/patch2.0.16.qd4, for the game tree in DIR/game at
// build 2.0.15.
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/run/Version.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qd4;

namespace {

constexpr std::int64_t kFileSize = 32 << 20;
constexpr std::int64_t kApart = 2 << 20;
constexpr int kEdits = 100000;
constexpr int kFolders = 2000;
constexpr const char* kTarget = "data/big.bin";

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// The edit list that writes one byte at each absolute offset, in that order.
std::vector<CModiElement> EditsAt(const std::vector<std::int64_t>& offsets)
{
    std::vector<CModiElement> elements;
    std::int64_t nPos = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        elements.push_back({static_cast<std::int32_t>(offsets[i] - nPos), std::string(1, char('A' + i % 26))});
        nPos = offsets[i] + 1;
    }
    return elements;
}

void WriteShape(const fs::path& out, const char* pszShape, const std::vector<CPatchRecord>& records)
{
    fs::create_directories(out / pszShape);
    WritePatchFile((out / pszShape / PatchFileName(16)).string(), PatchHeader{QDBZ, PackBuild(16), 0}, records);
}

int Generate(const fs::path& out)
{
    fs::remove_all(out / "game");
    std::string content(kFileSize, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    WriteBytes(out / "game" / kTarget, content);
    WriteBytes(out / "game" / "update.ini", "[Setting]\r\nVersion=2.0.15\r\n");

    // Pairs of places kApart apart, walking up through the first part of the
    // file: the ping-pong order visits a pair's two places one after the
    // other, the ascending order visits every place in rising order.
    const std::int64_t nStep = (kFileSize - kApart) / (kEdits / 2);
    std::vector<std::int64_t> pingpong;
    for (int i = 0; i < kEdits / 2; ++i) {
        pingpong.push_back(i * nStep);
        pingpong.push_back(i * nStep + kApart);
    }
    std::vector<std::int64_t> ascending = pingpong;
    std::sort(ascending.begin(), ascending.end());
    WriteShape(out, "edits-ascending", {CPatchRecord::Modify(kTarget, kFileSize, EditsAt(ascending))});
    WriteShape(out, "edits-pingpong", {CPatchRecord::Modify(kTarget, kFileSize, EditsAt(pingpong))});

    std::string strDeep;
    for (int i = 0; i < kFolders; ++i)
        strDeep += "d/";
    strDeep += "f.txt";
    const CPatchRecord deep = CPatchRecord::Add(strDeep, "deep");
    CPatchRecord invalid = CPatchRecord::Add("after.txt", "x");
    invalid.dwType = 0x21444142; // no record type
    WriteShape(out, "folders-make", {deep});
    WriteShape(out, "folders-undo", {deep, invalid});
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "--out") {
        std::fputs("usage: qd4bench_bounds_gen --out DIR\n", stderr);
        return 2;
    }
    try {
        return Generate(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qd4bench_bounds_gen: %s\n", e.what());
        return 1;
    }
}
