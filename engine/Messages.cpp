/*
 * Builds every Chinese text the engine shows the player. Fixed messages are plain constants, and
 * the functions fill %1 and %2 placeholders through Fill or join name lists through JoinList.
 * Opening or writing failures append kGameNotRunningLine, and WithoutGameNotRunningLine removes it
 * again when it does not apply. The cause functions turn an OS error number into a "原因：" line,
 * preferring OsErrorCause and adding their own texts where its text would mislead.
 */
#include "engine/Messages.h"

#include "platform/FileError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace qd4 {
namespace {

// pszFormat with %1, %2 replaced by the arguments in turn, in one pass, so
// that an argument holding "%2" stays as it is.
std::string Fill(const char* pszFormat, std::initializer_list<std::string> args)
{
    std::string str;
    for (const char* p = pszFormat; *p; ++p) {
        // Only %1 to %9 with a matching argument are replaced; any other '%' is copied as it is.
        // So "%3" with two arguments stays "%3", and Fill("%1 到 %2", {"a", "b"}) gives "a 到 b".
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && std::size_t(p[1] - '1') < args.size()) {
            str += *(args.begin() + (p[1] - '1'));
            // Skips the digit so it is not copied after the argument.
            ++p;
        } else {
            str += *p;
        }
    }
    return str;
}

// The ideographic comma goes between items, never before the first.
const char kListSeparator[] = "、";

std::string JoinList(const std::vector<std::string>& items)
{
    std::string str;
    for (const std::string& strItem : items)
        str += (str.empty() ? "" : kListSeparator) + strItem;
    return str;
}

} // namespace

// Starts with a newline, so when appended to a message it shows as a line of its own.
const char kGameNotRunningLine[] = "\n请确认更新时游戏不在运行。";
const char kDownloadAgain[] = "补丁文件已损坏或不完整，请重新下载。";
const char kNotAPatchAdvice[] = "该文件不是更新补丁，请下载正确的补丁文件。";
const char kCheckTheBuild[] = "请用 qd4tool verify 检查游戏文件，或重新安装这个版本的游戏。";
const char kDownloadFromPublisher[] = "请从《Quellmar》官方网站重新下载补丁文件和它的签名文件。";
const char kFreeDiskSpace[] = "请释放磁盘空间后再按“更新”。";

std::string FreeDiskSpaceText(const std::string& strNeededMB)
{
    return Fill("这个补丁需要约 %1 MB 的可用空间，请释放磁盘空间后再按“更新”。", {strNeededMB});
}

std::string WithoutGameNotRunningLine(const std::string& strText)
{
    // The cause of a failed call may follow the line.
    const std::string strLine = kGameNotRunningLine;
    // Only the first occurrence is removed; whatever followed it, such as a cause, is joined
    // straight onto the text before it.
    const std::size_t nAt = strText.find(strLine);
    if (nAt == std::string::npos)
        return strText;
    return strText.substr(0, nAt) + strText.substr(nAt + strLine.size());
}

std::string OpenPatchFailedText(const std::string& strName)
{
    // Appends kGameNotRunningLine, as AddFileFailedText and OpenTargetFailedText do; these are the
    // texts WithoutGameNotRunningLine can strip.
    return Fill("打开更新数据文件[%1]失败!", {strName}) + kGameNotRunningLine;
}

std::string PatchChangedText(const std::string& strName)
{
    return Fill("更新数据文件[%1]在读取期间被改动，没有更新。请重新下载该文件后再试。", {strName});
}

std::string PatchNotSavedText(const std::string& strName)
{
    return Fill("无法在游戏目录中保存更新数据文件[%1]的副本。", {strName});
}

std::string PatchHeaderUnreadText(const std::string& strName)
{
    return Fill("读取 %1 文件头信息失败", {strName});
}

std::string NotAPatchText(const std::string& strName)
{
    return Fill("%1 不是合法的更新文件", {strName});
}

std::string BadPatchVersionText(const std::string& strName)
{
    return Fill("%1 版本号不正确!", {strName});
}

std::string DecompressorConfigText(const std::string& strName)
{
    // Names the libbz2 error code itself, since the player has no other text for it.
    return Fill("%1 BZ_CONFIG_ERROR!", {strName});
}

std::string DecompressorMemoryText(const std::string& strName)
{
    return Fill("%1 解压内存不足!", {strName});
}

std::string DecompressorParamText(const std::string& strName)
{
    return Fill("%1 BZ_PARAM_ERROR!", {strName});
}

const char kRecordHeadUnread[] = "读取UpdateSec头出错";
const char kRecordLengthUnread[] = "读取UpdateSec 长度出错";
const char kRecordDataUnread[] = "读取UpdateSec Data出错";

std::string InvalidSectionText(const std::string& strPatchName)
{
    return Fill("%1含有不合法的数据节!", {strPatchName});
}

std::string AddFileFailedText(const std::string& strPath)
{
    return Fill("增添文件[%1]失败!", {strPath}) + kGameNotRunningLine;
}

std::string OpenTargetFailedText(const std::string& strPath)
{
    return Fill("打开要更新的文件[%1]失败!", {strPath}) + kGameNotRunningLine;
}

std::string TargetDiffersText(const std::string& strFile, const std::string& strPatchName)
{
    return Fill("文件[%1]与补丁 %2 要更新的版本不符，不能更新。", {strFile, strPatchName});
}

std::string ResultDiffersText(const std::string& strFile, const std::string& strPatchName)
{
    return Fill("文件[%1]更新后与补丁 %2 的记录不符，已撤销该补丁。", {strFile, strPatchName});
}

const char kApplyFailed[] = "更新中发生错误!";

const char kRecoveredMessage[] = "上次更新未完成，已恢复到更新前的状态。";
const char kRecoveryFailedMessage[] = "撤销未完成的更新时出错，游戏目录尚未恢复。下次启动本程序时将继续恢复。";
const char kForeignJournalMessage[] =
    "游戏目录中的 .qd4patch-journal 不是本程序留下的撤销记录，或它要恢复的文件已被换成链接或其他文件；"
    "本程序没有改动它。请检查后移走它，再重新启动本程序。";
std::string UnrestoredText(const std::vector<std::string>& files)
{
    // The files go into one sentence joined by 、, so a long list makes a long line.
    return Fill("上次更新未完成。撤销时以下文件无法恢复或清除，因为它们所在的文件夹已被换成链接或其他文件：%1。"
                "其余的改动已撤销；撤销记录已保留，请把这些文件夹恢复原样后重新启动本程序。",
                {JoinList(files)});
}

const char kJournalKeptMessage[] =
    "上次更新留下的撤销记录已处理完毕，但 .qd4patch-journal 中还有不属于本程序的文件，本程序没有删除它们。"
    "请检查后移走这个文件夹，再重新启动本程序。";

const char kBusyMessage[] = "另一个程序正在更新该目录，请稍后再试。";
const char kForeignSessionFolderMessage[] =
    "游戏目录中的 .qd4patch-session 不是本程序为当前用户建立的文件夹；本程序没有改动它。请检查后移走它，再重新启动本程序。";

std::string SessionFolderFailedText(const std::string& strFolder)
{
    return Fill("无法建立或打开文件夹[%1]，不能更新。", {strFolder});
}

std::string SignatureMissingText(const std::string& strPatchName)
{
    return Fill("%1 没有签名文件，不能更新。", {strPatchName});
}

std::string SignatureBadText(const std::string& strPatchName)
{
    return Fill("%1 的签名无效，不能更新。", {strPatchName});
}

std::string SignatureUnknownKeyText(const std::string& strPatchName)
{
    return Fill("%1 的签名不是受信任的密钥所签，不能更新。", {strPatchName});
}

std::string TrustedKeyBadText(const std::string& strKeyFile, int nOsError)
{
    // Two lines: which key file failed, then the reason from TrustedKeyCauseText.
    return Fill("无法读取受信任的公钥[%1]，不能更新。", {strKeyFile}) + "\n" + TrustedKeyCauseText(nOsError);
}

std::string TrustedKeyCauseText(int nOsError)
{
    // 0 carries no OS error, so the reason given is the file's content: it is not a minisign
    // public key.
    if (nOsError == 0)
        return "原因：它不是 minisign 公钥文件。";
    // The player must learn why whatever the error: the system's own text
    // where ours has none. Ours for a permission speaks of the game
    // directory, which is not the folder meant here.
    if (nOsError == EACCES || nOsError == EPERM)
        return "原因：没有读取权限。";
    const std::string strCause = OsErrorCause(nOsError);
    // Falls back to strerror, with the same "原因：" prefix, when OsErrorCause has no text for this
    // error.
    return strCause.empty() ? "原因：" + std::string(std::strerror(nOsError)) : strCause;
}

std::string StrayKeyFileText(const std::string& strFile)
{
    return Fill("受信任公钥的文件夹中的[%1]不是公钥文件（*.pub），已忽略。", {strFile});
}

std::string TrustedKeysText(const std::vector<std::string>& comments)
{
    return comments.empty() ? std::string("未设置受信任的公钥：补丁不检查签名。") : "受信任的公钥：" + JoinList(comments);
}

std::string SignatureCheckedText(const std::vector<std::string>& signers)
{
    return "签名已验证：" + JoinList(signers);
}

const char kNoVersionMessage[] =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";
const char kNoNewPatch[] = "当前目录没有发现新补丁";

std::string GameVersionText(const std::string& strVersion)
{
    return "你当前版本是 " + strVersion;
}

std::string PatchFoundText(const std::string& strVersion)
{
    return "发现补丁 " + strVersion;
}

std::string PatchesFoundText(const std::string& strFirst, const std::string& strLast)
{
    // The trailing space belongs to the format, so text that follows is kept apart.
    return Fill("发现补丁 %1 到 %2 ", {strFirst, strLast});
}

std::string PatchDirText(const std::vector<std::string>& dirs)
{
    return "补丁目录：" + JoinList(dirs);
}

const char kChoosePatchDirHint[] = "补丁在别的文件夹？请按右边的“...”选择，或把补丁文件拖到这里。";
const char kChoosePatchDirTitle[] = "请选补丁所在的文件夹：";

const char kChooseGameDir[] = "请先选择游戏目录";
const char kNoUpdateNeeded[] = "不需要更新";
const char kConfirmGameClosed[] = "请确认游戏不在运行!";
const char kUpdateFailed[] = "更新失败!";
const char kUpdateSucceeded[] = "更新成功!";
const char kUpdatingPrefix[] = "正在更新 ";
const char kUndoingPrefix[] = "正在撤销 ";

std::string UpdatedToText(const std::string& strVersion)
{
    return "更新成功到 " + strVersion;
}

std::string UndoneText(const std::string& strPatchName, const std::string& strVersion)
{
    return Fill("已撤销 %1，游戏现在的版本是 %2", {strPatchName, strVersion});
}

const char kUndoingBeforeExit[] = "正在撤销本补丁已写入的内容，完成后程序将退出。";

std::string PatchOfChainText(int nPatch, int nPatches)
{
    // For example, PatchOfChainText(2, 5) gives "补丁 2/5  " with two trailing spaces, ready for the
    // file name that follows.
    return Fill("补丁 %1/%2  ", {std::to_string(nPatch), std::to_string(nPatches)});
}

std::string TimeLeftText(const std::string& strDuration)
{
    return "  剩余 " + strDuration;
}

std::string SecondsText(int nSeconds)
{
    char sz[32];
    // 32 bytes hold any int (at most 11 characters) plus the three UTF-8 bytes of 秒 and the
    // terminator.
    std::snprintf(sz, sizeof sz, "%d秒", nSeconds);
    return sz;
}

std::string MinutesText(int nMinutes, int nSeconds)
{
    char sz[48];
    // %02d pads the seconds: MinutesText(3, 7) gives "3分07秒".
    std::snprintf(sz, sizeof sz, "%d分%02d秒", nMinutes, nSeconds);
    return sz;
}

std::string HoursText(int nHours, int nMinutes)
{
    char sz[48];
    // Minutes are padded in the same way: HoursText(1, 5) gives "1小时05分".
    std::snprintf(sz, sizeof sz, "%d小时%02d分", nHours, nMinutes);
    return sz;
}

const char kOutOfMemory[] = "内存不足。";
const char kStdoutFailed[] = "写入标准输出失败，输出不完整。";
const char kNoSuchFileOrDir[] = "文件或目录不存在。";

std::string DiskTooSmallText(const std::string& strNeeded, const std::string& strFree)
{
    return Fill("磁盘空间不足：更新需要 %1 的额外空间，游戏目录所在的磁盘只有 %2 可用。", {strNeeded, strFree});
}

std::string PatchOpenCauseText(int nOsError)
{
    // A permission error gets a text about the patch file, in place of OsErrorCause's text, which
    // speaks of the game directory.
    if (nOsError == EACCES || nOsError == EPERM)
        return "原因：没有读取补丁文件的权限。";
    // Unlike TrustedKeyCauseText, this returns an empty cause as it is, with no strerror fallback.
    return OsErrorCause(nOsError);
}

} // namespace qd4
