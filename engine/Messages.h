// Every text the engine and its two front ends show a player: message boxes,
// the patch and game information, progress, and the lines the command-line
// tool prints in the player's language. The file errors' own texts are the
// platform layer's (platform/FileError.h). Texts are UTF-8 and kept character for
// character; a function fills in its arguments, which are shown as given.
#pragma once

#include <string>
#include <vector>

namespace qd4 {

// Lines put under a message.
extern const char kGameNotRunningLine[]; // "\n请确认更新时游戏不在运行。": ends the text of an open that failed
extern const char kDownloadAgain[];      // the advice under a message about a damaged patch file
extern const char kNotAPatchAdvice[];    // the advice under a file that is no patch at all
// Advice under a failed run's box: a file not of the build the patch was
// made for, a patch not signed by a trusted key, a full disk (with the space
// the patch needs in MB, when known).
extern const char kCheckTheBuild[];
extern const char kDownloadFromPublisher[];
extern const char kFreeDiskSpace[];
std::string FreeDiskSpaceText(const std::string& strNeededMB);
// strText without the line kGameNotRunningLine puts in it, for a failure a
// running game cannot have caused.
std::string WithoutGameNotRunningLine(const std::string& strText);

// Opening and reading a patch file; strName is the patch file's name.
std::string OpenPatchFailedText(const std::string& strName);
std::string PatchHeaderUnreadText(const std::string& strName);
std::string NotAPatchText(const std::string& strName);
std::string BadPatchVersionText(const std::string& strName);
std::string DecompressorConfigText(const std::string& strName);
std::string DecompressorMemoryText(const std::string& strName);
std::string DecompressorParamText(const std::string& strName);
// The patch was not the same file, or not as long, when its reading ended.
std::string PatchChangedText(const std::string& strName);
// The patch could not be copied into the game directory's private folder.
std::string PatchNotSavedText(const std::string& strName);
extern const char kRecordHeadUnread[];
extern const char kRecordLengthUnread[];
extern const char kRecordDataUnread[];

// Carrying out records and checking a patch's manifest; strPath is the file's
// full path, strFile its name as the patch gives it.
std::string InvalidSectionText(const std::string& strPatchName);
std::string AddFileFailedText(const std::string& strPath);
std::string OpenTargetFailedText(const std::string& strPath);
std::string TargetDiffersText(const std::string& strFile, const std::string& strPatchName);
std::string ResultDiffersText(const std::string& strFile, const std::string& strPatchName);
extern const char kApplyFailed[];

// The undo journal and the game directory's lock.
extern const char kRecoveredMessage[];
extern const char kRecoveryFailedMessage[];
extern const char kForeignJournalMessage[];
// The undo of an unfinished patch could not restore the files named (paths
// below the game directory); the rest was undone.
std::string UnrestoredText(const std::vector<std::string>& files);
extern const char kJournalKeptMessage[];
extern const char kBusyMessage[];
extern const char kForeignSessionFolderMessage[];
std::string SessionFolderFailedText(const std::string& strFolder);

// Signatures.
std::string SignatureMissingText(const std::string& strPatchName);
std::string SignatureBadText(const std::string& strPatchName);
std::string SignatureUnknownKeyText(const std::string& strPatchName);
// A key folder or key file that could not be read, or a key file that is no
// key (nOsError 0); a file of a key folder that is not taken as a key.
std::string TrustedKeyBadText(const std::string& strKeyFile, int nOsError);
// The cause line under it, for nOsError as there.
std::string TrustedKeyCauseText(int nOsError);
std::string StrayKeyFileText(const std::string& strFile);
// Which keys are trusted, by their comments, before anything is applied.
std::string TrustedKeysText(const std::vector<std::string>& comments);
// Names the comment of every key that signed.
std::string SignatureCheckedText(const std::vector<std::string>& signers);

// The game directory and the patches found for it; strVersion as
// FormatVersion gives it.
extern const char kNoVersionMessage[];
extern const char kNoNewPatch[];
std::string GameVersionText(const std::string& strVersion);
std::string PatchFoundText(const std::string& strVersion);
std::string PatchesFoundText(const std::string& strFirst, const std::string& strLast);
// The folders the patches were looked for in, in the order searched.
std::string PatchDirText(const std::vector<std::string>& dirs);
// The dialog's line under it when no patch was found, and its patch
// folder picker's title.
extern const char kChoosePatchDirHint[];
extern const char kChoosePatchDirTitle[];

// The update run.
extern const char kChooseGameDir[];
extern const char kNoUpdateNeeded[];
extern const char kConfirmGameClosed[];
extern const char kUpdateFailed[];
extern const char kUpdateSucceeded[];
extern const char kUpdatingPrefix[]; // "正在更新 ", then the patch's name
extern const char kUndoingPrefix[];  // "正在撤销 ", then the patch's name
std::string UpdatedToText(const std::string& strVersion);
std::string UndoneText(const std::string& strPatchName, const std::string& strVersion);
extern const char kUndoingBeforeExit[];

// Progress over the chain: "补丁 2/3  ", a time left "  剩余 …", and the
// durations "12秒", "1分05秒", "2小时03分".
std::string PatchOfChainText(int nPatch, int nPatches);
std::string TimeLeftText(const std::string& strDuration);
std::string SecondsText(int nSeconds);
std::string MinutesText(int nMinutes, int nSeconds);
std::string HoursText(int nHours, int nMinutes);

// Failures outside any patch.
extern const char kOutOfMemory[];
extern const char kStdoutFailed[];
extern const char kNoSuchFileOrDir[];
// strNeeded and strFree are sizes as the tool prints them.
std::string DiskTooSmallText(const std::string& strNeeded, const std::string& strFree);

// The cause of a patch file that could not be opened, as OsErrorCause gives
// it, except that a patch is only read, so running as the game directory's
// owner is no remedy.
std::string PatchOpenCauseText(int nOsError);

} // namespace qd4
