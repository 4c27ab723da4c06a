// The game directory the player chose last, kept for the next start, and
// where the folder picker starts before there is one.
#pragma once

#include <QString>

namespace qd4 {

// The directory kept in strConfigDir; empty when none is kept or it is gone.
QString LoadGameDir(const QString& strConfigDir);

// Keeps strGameDir in strConfigDir (made when missing), replacing the file
// whole; false when it cannot be written, which costs the player nothing
// but the memory.
bool SaveGameDir(const QString& strConfigDir, const QString& strGameDir);

// Where Wine players' games live: the drive_c of ~/.wine, else of the first
// prefix found in the folders the usual launchers keep them in; the home
// folder when there is none.
QString DefaultPickerStart();

} // namespace qd4
