/*
 * Stores the last chosen game directory as one UTF-8 line in the file gamedir under the
 * configuration directory, and gives it back only while it still names a directory. SaveGameDir
 * writes through QSaveFile, so a failed write leaves the old line in place. DefaultPickerStart
 * looks for a Wine drive_c under the home folder.
 */
#include "ui/GameDirMemory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qd4 {
namespace {

QString MemoryFile(const QString& strConfigDir)
{
    return strConfigDir + QStringLiteral("/gamedir");
}

} // namespace

QString LoadGameDir(const QString& strConfigDir)
{
    // An empty configuration directory turns the memory off: nothing is read or written.
    if (strConfigDir.isEmpty())
        return QString();
    QFile file(MemoryFile(strConfigDir));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // One line; a directory name never holds a line break.
    const QString strDir = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
    return QFileInfo(strDir).isDir() ? strDir : QString();
}

bool SaveGameDir(const QString& strConfigDir, const QString& strGameDir)
{
    if (strConfigDir.isEmpty() || !QDir().mkpath(strConfigDir))
        return false;
    QSaveFile file(MemoryFile(strConfigDir));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(strGameDir.toUtf8() + '\n');
    // commit replaces the old file only once the new content has been written whole.
    return file.commit();
}

QString DefaultPickerStart()
{
    const QString strHome = QDir::homePath();
    // ~/.wine wins over every launcher's prefixes.
    const QString strWine = strHome + QStringLiteral("/.wine/drive_c");
    if (QFileInfo(strWine).isDir())
        return strWine;
    // Lutris, Bottles and PlayOnLinux keep one prefix a folder.
    for (const QString& strPrefixes : {QStringLiteral("/Games"), QStringLiteral("/.local/share/bottles/bottles"),
                                       QStringLiteral("/.PlayOnLinux/wineprefix")}) {
        const QDir prefixes(strHome + strPrefixes);
        // Sorted by name: the first prefix of a launcher that has a drive_c is taken.
        for (const QString& strPrefix : prefixes.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString strDriveC = prefixes.filePath(strPrefix + QStringLiteral("/drive_c"));
            if (QFileInfo(strDriveC).isDir())
                return strDriveC;
        }
    }
    return strHome;
}

} // namespace qd4
