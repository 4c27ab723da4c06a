// qd4fuzz_seeds DIR: writes the fuzzer's seed patches, one file each, made by
// the patch writer: every record kind, the trailers around the end of the
// body, edit lists that seek every way, and the records that must be refused.
// Each is small, so that mutations stay cheap.
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace qd4;

namespace {

constexpr PackedVersion kVersion = 0x02000005;

// A record whose fields may lie: dwNameLength and dwDataLength as given.
std::string RawRecord(std::uint32_t dwType, std::uint32_t dwFinal, std::uint32_t c, const std::string& name,
                      std::uint32_t f, const std::string& data)
{
    return Fixed32Bytes(dwType) + Fixed32Bytes(dwFinal) + Fixed32Bytes(c) + name + Fixed32Bytes(f) + data;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: qd4fuzz_seeds DIR\n", stderr);
        return 2;
    }
    const std::string strDir = argv[1];
    std::filesystem::create_directories(strDir);
    const PatchHeader header{QDBZ, kVersion, 0};
    int nSeed = 0;
    auto seed = [&](const std::vector<CPatchRecord>& records, const std::string& strTrailer = std::string(4, '\0')) {
        WritePatchFile(strDir + "/seed-" + std::to_string(++nSeed) + ".qd4", header, records, strTrailer, 1);
    };
    auto raw = [&](const std::string& body) {
        WriteRawPatchFile(strDir + "/seed-" + std::to_string(++nSeed) + ".qd4", header, body, 1);
    };

    const std::string gbkTable = "\xca\xfd\xbe\xdd/\xb1\xed.txt"; // 数据/表.txt
    try {
        // ADDF: new, nested new directories, replacing, read-only, other case, empty, a directory, GBK.
        seed({CPatchRecord::Add("new.dat", "fresh content")});
        seed({CPatchRecord::Add("x/y/z/deep.dat", std::string(100, 'z')),
              CPatchRecord::Add("/lead/slash.dat", "lead")});
        seed({CPatchRecord::Add("a.dat", "replaced"), CPatchRecord::Add("ro.dat", "was read-only"),
              CPatchRecord::Add("mixed.dat", "case"), CPatchRecord::Add("data\\sub\\c.txt", "back")});
        seed({CPatchRecord::Add("data/b.dat", ""), CPatchRecord::Add("dir.dat", "onto a directory")});
        seed({CPatchRecord::Add(gbkTable, "\xd6\xd0\xce\xc4"), CPatchRecord::Add("\xbf\x5c/\x94\x5c.bin", "5c")});

        // MODI: forward, backward, past the end, count 0, empty list, cut, extend.
        seed({CPatchRecord::Modify("a.dat", 300, {{100, "abcd"}, {0, "efgh"}, {-4, "WXYZ"}})});
        seed({CPatchRecord::Modify("data/b.dat", 40, {{30, "past the end"}, {5, ""}})});
        seed({CPatchRecord::Modify("Mixed.DAT", 10, {}), CPatchRecord::Modify("ro.dat", 2000, {{1, "r"}})});
        seed({CPatchRecord::Modify("a.dat", 300, {{10, "x"}, {-20, "before the start"}})});
        seed({CPatchRecord::Modify("a.dat", 0x80000000u, {{0, "huge length"}})});
        seed({CPatchRecord::Modify("missing.dat", 4, {{0, "none"}})});
        seed({CPatchRecord::Modify(gbkTable, 8, {{2, "TT"}})});

        // Through the links of the scratch game directory, inside and outside.
        seed({CPatchRecord::Add("in/c.txt", "inside"), CPatchRecord::Add("abs.dat", "absolute inside"),
              CPatchRecord::Add("out/sub/x.dat", "outside")});
        seed({CPatchRecord::Modify("in/C.TXT", 3, {{0, "I"}}), CPatchRecord::Modify("cfg.ini", 1, {{0, "O"}})});
        seed({CPatchRecord::Add("data/up/new.dat", "up"), CPatchRecord::Add("cfg.ini", "replace")});

        // Both kinds in one patch, then the trailers around the end of the body.
        const std::vector<CPatchRecord> two{CPatchRecord::Add("new.dat", "1"),
                                            CPatchRecord::Modify("a.dat", 5, {{1, "2"}})};
        for (std::size_t nTrailer : {0, 1, 12, 13, 20})
            seed(two, std::string(nTrailer, '\0'));
        seed({}, "");
        seed({}, std::string(12, '\x7f'));

        // Records that must be refused before anything is touched.
        seed({CPatchRecord{0x12345678, 0, "a.dat", "bad type"}});
        seed({CPatchRecord::Add("../escape.dat", "out"), CPatchRecord::Add("data/../../escape.dat", "out")});
        seed({CPatchRecord::Add("/", "only a separator"), CPatchRecord::Add("./.", "dots")});
        seed({CPatchRecord::Add("\xff\xff.dat", "not GBK")});
        raw(RawRecord(ADDF, 0, 3, "abc", 1, "x") + std::string(4, '\0'));                 // name without its zero
        raw(RawRecord(ADDF, 0, 0, "", 1, "x") + std::string(4, '\0'));                    // no name at all
        raw(RawRecord(MODI, 4, 6, "a.dat", 10, Fixed32Bytes(0) + Fixed32Bytes(9) + "ab") + std::string(4, '\0')); // ragged list
        raw(RawRecord(MODI, 4, 6, "a.dat", 5, Fixed32Bytes(0) + "x") + std::string(4, '\0'));     // head cut short
        raw(RawRecord(ADDF, 0, 0x7FFFFFF0u, "new", 0, ""));                               // name too long to hold
        raw(RawRecord(ADDF, 0, 8, std::string("big.dat", 8), 0x7FFFFFF0u, "little"));      // data too long
        raw(RawRecord(ADDF, 0, 8, std::string("big.dat", 8), 1000000, "claims much"));     // data the stream lacks
        raw(std::string(5, 'F'));                                                          // cut in the head
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qd4fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
