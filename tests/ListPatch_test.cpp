// Listing patch files: what the records hold, and damaged files told apart
// with the texts the update program shows for them.
#include "engine/format/Manifest.h"
#include "engine/format/PatchWriter.h"
#include "platform/FileName.h"
#include "tests/TestSupport.h"
#include "tools/PatchList.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace qd4;
using namespace qd4::test;
using namespace qd4::tool;
using CJson = nlohmann::ordered_json;

namespace {

// The extra field must appear unchanged in both the text and the JSON listing.
const PatchHeader kHeader{QDBZ, 0x02000011u, 0xDEADBEEFu}; // 2.0.17

std::string Gbk(const std::string& strUtf8)
{
    // value() throws std::bad_optional_access when the text cannot be held in GBK, so a bad
    // constant fails before any test runs.
    return Utf8ToGbk(strUtf8).value();
}

// The first name is stored in GBK and must be listed in UTF-8. The MODI record has three edits,
// one of them empty and one with a negative first field. The last ADDF has no data and a quote in
// its name. Data bytes total 9 + 31 + 0 = 40.
const std::vector<CPatchRecord> kRecords = {
    CPatchRecord::Add(Gbk("数据/地图.map"), "map bytes"),
    CPatchRecord::Modify("bin/game.exe", 123456, {{10, "abc"}, {100, ""}, {-3, "xyz!"}}),
    CPatchRecord::Add("say 'hi'.txt", ""),
};

struct CListed {
    int nStatus;
    std::string strOut;
    std::string strErr;
};

// ListPatch writes to the streams it is given, so the status and both outputs are captured without
// starting a process.
CListed List(const std::string& strPath, bool bJson)
{
    std::ostringstream out, err;
    int nStatus = ListPatch(strPath, bJson, out, err);
    return {nStatus, out.str(), err.str()};
}

bool Holds(const std::string& str, const std::string& strPart)
{
    return str.find(strPart) != std::string::npos;
}

TEST(ListPatchTest, ShowsHeaderRecordsAndSummary)
{
    CScratchDir dir;
    const std::string strPath = dir / "patch2.0.17.qd4";
    WritePatchFile(strPath, kHeader, kRecords);

    // The text listing is checked by substrings, so column layout is pinned only on the lines
    // listed below.
    const CListed text = List(strPath, false);
    EXPECT_EQ(text.nStatus, 0) << text.strErr;
    EXPECT_EQ(text.strErr, "");
    for (const char* psz : {"magic 0x5144425A (good), version 2.0.17, extra 0xDEADBEEF\n",
                            "ADDF             -            9         -  数据/地图.map\n",
                            "MODI        123456           31         3  bin/game.exe\n",
                            "ADDF             -            0         -  say 'hi'.txt\n",
                            "3 records (2 ADDF, 1 MODI, 0 other), 40 data bytes; the body ends normally\n"})
        EXPECT_TRUE(Holds(text.strOut, psz)) << psz << " not in\n" << text.strOut;

    const CListed json = List(strPath, true);
    EXPECT_EQ(json.nStatus, 0);
    const CJson doc = CJson::parse(json.strOut);
    // ordered_json keeps the order in which keys were written, so this list fixes the order of all
    // eight keys. manifest, signature and error must appear even when they have nothing to report.
    std::vector<std::string> keys;
    for (const auto& item : doc.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "header", "records", "summary", "manifest", "signature", "ok",
                                              "error"}));
    EXPECT_EQ(doc["file"], strPath);
    // versionValue is the header version as a number, 33554449 being 0x02000011, and extra is
    // 0xDEADBEEF written in decimal.
    EXPECT_EQ(doc["header"], CJson::parse(R"({"magic": "0x5144425A", "magicGood": true, "version": "2.0.17",
                                              "versionValue": 33554449, "extra": 3735928559})"));
    EXPECT_EQ(doc["records"], CJson::parse(R"([
        {"kind": "ADDF", "name": "数据/地图.map", "dataLength": 9},
        {"kind": "MODI", "name": "bin/game.exe", "finalLength": 123456, "dataLength": 31, "elements": 3},
        {"kind": "ADDF", "name": "say 'hi'.txt", "dataLength": 0}])"));
    EXPECT_EQ(doc["summary"],
              CJson::parse(R"({"records": 3, "addf": 2, "modi": 1, "dataBytes": 40, "ended": true,
                               "noTrailer": false})"));
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["error"], nullptr);
}

// Names from a patch or a directory reach the terminal with their control
// characters escaped; the JSON escapes them its own way and shows bytes that
// are not UTF-8 as U+FFFD.
TEST(ListPatchTest, ControlCharactersAndForeignBytesInNames)
{
    CScratchDir dir;
    // The file name holds a byte that is not UTF-8 and an escape sequence ended by BEL. The
    // records add ESC and DEL inside one name and, in the other, bytes that are not valid GBK.
    const std::string strPath = dir / "patch\xff\x1b]0;title\x07.qd4";
    WritePatchFile(strPath, kHeader,
                   {CPatchRecord::Add("a\x1b[2Jb\x7f.txt", "x"), CPatchRecord::Add("\x81\x30" "bad", "y")});

    // The name that is not GBK makes the patch invalid, and the error names the file.
    const CListed text = List(strPath, false);
    EXPECT_EQ(text.nStatus, 1);
    // The text listing writes each control or stray byte as \x and two hex digits, so no raw ESC
    // reaches the terminal. The name that is not GBK is shown as escaped bytes and marked invalid.
    for (const char* psz : {"patch\\xff\\x1b]0;title\\x07.qd4: magic",
                            "a\\x1b[2Jb\\x7f.txt  [invalid: the name holds a control character]\n",
                            "\\x810bad  [invalid"})
        EXPECT_TRUE(Holds(text.strOut, psz)) << psz << " not in\n" << text.strOut;
    EXPECT_EQ(text.strErr, "qd4tool list: patch\\xff\\x1b]0;title\\x07.qd4含有不合法的数据节!\n");
    EXPECT_FALSE(Holds(text.strOut, "\x1b")) << text.strOut;

    const CListed json = List(strPath, true);
    EXPECT_FALSE(Holds(json.strOut, "\x1b")) << json.strOut;
    const CJson doc = CJson::parse(json.strOut);
    // In JSON the file name's 0xFF byte becomes U+FFFD, EF BF BD in UTF-8, while the control
    // characters stay as they are and the JSON encoder escapes them itself.
    EXPECT_EQ(doc["file"], (dir / "patch\xEF\xBF\xBD\x1b]0;title\x07.qd4"));
    EXPECT_EQ(doc["records"][0]["name"], "a\x1b[2Jb\x7f.txt");
    EXPECT_EQ(doc["records"][1]["name"], nullptr);
    // With no readable name, the record gives its raw bytes in hex: 81 30, then the letters of
    // "bad".
    EXPECT_EQ(doc["records"][1]["nameBytes"], "8130626164");

    // The error names the file; the terminal gets it escaped too.
    const CListed missing = List(dir / "gone\x1b[31m.qd4", false);
    EXPECT_EQ(missing.nStatus, 1);
    EXPECT_TRUE(Holds(missing.strErr, "gone\\x1b[31m.qd4")) << missing.strErr;
    EXPECT_FALSE(Holds(missing.strErr, "\x1b")) << missing.strErr;
}

struct CDamageCase {
    const char* pszWhat;
    const char* pszFile;
    std::function<void(const std::string& strPath)> write;
    const char* pszError; // %s stands for the file's bare name
    bool bFirstListed;    // the record before the damage is still shown
};

// The update program's texts, then the cause or the advice to download the
// patch again; a listing never speaks of the game running.
TEST(ListPatchTest, DamagedFilesFailWithTheTextsOfTheUpdateProgram)
{
    // These are the first and second records encoded on their own, spliced by hand below to cut
    // the stream, or to damage a record, at a chosen byte.
    const std::string strGood = EncodeUpdateSec(kRecords[0]);
    const std::string strSecond = EncodeUpdateSec(kRecords[1]);
    const CDamageCase cases[] = {
        {"missing", "patch2.0.17.qd4", [](const std::string&) {},
         "打开更新数据文件[%s]失败!\n原因：文件或目录不存在。", false},
        {"shorter than a header", "patch2.0.17.qd4", [](const std::string& p) { WriteFile(p, "ZBDQ\x11"); },
         "读取 %s 文件头信息失败\n补丁文件已损坏或不完整，请重新下载。", false},
        {"wrong magic", "patch2.0.17.qd4",
         [](const std::string& p) { WritePatchFile(p, PatchHeader{0x12345678u, 0x02000011u, 0}, kRecords); },
         "%s 不是合法的更新文件\n该文件不是更新补丁，请下载正确的补丁文件。", false},
        {"a version that is not the name's", "patch2.0.18.qd4",
         [](const std::string& p) { WritePatchFile(p, kHeader, kRecords); }, "%s 版本号不正确!", true},
        {"not bzip2 behind the header", "patch2.0.17.qd4",
         [](const std::string& p) {
             // A 12-byte header followed by plain text, so the reader finds no compressed stream
             // behind it.
             std::string str(12, '\0');
             kHeader.Encode(reinterpret_cast<unsigned char*>(str.data()));
             WriteFile(p, str + "plain text, not compressed at all");
         },
         "读取UpdateSec头出错\n补丁文件已损坏或不完整，请重新下载。", false},
        {"the stream ends within a name", "patch2.0.17.qd4",
         [&](const std::string& p) { WriteRawPatchFile(p, kHeader, strGood + strSecond.substr(0, 15)); },
         "读取UpdateSec 长度出错\n补丁文件已损坏或不完整，请重新下载。", true},
        {"the stream ends within a payload", "patch2.0.17.qd4",
         [&](const std::string& p) {
             WriteRawPatchFile(p, kHeader, strGood + strSecond.substr(0, strSecond.size() - 5));
         },
         "读取UpdateSec Data出错\n补丁文件已损坏或不完整，请重新下载。", true},
        {"an unknown record type", "patch2.0.17.qd4",
         [&](const std::string& p) {
             std::string strBad = strSecond;
             // Overwriting the first byte of the second record gives it a type the reader does not
             // know.
             strBad[0] = 'X';
             WriteRawPatchFile(p, kHeader, strGood + strBad + std::string(4, '\0'));
         },
         "%s含有不合法的数据节!", true},
        {"an edit list that runs past its data", "patch2.0.17.qd4",
         [&](const std::string& p) {
             CPatchRecord rec = kRecords[1];
             // Writing 1000 at byte 4 of the MODI data makes the edit list claim more bytes than
             // the record holds.
             EncodeFixed32(reinterpret_cast<unsigned char*>(rec.data.data()) + 4, 1000);
             WritePatchFile(p, kHeader, {kRecords[0], rec});
         },
         "%s含有不合法的数据节!", true},
        {"no trailer", "patch2.0.17.qd4",
         [&](const std::string& p) { WriteRawPatchFile(p, kHeader, strGood + strSecond); }, "读取UpdateSec头出错", true},
        {"a device name", "patch2.0.17.qd4",
         [&](const std::string& p) {
             // The second record's name carries a device name, which must be refused as an invalid
             // section after the first record is listed.
             WritePatchFile(p, kHeader, {kRecords[0], CPatchRecord::Add("data/nul.txt", "x")});
         },
         "%s含有不合法的数据节!", true},
        {"a name that leaves the game directory", "patch2.0.17.qd4",
         [&](const std::string& p) {
             // The two ".." levels climb above the game directory, so this name is refused as an
             // invalid section too.
             WritePatchFile(p, kHeader, {kRecords[0], CPatchRecord::Add("data/../../x", "x")});
         },
         "%s含有不合法的数据节!", true},
    };
    for (const CDamageCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir dir;
        const std::string strPath = dir / c.pszFile;
        c.write(strPath);
        std::string strError = c.pszError;
        // Only the first %s is replaced, and it is replaced with the bare file name, not the full
        // path.
        if (std::size_t nAt = strError.find("%s"); nAt != std::string::npos)
            strError.replace(nAt, 2, c.pszFile);

        const CListed text = List(strPath, false);
        EXPECT_EQ(text.nStatus, 1);
        EXPECT_EQ(text.strErr, "qd4tool list: " + strError + "\n");
        // The first record is listed only when the damage lies after it. A missing file, a short
        // header or a failed stream start lists nothing.
        EXPECT_EQ(Holds(text.strOut, "数据/地图.map"), c.bFirstListed) << text.strOut;
        const bool bNoTrailer = std::string(c.pszWhat) == "no trailer";
        EXPECT_EQ(Holds(text.strOut, "; no trailer: the body ends right after its last record\n"), bNoTrailer)
            << text.strOut;

        const CListed json = List(strPath, true);
        EXPECT_EQ(json.nStatus, 1);
        const CJson doc = CJson::parse(json.strOut);
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["error"], strError);
        // The emptiness check comes first, so a listing with no records counts as not showing the
        // first one.
        EXPECT_EQ(!doc["records"].empty() && doc["records"][0]["name"] == "数据/地图.map", c.bFirstListed);
        EXPECT_EQ(doc["summary"]["noTrailer"], bNoTrailer);
    }
}

// A file cut short anywhere in its compressed stream is never taken as whole.
TEST(ListPatchTest, TruncatedFilesAreNeverWhole)
{
    CScratchDir dir;
    const std::string strPath = dir / "patch2.0.17.qd4";
    std::vector<CPatchRecord> records = kRecords;
    // 300000 repeated bytes and a marker make the compressed stream long enough that the half-way
    // and one-short cuts land inside it. A cut at 13 keeps the 12-byte header and one byte more.
    records.push_back(CPatchRecord::Add("big.bin", std::string(300000, 'q') + "end"));
    WritePatchFile(strPath, kHeader, records);
    const std::string strWhole = ReadFile(strPath);
    // Wherever the cut falls, the listing must report an UpdateSec read error and say the body
    // does not end normally.
    for (std::size_t nCut : {std::size_t(13), strWhole.size() / 2, strWhole.size() - 1}) {
        SCOPED_TRACE(nCut);
        WriteFile(strPath, strWhole.substr(0, nCut));
        const CListed text = List(strPath, false);
        EXPECT_EQ(text.nStatus, 1);
        EXPECT_TRUE(Holds(text.strErr, "读取UpdateSec")) << text.strErr;
        EXPECT_TRUE(Holds(text.strOut, "the body does not end normally")) << text.strOut;
    }
}

struct CManifestCase {
    const char* pszWhat;
    std::string strAfterStream; // the bytes behind the compressed stream
    const char* pszLine;        // what the listing says of the manifest
    const char* pszJson;
};

// The bytes after the stream: none, a manifest, or a damaged one with the
// reason, so that a manifest cut in a download is not taken for none. None
// of them changes the exit status.
TEST(ListPatchTest, TellsAManifestFromNoneAndFromADamagedOne)
{
    CManifest manifest;
    manifest.nBytesWritten = 9;
    manifest.nPeakExtra = 12;
    // A manifest of one record and two files. These counts and sizes are what the "whole manifest"
    // row expects back.
    manifest.records = {{ADDF, kRecords[0].strName, std::nullopt, CFileState{9, {}}}};
    manifest.files = {{kRecords[0].strName, CFileState{9, {}}}, {"bin/game.exe", CFileState{123456, {}}}};
    const std::string strBlock = EncodeManifest(manifest);
    std::string strFlipped = strBlock;
    // Flipping one bit at byte 40 keeps the block's framing, and its row expects the checksum to
    // fail.
    strFlipped[40] ^= 1;
    std::string strLonger = strBlock;
    // Setting the byte twelve from the end to 0xFF is what the row expects to read as lengths that
    // disagree.
    strLonger[strLonger.size() - 12] = '\xff';
    CManifest twice = manifest;
    // Both names are spellings that Windows resolves to bin/game.exe, so the manifest lists that
    // file three times over.
    twice.files[1].strName = "BIN\\Game.exe";
    twice.files.push_back({"bin//game.exe", CFileState{}});

    const CManifestCase cases[] = {
        {"nothing", "", "manifest: none\n", "null"},
        {"a whole manifest", strBlock,
         "manifest: 1 records, 2 files in the build, 9 bytes written, 12 bytes of peak extra space\n",
         R"({"records": 1, "files": 2, "bytesWritten": 9, "peakExtraSpace": 12})"},
        {"cut in a download", strBlock.substr(0, strBlock.size() - 20), "manifest: damaged (it is cut short)\n",
         R"({"damaged": "it is cut short"})"},
        {"other bytes", "not a manifest at all",
         "manifest: damaged (the bytes after the compressed stream are not one)\n",
         R"({"damaged": "the bytes after the compressed stream are not one"})"},
        {"a flipped byte", strFlipped, "manifest: damaged (its checksum fails)\n",
         R"({"damaged": "its checksum fails"})"},
        {"a length that runs past the stream's end", strLonger, "manifest: damaged (its lengths disagree)\n",
         R"({"damaged": "its lengths disagree"})"},
        {"a payload that does not parse", FrameManifestPayload("short"),
         "manifest: damaged (its content does not parse)\n", R"({"damaged": "its content does not parse"})"},
        {"one file listed twice", EncodeManifest(twice), "manifest: damaged (it lists one file twice)\n",
         R"({"damaged": "it lists one file twice"})"},
    };
    for (const CManifestCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CScratchDir dir;
        const std::string strPath = dir / "patch2.0.17.qd4";
        WritePatchFile(strPath, kHeader, kRecords);
        // The row's bytes are appended behind the compressed stream of an otherwise good patch
        // file.
        WriteFile(strPath, ReadFile(strPath) + c.strAfterStream);

        const CListed text = List(strPath, false);
        // Even a damaged manifest is only reported; the listing still exits with status 0.
        EXPECT_EQ(text.nStatus, 0) << text.strErr;
        EXPECT_TRUE(Holds(text.strOut, c.pszLine)) << text.strOut;

        const CListed json = List(strPath, true);
        EXPECT_EQ(json.nStatus, 0) << json.strErr;
        EXPECT_EQ(CJson::parse(json.strOut)["manifest"], CJson::parse(c.pszJson));
    }
}

} // namespace
